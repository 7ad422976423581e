// Shared by the shell's test pages: assertions and the verdict sent back to the host.
// Object keys compare in any order: the core's JSON keeps its keys sorted.
const canon = (v) => JSON.stringify(v, (k, x) => (x && typeof x === 'object' && !Array.isArray(x)
  ? Object.fromEntries(Object.keys(x).sort().map((key) => [key, x[key]])) : x));

window.T = {
  invoke: (cmd, args) => window.otShell.core.invoke(cmd, args),
  done: (ok, detail) => window.otShell.core.invoke('test_done', { ok, detail }),
  run(fn) {
    fn().then(() => T.done(true, 'ok'),
      (e) => T.done(false, e && e.stack ? `${e.message}\n${e.stack}` : String(e)));
  },
  eq(a, b, what) {
    if (canon(a) !== canon(b)) {
      throw new Error(`${what}: ${JSON.stringify(a)} !== ${JSON.stringify(b)}`);
    }
  },
  async rejects(promise, pattern, what) {
    try {
      await promise;
    } catch (e) {
      if (!pattern.test(String(e))) throw new Error(`${what}: unexpected error ${e}`);
      return;
    }
    throw new Error(`${what}: resolved`);
  },
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  // Whether the shell's bound on a page's load (3 s from the window's making) could have shown
  // the window by now: only on a machine too loaded to load a test page in that time.
  loadBoundMayHaveFired() {
    const made = Number(new URLSearchParams(location.search).get('made'));
    return !made || Date.now() - made >= 2800;
  },
};
