const loadSheet = (href) => new Promise((resolve) => {
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = href;
  link.onload = () => resolve('loaded');
  link.onerror = () => resolve('failed');
  document.head.appendChild(link);
});

T.run(async () => {
  const args = { a: 1, s: 'x\u2028y "q" \\', u: 'é ✓ 😀 \u0000', nested: { b: [1, 2, null] }, t: true };
  T.eq(await T.invoke('echo', args), args, 'echo');
  T.eq(await T.invoke('echo'), {}, 'echo without arguments');
  const big = 'z'.repeat(1 << 20);
  T.eq((await T.invoke('echo', { big })).big.length, big.length, 'large echo');

  await T.rejects(T.invoke('nope'), /^Command nope not found$/, 'unknown command');
  await T.rejects(T.invoke('Echo'), /^Command Echo not found$/, 'case differs');
  await T.rejects(T.invoke('smoke_drop', { x: 1 }),
    /^invalid args `event` for command `smoke_drop`: command smoke_drop missing required key event$/,
    'missing argument');
  // Outside a self-test run the self-test commands answer null and do nothing.
  T.eq(await T.invoke('smoke_report', { report: 'ignored' }), null, 'smoke_report outside');

  // Many requests in flight settle once each, every one with its own answer.
  const answers = await Promise.all([...Array(50).keys()].map((i) => T.invoke('echo', { i })));
  T.eq(answers.map((a) => a.i), [...Array(50).keys()], 'concurrent replies');

  T.eq(await loadSheet('present.css'), 'loaded', 'page file');
  T.eq(await loadSheet('missing.css'), 'failed', 'missing page file');
});
