// Once output goes quiet after a flood, the page's extension releases memory once; a little
// output doesn't call for it, and nothing more happens until the next flood. A message of
// megabytes from the page (a terminal's saved contents) calls for it as a flood does.
const MiB = 1024 * 1024;
const stream = (size) => new Promise((resolve) => {
  const ch = new window.otShell.core.Channel((msg) => { if (!(msg instanceof Uint8Array)) resolve(); });
  T.invoke('stream', { size, onData: ch });
});
const releasesWithin = async (ms, want) => {
  const end = Date.now() + ms;
  let n = await T.invoke('releases');
  while (n < want && Date.now() < end) {
    await T.sleep(100);
    n = await T.invoke('releases');
  }
  return n;
};
T.run(async () => {
  await stream(MiB / 2);
  T.eq(await releasesWithin(2500, 1), 0, 'releases after half a MiB');
  await stream(3 * MiB);
  T.eq(await releasesWithin(10000, 1), 1, 'releases after the flood');
  await T.sleep(2500);
  T.eq(await T.invoke('releases'), 1, 'releases once the flood was released');
  await stream(3 * MiB);
  T.eq(await releasesWithin(10000, 2), 2, 'releases after a second flood');
  await T.invoke('releases', { text: 'x'.repeat(3 * MiB) });
  T.eq(await releasesWithin(10000, 3), 3, 'releases after a large message from the page');
});
