// A request of megabytes (a terminal's saved contents) is parsed aside: the app's main loop, which
// moves every window's output and frames, keeps turning meanwhile. The requests sent after it keep
// their order behind it when its command runs on the main thread (a paste), and don't wait for it
// when its command runs on a worker anyway.
T.run(async () => {
  // Several MB of JSON that is slow to parse for its size; parse_cost runs on a worker.
  // A parse on the main loop stops it that long every time; a loaded machine may stop it once,
  // so the best of three tries counts.
  const numbers = new Array(3000000).fill(7);
  const tries = [];
  for (let i = 0; i < 3; i++) {
    const cost = await T.invoke('parse_cost', { numbers });
    await T.invoke('watch_main');
    const costAgain = T.invoke('parse_cost', { numbers });
    const stop = await T.invoke('main_stop');
    await costAgain;
    if (stop < cost / 2) break;
    tries.push(`${stop} ms while parsing takes ${cost} ms`);
  }
  if (tries.length === 3) throw new Error(`the main loop stopped for ${tries.join(', then ')}`);

  // A request behind one whose command runs on a worker goes past it while it is being parsed.
  const text = '\x1b[1m'.repeat(600000);
  await Promise.all([T.invoke('ignore', { text }), T.invoke('note_passing', { i: 'key' })]);
  T.eq(await T.invoke('noted'), [['key', 1]], 'past a large request of a worker');

  const order = async (sends) => {
    await Promise.all(sends.map(([cmd, i, big]) => T.invoke(cmd, big ? { i, text } : { i })));
    return T.invoke('noted');
  };
  T.eq(await order([['note', 0, true], ['note', 1], ['note', 2], ['note', 3]]), [0, 1, 2, 3],
    'requests behind a large one');
  T.eq(await order([['note', 0, true], ['note_passing', 1]]), [0, [1, 0]], 'in line');
  T.eq(await order([['pty_write', 'paste', true], ['pty_write', 'key']]), ['paste', 'key'],
    'input behind a large paste');
});
