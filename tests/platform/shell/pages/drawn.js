// A window that waits for its page's word stays off the screen past the page's load, until the
// page says it has drawn; a page that never says has it shown a second after its load.
const visible = () => document.visibilityState === 'visible';
const shown = new Promise((resolve) => {
  const check = () => { if (visible()) resolve(performance.now()); };
  document.addEventListener('visibilitychange', check);
  check();
});
let boundMayHaveFired = false;
const loaded = new Promise((resolve) => {
  window.addEventListener('load', () => {
    boundMayHaveFired = T.loadBoundMayHaveFired();
    resolve(performance.now());
  }, { once: true });
});
T.run(async () => {
  const loadAt = await loaded;
  const says = document.body.dataset.says === '1';
  await T.sleep(300);
  // The shell's second runs from its own hearing of the load, after this page's: only a stall
  // that long could show the window by now.
  if (!boundMayHaveFired && performance.now() - loadAt < 900) T.eq(visible(), false, 'the window 0.3 s after its page loaded');
  const timeout = T.sleep(10000).then(() => { throw new Error('the window never showed'); });
  if (says) window.otShell.window.drawn();
  const at = await Promise.race([shown, timeout]);
  if (!says && !boundMayHaveFired) T.eq(at - loadAt >= 950, true, `shown ${Math.round(at - loadAt)} ms after the load, before the bound`);
});
