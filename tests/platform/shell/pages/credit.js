// Credit owed while a delivery runs leaves with the delivery: the app's web process extension
// calls the page outside the engine's own tasks, after which a promise callback waits until the
// next task has run, and during a flood that task is a parse of tens of milliseconds. Here a
// chain of such tasks runs while 4 MiB stream in: each finds the credit for every byte delivered
// before it already on its way.
const SIZE = 4 * 1024 * 1024;
T.run(async () => {
  const handler = window.webkit.messageHandlers.ot;
  const post = handler.postMessage.bind(handler);
  let credited = 0;
  handler.postMessage = (text) => {
    const msg = JSON.parse(text);
    if (msg.k === 'credit') credited += msg.n;
    return post(text);
  };
  let received = 0;
  let finished = false;
  let tasks = 0;
  const late = [];
  const parse = () => {
    tasks++;
    if (credited < received) late.push(received - credited);
    const until = performance.now() + 15;
    while (performance.now() < until) { /* a widget's parse */ }
    if (!finished) setTimeout(parse);
  };
  setTimeout(parse);
  const total = await new Promise((resolve) => {
    const ch = new window.otShell.core.Channel((msg, done) => {
      if (msg instanceof Uint8Array) received += msg.length;
      else resolve(msg.total);
      done();
    });
    ch.paced = true;
    ch.copies = true;
    T.invoke('stream', { size: SIZE, onData: ch });
  });
  finished = true;
  T.eq(received, SIZE, 'bytes received');
  T.eq(total, SIZE, 'bytes sent');
  T.eq(late, [], 'bytes whose credit had not left when the next task began');
  if (tasks < 5) throw new Error(`only ${tasks} tasks ran during the stream`);
});
