// 4 MiB from a producer far faster than this consumer, which takes its time over each message:
// everything must arrive, in order, with nothing dropped.
const SIZE = 4 * 1024 * 1024;
T.run(async () => {
  let offset = 0;
  let messages = 0;
  let total = null;
  let bad = null;
  // Like xterm.js, the consumer handles messages one after another, each after a pause.
  let chain = Promise.resolve();
  const finished = new Promise((resolve) => {
    const ch = new window.otShell.core.Channel((msg, done) => {
      chain = chain.then(() => T.sleep(messages % 3)).then(() => {
        if (msg instanceof Uint8Array) {
          messages++;
          for (let i = 0; i < msg.length && bad === null; i++) {
            if (msg[i] !== ((offset + i) * 31 + 7) % 251) bad = offset + i;
          }
          offset += msg.length;
        } else {
          total = msg.total;
          resolve();
        }
        done();
      });
    });
    ch.paced = true;
    T.invoke('stream', { size: SIZE, onData: ch });
  });
  await finished;
  T.eq(bad, null, 'first wrong byte');
  T.eq(offset, SIZE, 'bytes received');
  T.eq(total, SIZE, 'bytes sent');
  if (messages >= SIZE / 1024) throw new Error(`not batched: ${messages} messages`);
});
