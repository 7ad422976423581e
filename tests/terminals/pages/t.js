// Shared by the terminal test pages: assertions, bounded waits and the verdict for the host.
window.T = {
  invoke: (cmd, args) => window.otShell.core.invoke(cmd, args),
  run(fn) {
    fn().then(() => T.invoke('test_done', { ok: true }),
      (e) => T.invoke('test_done', { ok: false, detail: `${e && e.message}\n${e && e.stack}` }));
  },
  eq(a, b, what) {
    if (JSON.stringify(a) !== JSON.stringify(b)) {
      throw new Error(`${what}: ${JSON.stringify(a)} !== ${JSON.stringify(b)}`);
    }
  },
  // Resolves once pred() holds; checked after every message, so no fixed sleeps.
  until(pred, what, ms = 60000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
      const check = () => {
        if (!pred()) return false;
        clearTimeout(timer);
        resolve();
        return true;
      };
      if (!check()) T.checks.push(check);
    });
  },
  checks: [],
  changed() { T.checks = T.checks.filter((check) => !check()); },
};
