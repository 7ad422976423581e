// A page that reloads while a stream floods it: the new document receives nothing meant for the
// former one, though it uses the same channel and request numbers, and still works.
if (!location.search) {
  let received = 0;
  const ch = new window.otShell.core.Channel((msg, done) => {
    received += msg.length || 0;
    if (received > 512 * 1024 && received - (msg.length || 0) <= 512 * 1024) {
      location.replace('reload.html?again');
    }
    setTimeout(done, 1);
  });
  ch.paced = true;
  T.invoke('stream', { size: 256 * 1024 * 1024, onData: ch }).catch(() => {});
} else {
  T.run(async () => {
    const stale = [];
    // The same numbers the former document's channel and first request had.
    const ch = new window.otShell.core.Channel((msg) => stale.push(msg.length || msg));
    T.eq(ch.id, 1, 'channel number');
    const echoed = await T.invoke('echo', { a: 1 });
    T.eq(echoed, { a: 1 }, 'echo');
    await T.sleep(1000);
    T.eq(stale, [], 'stale deliveries');
    const { now, expected } = await T.invoke('transport');
    T.eq(now, expected, 'transport');
  });
}
