// Output on one channel and the messages behind it on another (a terminal's output and its exit)
// arrive in the order they were sent: each mark finds every byte sent before it delivered.
T.run(async () => {
  let received = 0;
  let marks = 0;
  let wrong = null;
  const finished = new Promise((resolve) => {
    const onData = new window.otShell.core.Channel((msg) => {
      if (msg instanceof Uint8Array) received += msg.length;
      else wrong = wrong || `not bytes: ${JSON.stringify(msg)}`;
    });
    const onMark = new window.otShell.core.Channel((msg) => {
      marks++;
      if (received !== msg.sent) wrong = wrong || `mark ${marks}: ${received} bytes of ${msg.sent}`;
      if (msg.last) resolve();
    });
    T.invoke('interleave', { rounds: 400, onData, onMark });
  });
  await finished;
  T.eq(wrong, null, 'order');
  T.eq(marks, 400, 'marks');
});
