// Messages to the page's extension of the wrong name or shape are ignored: the page stays up and
// its deliveries go on as before.
T.run(async () => {
  await T.invoke('send_malformed');
  await T.sleep(300);
  T.eq(await T.invoke('echo', { b: 2 }), { b: 2 }, 'echo');
  let received = 0;
  await new Promise((resolve) => {
    const ch = new window.otShell.core.Channel((msg) => {
      if (msg instanceof Uint8Array) received += msg.length;
      else resolve();
    });
    T.invoke('stream', { size: 300000, onData: ch });
  });
  T.eq(received, 300000, 'bytes received');
  const { now, expected } = await T.invoke('transport');
  T.eq(now, expected, 'transport');
});
