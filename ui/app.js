// The window's page: one terminal widget in the workspace, and the self-test report in
// self-test runs.
(function () {
  'use strict';
  const { invoke } = window.otShell.core;

  const boot = () => {
    const workspace = document.getElementById('workspace');
    const term = new window.Terminal({ allowProposedApi: true, fontSize: 13 });
    const fit = new window.FitAddon.FitAddon();
    term.loadAddon(fit);
    term.open(workspace);
    fit.fit();
    window.addEventListener('resize', () => fit.fit());
    return term;
  };

  const smoke = async (term) => {
    const hold = Number(window.__OT_SMOKE_HOLD__) || 2500;
    await new Promise((r) => setTimeout(r, Math.min(hold, 2500)));
    const report = {
      ok: typeof window.Terminal === 'function' && !!term.element,
      xterm: typeof window.Terminal === 'function',
      terminal: !!term.element,
      cols: term.cols,
      rows: term.rows,
    };
    await invoke('smoke_report', { report: JSON.stringify(report) });
  };

  const term = boot();
  const plan = window.__OT_SMOKE__;
  if (plan === true) {
    smoke(term).catch((e) =>
      invoke('smoke_report', { report: JSON.stringify({ ok: false, error: String(e) }) }));
  }
})();
