// The Audit log's self-test, run only in self-test windows: a real fetch and a burst of short
// programs typed into a terminal, the panel driven over them, and the precise collector fed a
// recorded helper stream; the result goes to the core as one JSON report.

import { changeTab, closePanel, openPanel } from './panel.js';
import { ui } from './view.js';
import { footerBox, readFooter } from './footer.js';
import { invoke, messageOf, sleep } from './env.js';
import { state } from './state.js';

// A loopback HTTPS server on port 443 stands in for a public test page; its test starts it.
const FETCH_MARK = 'ombrel-audit-smoke';
const FETCH = `curl -k -s -o /dev/null --max-time 8 https://127.0.0.1/${FETCH_MARK}`;
const PROBE_MARK = 'ombrel-probe';
const PROBE = 'for i in 1 2 3 4 5 6 7 8 9 10; do sleep 0.05; done; '
  + `for i in 1 2 3 4 5 6 7 8 9 10; do /bin/true ${PROBE_MARK}; done`;
// The fixture's host names (its recording names them).
const PLAIN_HOST = 'plain.ombrel-smoke.test';
const TLS_HOST = 'secure.ombrel-smoke.test';

const POLL_MS = 250;
const POLLS = 40;

const set = (v) => v !== null && v !== undefined && v !== '';

async function rows(filter) {
  try {
    const reply = await invoke('audit_query', { filter: { limit: 500, ...filter } });
    return reply && Array.isArray(reply.rows) ? reply.rows : [];
  } catch {
    return [];
  }
}

async function until(test, polls, ms) {
  for (let i = 0; i < polls; i++) {
    const value = await test();
    if (value) return value;
    await sleep(ms);
  }
  return test();
}

const smokeOnly = () => !window.__OT_SMOKE__;

// The panel over what is recorded: opens, picks the first row, shows Processes, closes.
async function drivePanel() {
  const seen = { opened: false, rows: 0, details: false, processes: 0, closed: false };
  await openPanel();
  seen.opened = !!ui.overlay && !ui.overlay.hidden;
  seen.rows = state.rows.length;
  const first = ui.tbody.querySelector('tr[data-id]');
  if (first) {
    first.click();
    seen.details = !ui.details.hidden && ui.pairs.children.length > 0;
  }
  await changeTab('processes');
  seen.processes = state.rows.length;
  closePanel();
  seen.closed = ui.overlay.hidden;
  return seen;
}

// Every tab in turn, held for a screenshot.
async function tour(hold, onTab) {
  await openPanel();
  for (const kind of ['connections', 'processes', 'files', 'commands', 'security']) {
    await changeTab(kind);
    if (typeof onTab === 'function') await onTab(kind);
    else await sleep(hold);
  }
  closePanel();
}

// A run's verdict: ok when no check failed, else the names of those that did.
function judge(result, failed) {
  result.ok = failed.length === 0;
  if (!result.ok) result.error = `failed: ${failed.join(', ')}`;
}

// A run that stopped on an error leaves no panel open behind it.
function abandon(result, e) {
  result.ok = false;
  result.error = messageOf(e);
  if (state.open) closePanel();
}

export async function smoke(ptyId, opts = {}) {
  const result = { ok: false };
  try {
    if (smokeOnly()) throw new Error('smoke only');
    const since = Date.now() - 5000;
    await invoke('pty_write', { id: ptyId, data: `${FETCH}\r` });
    let proc = null;
    let conn = null;
    const find = async () => {
      proc = (await rows({ kind: 'processes', text: FETCH_MARK, since })).find((r) => r.name === 'curl' || /curl/.test(r.cmdline || '')) || null;
      conn = (await rows({ kind: 'connections', text: FETCH_MARK, since })).find((r) => r.remote_port === 443) || null;
      return proc && set(proc.exited) && conn && set(conn.host);
    };
    await until(find, POLLS, POLL_MS);
    // The connection once more, after the collector had time to close it and count its bytes.
    await sleep(1200);
    await find();
    result.process = proc && { pid: proc.pid, exited: set(proc.exited), cmdline: proc.cmdline };
    result.connection = conn && {
      host: conn.host, host_source: conn.host_source, state: conn.state, closed: set(conn.closed),
      bytes_in: conn.bytes_in, bytes_out: conn.bytes_out,
    };

    const probeSince = Date.now() - 1000;
    await invoke('pty_write', { id: ptyId, data: `${PROBE}\r` });
    const probe = { sleeps: 0, instants: 0 };
    await until(async () => {
      probe.sleeps = (await rows({ kind: 'processes', text: 'sleep 0.05', since: probeSince })).length;
      probe.instants = (await rows({ kind: 'processes', text: PROBE_MARK, since: probeSince })).length;
      return probe.sleeps >= 10 && probe.instants >= 10;
    }, 24, POLL_MS);
    result.probe = probe;

    result.panel = await drivePanel();
    try {
      const info = await invoke('audit_info');
      result.info = info && {
        db: info.db, processes: info.processes, connections: info.connections, files: info.files,
        security: info.security, nettop: info.nettop, collector: info.collector && info.collector.state,
      };
    } catch (e) {
      result.info = { error: messageOf(e) };
    }
    result.precise = await smokePrecise(ptyId);
    if (opts.tabHold || opts.onTab) await tour(opts.tabHold || 0, opts.onTab);

    const failed = [];
    if (!result.process || !result.process.exited) failed.push('process');
    if (!result.connection || !result.connection.host) failed.push('connection');
    const p = result.panel;
    if (!p.opened || !p.closed || p.rows < 1 || !p.details || p.processes < 1) failed.push('panel');
    if (!result.info || result.info.error) failed.push('info');
    if (!result.precise || result.precise.ok !== true) failed.push('precise');
    judge(result, failed);
  } catch (e) {
    abandon(result, e);
  }
  try { await invoke('audit_smoke_report', { report: JSON.stringify(result) }); } catch { /* the report is best effort */ }
  return result;
}

