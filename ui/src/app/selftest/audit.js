// The main plan's Audit log step, in runs whose test serves the fetch it types and runs the app as
// an ordinary user: the panel's own self-test on a fresh terminal, each tab then shown in turn
// and announced to the test through the shell, which keeps a screenshot of it.

import { invoke, messageOf, sleep } from '../env.js';
import { newTab } from '../sessions.js';
import { shellUp, typeInto } from './support.js';

const TAB_HOLD_MS = 2000;

export async function smokeAudit(report) {
  const audit = window.OTAudit;
  if (!audit || typeof audit.smoke !== 'function') {
    report.audit = { ok: false, error: 'OTAudit.smoke missing' };
    return false;
  }
  try {
    const pane = newTab(null, null, null).focus;
    if (!(await shellUp(pane))) throw new Error('no shell');
    // The leading space keeps the line out of the shell's history; without the test's file the
    // mark goes nowhere.
    const onTab = async (kind) => {
      await typeInto(pane, ` echo ${kind} >>"\${OT_AUDIT_SHOTS:-/dev/null}"\r`);
      await sleep(TAB_HOLD_MS);
    };
    const result = await audit.smoke(pane.ptyId, { tabHold: TAB_HOLD_MS, onTab });
    report.audit = result;
    return !!result && result.ok === true;
  } catch (e) {
    report.audit = { ok: false, error: messageOf(e) };
    return false;
  }
}

// The audit-bench plans: the panel's search timed on the audit.db the runner gave the app
// (bench/audit_panel_bench.js); the short one keeps the tool working.
export async function benchAudit(short) {
  const audit = window.OTAudit;
  let report;
  try {
    if (!audit || typeof audit.bench !== 'function') throw new Error('OTAudit.bench missing');
    const opts = short ? { reps: 2, kinds: ['files'], searches: ['git e', 'github', 'e', 'zqxj'], modes: ['pasted', 'typed'] } : {};
    const bench = await audit.bench(opts);
    report = { ok: bench.ok === true, error: bench.error, bench };
  } catch (e) {
    report = { ok: false, error: messageOf(e) };
  }
  await invoke('smoke_report', { report: JSON.stringify(report) });
}
