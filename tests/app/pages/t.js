// Shared by the app test pages: a verdict for the host, which then ends the run.
window.T = {
  invoke: (cmd, args) => window.otShell.core.invoke(cmd, args),
  run(fn) {
    fn().then(() => T.invoke('test_done', { ok: true }),
      (e) => T.invoke('test_done', { ok: false, detail: String((e && e.message) || e) }));
  },
  eq(a, b, what) {
    if (JSON.stringify(a) !== JSON.stringify(b)) {
      throw new Error(`${what}: ${JSON.stringify(a)} !== ${JSON.stringify(b)}`);
    }
  },
};
