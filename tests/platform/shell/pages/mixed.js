// Every kind of delivery mixed in one numbered sequence (bytes, JSON, events, a channel's end, a
// reply) arrives whole and in order, over the transport this host is built to expect.
T.run(async () => {
  let next = 0;
  let wrong = null;
  const seen = (seq, what) => {
    if (seq !== next) wrong = wrong || `${what}: ${seq} where ${next} was due`;
    next = seq + 1;
  };
  let gone = 0;
  await window.otShell.event.listen('mixed', (e) => seen(e.payload.seq, 'event'));
  const finished = new Promise((resolve) => {
    const onData = new window.otShell.core.Channel((msg) => {
      const seq = next;
      const intact = msg instanceof Uint8Array && msg.length === 1 + (seq * 37) % 5000 &&
        msg.every((b) => b === seq % 251);
      if (!intact) wrong = wrong || `bytes ${seq}: ${msg && msg.length} bytes, not as sent`;
      seen(seq, 'bytes');
    });
    const onJson = new window.otShell.core.Channel((msg) => {
      seen(msg.seq, 'json');
      if (msg.last) resolve();
    });
    const onGone = new window.otShell.core.Channel((msg) => { gone++; seen(msg.seq, 'ended channel'); });
    const reply = T.invoke('mixed', { rounds: 200, onData, onJson, onGone });
    reply.then((r) => { if (next < r.after) wrong = wrong || `reply after ${r.after} at ${next}`; });
  });
  await finished;
  T.eq(wrong, null, 'order');
  T.eq(gone, 30, 'messages before the end');
  const { now, expected } = await T.invoke('transport');
  T.eq(now, expected, 'transport');
});
