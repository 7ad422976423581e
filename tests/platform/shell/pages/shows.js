// The window stays off the screen while its page loads, laid out at the size it shows at (its
// menu bar above it), and shows once the page has loaded.
const atFirstScript = document.visibilityState;
const boundMayHaveFired = T.loadBoundMayHaveFired();
const sizeWhileHidden = [window.innerWidth, window.innerHeight];
let loaded = false;
window.addEventListener('load', () => { loaded = true; });
const shown = new Promise((resolve) => {
  const check = () => { if (document.visibilityState === 'visible') resolve(loaded); };
  document.addEventListener('visibilitychange', check);
  check();
});
T.run(async () => {
  if (!boundMayHaveFired) T.eq(atFirstScript, 'hidden', 'the window while its page loads');
  const timeout = T.sleep(10000).then(() => { throw new Error('the window never showed'); });
  T.eq(await Promise.race([shown, timeout]), true, 'loaded when the window showed');
  await new Promise((resolve) => requestAnimationFrame(() => resolve()));
  T.eq([window.innerWidth, window.innerHeight], sizeWhileHidden, 'the page size once shown');
});
