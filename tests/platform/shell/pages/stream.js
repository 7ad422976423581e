// 4 MiB from a producer far faster than this consumer, which takes its time over each message:
// everything must arrive, in order, with nothing dropped. Then the same for a consumer that
// copies what it keeps while each message is handled, which may be lent the bytes: through the
// extension they come in one buffer reused batch after batch.
const SIZE = 4 * 1024 * 1024;
const flow = (copies) => {
  let offset = 0;
  let messages = 0;
  let total = null;
  let bad = null;
  const buffers = new Set();
  const check = (msg) => {
    messages++;
    buffers.add(msg.buffer);
    for (let i = 0; i < msg.length && bad === null; i++) {
      if (msg[i] !== ((offset + i) * 31 + 7) % 251) bad = offset + i;
    }
    offset += msg.length;
  };
  // Like xterm.js, the slow consumer handles messages one after another, each after a pause,
  // holding the arrays it was given meanwhile.
  let chain = Promise.resolve();
  return new Promise((resolve) => {
    const ch = new window.otShell.core.Channel((msg, done) => {
      if (copies && msg instanceof Uint8Array) {
        check(msg);
        done();
        return;
      }
      chain = chain.then(() => T.sleep(messages % 3)).then(() => {
        if (msg instanceof Uint8Array) check(msg);
        else {
          total = msg.total;
          resolve({ offset, messages, total, bad, buffers: buffers.size });
        }
        done();
      });
    });
    ch.paced = true;
    ch.copies = copies;
    T.invoke('stream', { size: SIZE, onData: ch });
  });
};
T.run(async () => {
  const runs = [await flow(false), await flow(true)];
  const { now, expected } = await T.invoke('transport');
  T.eq(now, expected, 'transport');
  for (const [i, got] of runs.entries()) {
    const copies = i === 1;
    T.eq(got.bad, null, 'first wrong byte');
    T.eq(got.offset, SIZE, 'bytes received');
    T.eq(got.total, SIZE, 'bytes sent');
    if (got.messages >= SIZE / 1024) throw new Error(`not batched: ${got.messages} messages`);
    const lent = copies && now === 'extension';
    if (lent ? got.buffers > 3 : got.buffers !== got.messages) {
      throw new Error(`${got.messages} messages in ${got.buffers} buffers (${lent ? '' : 'not '}lent)`);
    }
  }
});
