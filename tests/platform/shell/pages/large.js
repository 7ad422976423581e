// A request of megabytes (a terminal's saved contents) is parsed aside: the app's main loop, which
// moves every window's output and frames, keeps turning meanwhile, and the requests sent after it
// are taken in the order they were sent, except a terminal's input while nothing else waits.
T.run(async () => {
  // Several MB of JSON that is slow to parse for its size.
  const numbers = new Array(3000000).fill(7);
  const cost = await T.invoke('parse_cost', { numbers });
  await T.invoke('watch_main');
  const costAgain = T.invoke('parse_cost', { numbers });
  const stop = await T.invoke('main_stop');
  await costAgain;
  if (!(stop < cost / 2)) {
    throw new Error(`the main loop stopped for ${stop} ms while parsing takes ${cost} ms`);
  }

  const text = '\x1b[1m'.repeat(600000);
  const order = async (sends) => {
    await Promise.all(sends.map(([cmd, i, big]) => T.invoke(cmd, big ? { i, text } : { i })));
    return T.invoke('noted');
  };
  T.eq(await order([['note', 0, true], ['note', 1], ['note', 2], ['note', 3]]), [0, 1, 2, 3],
    'requests behind a large one');
  T.eq(await order([['note', 'contents', true], ['pty_write', 'key'], ['pty_write', 'key 2']]),
    ['key', 'key 2', 'contents'], 'input beside a large request of another kind');
  T.eq(await order([['pty_write', 'paste', true], ['pty_write', 'key']]), ['paste', 'key'],
    'input behind a large paste');
  T.eq(await order([['note', 'contents', true], ['note', 'spawn'], ['pty_write', 'key']]),
    ['contents', 'spawn', 'key'], 'input behind a queued request');
});