// The precise collector end to end: the helper's recorded stream for this terminal's shell is
// replayed through a private socket, and the rows it must give (and must not) are checked.
export async function smokePrecise(ptyId) {
  const result = { ok: false };
  try {
    if (smokeOnly()) throw new Error('smoke only');
    const started = await invoke('audit_smoke_precise', { ptyId });
    result.dry_run = started.dry_run;
    result.sm_calls = started.sm_calls;
    const P = started.pid;
    if (typeof P !== 'number') throw new Error('the fixture named no process');
    result.pid = P;
    const checks = {};
    const failed = [];

    // The collector status and the footer while the replay still serves (it lingers 8 s).
    let status = null;
    await until(async () => {
      try { status = await invoke('audit_collector'); } catch { status = null; }
      return status && status.state === 'on' && status.active === 'helper';
    }, 32, POLL_MS);
    result.status = status && { state: status.state, active: status.active, eslogger: status.eslogger, pktap: status.pktap };
    checks.status = !!status && status.state === 'on' && status.active === 'helper';
    checks.noSmCalls = Array.isArray(started.sm_calls) && started.sm_calls.length === 0;
    await openPanel();
    await readFooter();
    result.footer = footerBox().textContent;
    closePanel();
    checks.footer = /Ombrel Terminal Auditor/.test(result.footer);

    const mine = (list) => list.filter((r) => r.pid === P);
    const look = async () => {
      const procs = mine(await rows({ kind: 'processes', text: String(P) }));
      const conns = mine(await rows({ kind: 'connections', text: String(P) }));
      const files = mine(await rows({ kind: 'files', text: String(P) }));
      const sec = await rows({ kind: 'security' });
      const proc = procs.find((r) => r.exe === '/usr/bin/curl');
      checks.process = !!proc && !!proc.precise && set(proc.exited) && (proc.cmdline || '').includes(PLAIN_HOST)
        && !(proc.cmdline || '').includes('dummy-smoke-value');
      const plain = conns.find((r) => r.remote_ip === '203.0.113.7' && r.remote_port === 80);
      checks.dnsFlow = !!plain && !!plain.precise && plain.host === PLAIN_HOST && plain.host_source === 'dns'
        && plain.bytes_out === 77 && plain.bytes_in === 1234;
      const tls = conns.find((r) => r.remote_ip === '203.0.113.8' && r.remote_port === 443);
      checks.tlsFlow = !!tls && tls.host === TLS_HOST && tls.host_source === 'sni';
      checks.keyRead = files.filter((r) => /\/\.ssh\/id_ombrel_smoke$/.test(r.path || '') && set(r.sensitive)).length === 1;
      checks.changes = ['write', 'create', 'rename', 'delete'].every((k) => files.some((r) => r.kind === k));
      const event = (name, category, severity, extra) => sec.some((r) => r.event === name && r.category === category
        && r.severity === severity && (!extra || (r.summary || '').includes(extra)));
      checks.sudo = event('sudo', 'Privilege', 'medium', 'OMBREL_SMOKE_SUDO');
      checks.getTask = event('get_task', 'Tampering', 'high');
      checks.launchItem = event('btm_launch_item_add', 'Persistence', 'high');
      return ['process', 'dnsFlow', 'tlsFlow', 'keyRead', 'changes', 'sudo', 'getTask', 'launchItem'].every((k) => checks[k]);
    };
    await until(look, 60, POLL_MS);

    // Nothing from outside the application's terminals, nor from another user. Only rows of the
    // recorded stream count: a real program may hold one of those pids by now.
    const strangers = [P + 1, P + 2];
    const anyOf = (list) => list.some((r) => r.precise && strangers.includes(r.pid));
    checks.noOutsiders = !anyOf(await rows({ kind: 'processes' }))
      && !anyOf(await rows({ kind: 'connections' }))
      && (await rows({ kind: 'files', text: 'OUTSIDE_OMBREL_MARKER' })).length === 0
      && (await rows({ kind: 'security', text: 'OUTSIDE_OMBREL' })).length === 0
      && (await rows({ kind: 'processes', text: 'ROOT_ONLY_MARKER' })).length === 0;

    for (const [k, v] of Object.entries(checks)) if (!v) failed.push(k);
    result.checks = checks;
    judge(result, failed);
  } catch (e) {
    abandon(result, e);
  }
  return result;
}
