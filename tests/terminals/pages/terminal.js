// A shell's whole life through the bridge: a 0 x 0 start, a resize, 2,000,000 bytes of output
// read by a consumer that takes its time over each message (as xterm.js does), and its exit
// code after its last output; nothing of the web engine's in its environment.
const SIZE = 2000000;
T.run(async () => {
  const decoder = new TextDecoder();
  let text = '';
  let exitCode = null;
  let afterExit = 0;
  let chain = Promise.resolve();
  const onData = new window.otShell.core.Channel((msg, done) => {
    chain = chain.then(() => new Promise((r) => setTimeout(r, 0))).then(() => {
      if (exitCode !== null) afterExit++;
      text += typeof msg === 'string' ? msg : decoder.decode(msg, { stream: true });
      done();
      T.changed();
    });
  });
  onData.paced = true;
  const onExit = new window.otShell.core.Channel((code) => {
    chain = chain.then(() => {
      exitCode = code;
      T.changed();
    });
  });
  const id = await T.invoke('pty_spawn', { cols: 0, rows: 0, cwd: null, sandbox: null, vm: null,
    onData, onExit });
  const run = async (line, marker) => {
    const wanted = `${marker}-42`;
    let from = text.length;
    await T.invoke('pty_write', { id, data: `${line}; echo ${marker}-$((6*7))\r` });
    // Each check looks only at what arrived since the last one.
    await T.until(() => {
      if (text.indexOf(wanted, from) >= 0) return true;
      from = Math.max(from, text.length - wanted.length);
      return false;
    }, marker);
  };

  await run('stty size', 'A');
  T.eq(text.includes('1 2\r\n'), true, 'a 0 x 0 pane is 1 row of 2 columns');
  T.eq(await T.invoke('pty_resize', { id, cols: 120, rows: 40 }), null, 'resize reply');
  await run('stty size', 'B');
  T.eq(text.includes('40 120\r\n'), true, 'resized');

  // The web engine's settings belong to the program, never to the shells it starts.
  const before = text.length;
  await run('env | grep ^JSC_ | wc -l', 'E');
  T.eq(text.slice(before).match(/(\d+)\r\nE-42/)?.[1], '0', 'no engine variable in the shell');

  await run(`head -c ${SIZE} /dev/zero | tr '\\0' x; echo`, 'C');
  T.eq(text.includes(`${'x'.repeat(SIZE)}\r\n`), true, 'every byte of the stream, in order');

  await T.invoke('pty_write', { id, data: 'exit 3\r' });
  await T.until(() => exitCode !== null, 'the exit code');
  T.eq(exitCode, 3, 'exit code');
  T.eq(afterExit, 0, 'messages after the exit code');
  T.eq(await T.invoke('pty_write', { id, data: 'x' }), null, 'a write to an ended terminal');
});
