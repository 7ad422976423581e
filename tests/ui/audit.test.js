// The Audit log panel in jsdom with a stand-in core: opening and the filter it sends, "Load
// more", the session select, the refresh rules, the footer and badge, details and keys, hostile
// texts kept as text, and the painting of Options › Audit log.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('./page');
const { booted } = require('./window_page');

const INFO = {
  db: '/home/ada/.local/share/ombrel/audit.db', tick_ms: 250, burst_ms: 15, retention_days: 30, nettop: true,
  processes: 12, connections: 3, files: 0, security: 4, security_high_24h: 0, oldest: 1,
  collector: { choice: 'default', active: 'default', state: 'off', warning: null },
};

const conn = (id, extra = {}) => ({
  id, first_seen: 1_000_000, last_seen: 1_000_000, closed: null, session: 'dev', terminal: 'zsh', window: 'term-1',
  pty_id: 1, sandbox: 0, pid: 100 + id, process: 'curl', cmdline: 'curl example.org', proto: 'tcp', family: 2,
  local_ip: '10.0.0.2', local_port: 50000 + id, remote_ip: '93.184.216.34', remote_port: 443, direction: 'out',
  state: 'ESTABLISHED', host: 'example.org', host_source: 'argv+dns', bytes_in: null, bytes_out: null, precise: 0, ...extra,
});
const proc = (id, extra = {}) => ({
  id, first_seen: 1_000_000, last_seen: 1_000_000, exited: null, session: 'dev', terminal: 'zsh', window: 'term-1',
  pty_id: 1, sandbox: 0, pid: 200 + id, ppid: 1, started: 1_000_000, name: 'node', exe: '/usr/bin/node',
  cmdline: 'node app.js', cwd: '/home/ada/src', is_shell: 0, bytes_in: null, bytes_out: null, connections: 0,
  precise: 0, exit_status: null, ...extra,
});

// A core holding `rows` per kind; audit_query answers pages of them as the real one does.
function core(data = {}) {
  const c = {
    rev: 1, cmdRev: 1, info: INFO, sessions: ['dev'], fail: null, hold: null,
    rows: { connections: [], processes: [], files: [], security: [], commands: [], ...data },
  };
  const page = (kind, limit, cap) => {
    const all = c.rows[kind];
    return all.slice(0, Math.min(limit, cap));
  };
  c.handlers = {
    audit_rev: () => c.rev,
    cmdlog_rev: () => c.cmdRev,
    audit_info: () => { if (!c.info) throw 'no'; return c.info; },
    audit_query: ({ filter }) => {
      if (c.fail) throw c.fail;
      const kind = ['processes', 'files', 'security'].includes(filter.kind) ? filter.kind : 'connections';
      const reply = { rev: c.rev, total: c.rows[kind].length, rows: page(kind, filter.limit, 2000), sessions: c.sessions };
      return c.hold ? c.hold.then(() => reply) : reply;
    },
    cmdlog_query: ({ filter }) => ({ rev: c.cmdRev, total: c.rows.commands.length, rows: page('commands', filter.limit, 5000), sessions: c.sessions }),
  };
  return c;
}

function open(c, extra = {}) {
  const p = loadPage({
    files: ['options.js', 'audit.js'],
    handlers: { options_get: () => ({}), options_set: () => ({}), ...c.handlers, ...(extra.handlers || {}) },
    before(w) {
      w.__OT_HOME__ = '/home/ada';
      w.implemented = {};
      w.OTCommands = { implement: (m) => Object.assign(w.implemented, m) };
      if (extra.before) extra.before(w);
    },
  });
  p.$ = (sel) => p.document.querySelector(sel);
  p.$$ = (sel) => [...p.document.querySelectorAll(sel)];
  p.rows = () => p.$$('#audit tbody tr[data-id]');
  p.queries = () => p.calls.filter((x) => x.cmd === 'audit_query' || x.cmd === 'cmdlog_query');
  p.select = (label) => p.$(`#audit select[aria-label="${label}"]`);
  p.choose = async (label, value) => {
    const s = p.select(label);
    s.value = value;
    s.dispatchEvent(new p.window.Event('change'));
    await settle();
  };
  p.tab = (title) => p.$$('#audit [role="tab"]').find((t) => t.textContent.startsWith(title));
  return p;
}

const many = (n, make) => Array.from({ length: n }, (_, i) => make(n - i));

test('opening: the command toggles the panel, the first query is the newest 300 connections', async () => {
  const c = core({ connections: [conn(2), conn(1, { closed: 5, direction: 'in', sandbox: 1 })] });
  const p = open(c);
  const button = p.$('#btn-audit');
  button.focus();
  p.window.implemented.audit();
  await settle();
  assert.equal(p.$('#audit').hidden, false);
  assert.equal(button.getAttribute('aria-expanded'), 'true');
  assert.equal(p.$('#audit [role="dialog"]').getAttribute('aria-modal'), 'true');
  assert.equal(p.document.activeElement, p.$('#audit-search'));
  assert.deepEqual(p.queries()[0].args.filter,
    { kind: 'connections', text: '', session: '', protocol: '', direction: '', action: '', category: '', limit: 300 });
  assert.deepEqual(p.$$('#audit thead th').map((th) => th.textContent),
    ['Time', 'Session › terminal', 'Process', 'Dir', 'Proto', 'Remote host', 'IP', 'Port', 'State', 'In / out']);
  assert.equal(p.rows().length, 2);
  assert.equal(p.rows()[1].className, 'sb-row ended dir-in');
  assert.equal(p.rows()[1].title, 'From a sandbox session');
  assert.equal(p.rows()[0].querySelector('.audit-tag').title, 'Named on the command line, and that name resolves to this IP');
  assert.equal(p.$('#audit-count').textContent, '2 connections');
  // The visible selects: Session, Protocol and Direction on Connections.
  assert.deepEqual(p.$$('#audit select').filter((s) => !s.hidden).map((s) => s.getAttribute('aria-label')),
    ['Session', 'Protocol', 'Direction']);
  p.window.implemented.audit();
  await settle();
  assert.equal(p.$('#audit').hidden, true);
  assert.equal(button.getAttribute('aria-expanded'), 'false');
  assert.equal(p.document.activeElement, button, 'focus goes back');
  p.close();
});

test('in the whole window: the title-bar button toggles the panel, and keys typed in it stay there', async () => {
  const c = core({ connections: [conn(1)] });
  const p = await booted({ after: ['options.js', 'audit.js'], handlers: c.handlers });
  assert.equal(p.panes().length, 1);
  const button = p.$('#btn-audit');
  button.click();
  await p.clock.tick(50);
  assert.equal(p.$('#audit').hidden, false, 'one click opens it once');
  assert.equal(button.getAttribute('aria-expanded'), 'true');
  const search = p.$('#audit-search');
  assert.equal(p.document.activeElement, search);
  const writes = p.writes().length;
  for (const [key, extra] of [['a', {}], ['Enter', {}], ['t', { ctrlKey: true, shiftKey: true }], ['d', { ctrlKey: true, shiftKey: true }]]) {
    p.key(search, key, extra);
  }
  await p.clock.tick(200);
  assert.equal(p.writes().length, writes, 'nothing typed reaches a terminal');
  assert.equal(p.panes().length, 1, 'no window command ran');
  assert.equal(p.rows().length, 1);
  p.key(search, 'Escape');
  assert.equal(p.$('#audit').hidden, true);
  button.click();
  await p.clock.tick(50);
  button.click();
  await p.clock.tick(50);
  assert.equal(p.$('#audit').hidden, true, 'a second click closes it');
  p.close();
});

test('"Load more": hidden at exactly 300, shown at 301, and a short page marks the end', async () => {
  for (const [n, afterPress] of [[300, null], [301, '301 connections'], [2600, '2000 of 2600 connections']]) {
    const c = core({ connections: many(n, (i) => conn(i)) });
    const p = open(c);
    await p.window.OTAudit.open();
    await settle();
    const more = p.$('#audit .audit-more');
    if (n === 300) {
      assert.equal(more.hidden, true);
      assert.equal(p.$('#audit-count').textContent, '300 connections');
      p.close();
      continue;
    }
    assert.equal(more.hidden, false, `${n} rows`);
    assert.equal(p.$('#audit-count').textContent, `300 of ${n} connections`);
    // Up to the press that brings fewer rows than asked for.
    while (!more.hidden) {
      more.click();
      await settle();
    }
    assert.equal(p.$('#audit-count').textContent, afterPress);
    assert.equal(p.queries().at(-1).args.filter.limit, n === 301 ? 600 : 2100);
    p.close();
  }
});

test('a long page: the rows out of sight wait until a scroll, a key or a taller window reaches them', async () => {
  // The engine's observer, driven by the test: it says when the waiting rows come into reach.
  const watched = [];
  const before = (w) => {
    w.IntersectionObserver = class {
      constructor(cb) { this.cb = cb; this.targets = new Set(); watched.push(this); }
      observe(t) { this.targets.add(t); }
      disconnect() { this.targets.clear(); }
      reach() { this.cb([...this.targets].map((target) => ({ target, isIntersecting: true }))); }
    };
  };
  const c = core({ connections: many(300, (i) => conn(i)) });
  const p = open(c, { before });
  await p.window.OTAudit.open();
  await settle();
  const held = () => p.$('#audit tbody tr.audit-rest');
  assert.equal(p.rows().length, 40);
  assert.ok(held(), 'a blank row stands for the rest');
  assert.equal(held().style.height, `${260 * 24}px`);
  assert.equal(p.$('#audit-count').textContent, '300 connections');
  watched[0].reach();
  assert.equal(p.rows().length, 300);
  assert.equal(held(), null);
  assert.deepEqual(p.rows().map((r) => r.dataset.index).slice(38, 42), ['38', '39', '40', '41']);

  // A new search holds its own rest: what the older page held never joins the newer table.
  c.rows.connections = many(120, (i) => conn(i + 1000));
  c.rev = 2;
  const search = p.$('#audit-search');
  search.value = 'x';
  search.dispatchEvent(new p.window.Event('input'));
  await settle();
  assert.equal(p.rows().length, 40);
  watched[0].reach();
  assert.equal(p.rows().length, 120);
  assert.ok(p.rows().every((r) => Number(r.dataset.id) > 1000));
  search.value = 'xy';
  search.dispatchEvent(new p.window.Event('input'));
  await settle();
  assert.equal(p.rows().length, 40);

  // Arrow Down from the last drawn row moves on into the waiting rows.
  const last = p.rows()[39];
  last.focus();
  p.key(last, 'ArrowDown');
  assert.equal(p.rows().length, 120);
  assert.equal(p.document.activeElement, p.rows()[40]);
  p.close();
});

test('session select: the reply\'s labels after "All sessions"; a chosen label that disappears stays', async () => {
  const c = core({ connections: [conn(1)] });
  c.sessions = ['dev', 'ops'];
  const p = open(c);
  await p.window.OTAudit.open();
  await settle();
  const values = () => [...p.select('Session').options].map((o) => [o.value, o.textContent]);
  assert.deepEqual(values(), [['', 'All sessions'], ['dev', 'dev'], ['ops', 'ops']]);
  const firstOption = p.select('Session').options[1];
  await p.choose('Session', 'ops');
  assert.equal(p.queries().at(-1).args.filter.session, 'ops');
  assert.equal(p.select('Session').options[1], firstOption, 'the same list keeps its options');
  c.sessions = ['dev'];
  c.rev = 2;
  await p.clock.tick(1000);
  assert.deepEqual(values(), [['', 'All sessions'], ['dev', 'dev'], ['ops', 'ops']]);
  c.sessions = ['new', 'dev'];
  c.rev = 3;
  await p.clock.tick(1000);
  assert.deepEqual(values().map(([v]) => v), ['', 'new', 'dev', 'ops']);
  assert.equal(p.select('Session').value, 'ops');
  p.close();
});

test('refresh rules: the poll queries only on a new revision or filter, and skips while a query runs', async () => {
  const c = core({ connections: [conn(1)] });
  const p = open(c);
  await p.window.OTAudit.open();
  await settle();
  const n = () => p.queries().length;
  assert.equal(n(), 1);
  await p.clock.tick(3000);
  assert.equal(n(), 1, 'same revision, same filter');
  assert.equal(p.invoked('audit_rev').length, 3);
  assert.ok(p.invoked('audit_info').length >= 4, 'the footer is read on opening and every second');
  // A new revision whose page is the same one draws nothing again; a changed page is drawn.
  const drawn = p.rows()[0];
  c.rev = 2;
  await p.clock.tick(1000);
  assert.equal(n(), 2);
  assert.equal(p.rows()[0], drawn, 'the same rows stay as they were drawn');
  c.rows.connections = [conn(2), conn(1)];
  c.rev = 2.5;
  await p.clock.tick(1000);
  assert.equal(n(), 3);
  assert.deepEqual(p.rows().map((r) => r.dataset.id), ['2', '1']);
  c.rows.connections = [conn(1)];
  c.rev = 2;
  await p.clock.tick(1000);
  assert.equal(n(), 4);

  // A query that hangs: the ticks meanwhile ask nothing of the table.
  let release;
  c.hold = new Promise((resolve) => { release = resolve; });
  c.rev = 3;
  await p.clock.tick(1000);
  assert.equal(n(), 5);
  const revs = p.invoked('audit_rev').length;
  await p.clock.tick(3000);
  assert.equal(p.invoked('audit_rev').length, revs, 'ticks skipped while the refresh runs');
  c.hold = null;
  release();
  await settle();
  await p.clock.tick(1000);
  assert.equal(p.invoked('audit_rev').length, revs + 1);

  // Each key's search goes at once, with a fresh limit; the reply to a text typed past is
  // dropped even when it comes last.
  const search = p.$('#audit-search');
  const type = async (text) => {
    search.value = text;
    search.dispatchEvent(new p.window.Event('input'));
    await settle();
  };
  const held = new Promise((resolve) => { release = resolve; });
  c.hold = held;
  await type('4');
  assert.equal(n(), 6);
  assert.equal(p.queries().at(-1).args.filter.text, '4');
  assert.equal(p.queries().at(-1).args.filter.limit, 300);
  c.hold = null;
  c.rows.connections = [conn(9)];
  await type('443');
  assert.equal(n(), 7);
  assert.equal(p.queries().at(-1).args.filter.text, '443');
  assert.deepEqual(p.rows().map((r) => r.dataset.id), ['9']);
  release();
  await settle();
  assert.deepEqual(p.rows().map((r) => r.dataset.id), ['9'], 'the older reply is not painted');
  // A failed revision call counts as no change.
  p.window.otShell.core.invoke = ((inner) => (cmd, args) => (cmd === 'audit_rev' ? Promise.reject('gone') : inner(cmd, args)))(p.window.otShell.core.invoke);
  await p.clock.tick(2000);
  assert.equal(n(), 7);
  p.close();
});

test('a forced refresh during a poll: the older reply doesn\'t paint over the newer filter', async () => {
  const c = core({ connections: [conn(7), conn(8)], processes: [proc(1)] });
  const p = open(c);
  await p.window.OTAudit.open();
  await settle();
  let release;
  c.hold = new Promise((resolve) => { release = resolve; });
  c.rev = 2;
  await p.clock.tick(1000);
  c.hold = null;
  p.tab('Processes').click();
  await settle();
  assert.equal(p.$('#audit table').dataset.kind, 'processes');
  release();
  await settle();
  assert.equal(p.$$('#audit thead th')[0].textContent, 'Started');
  assert.equal(p.rows()[0].dataset.id, '1');
  assert.equal(p.$('#audit-count').textContent, '1 processes');
  p.close();
});

test('Commands and the audit tabs: each switch queries, with each log\'s own filter and revision', async () => {
  const c = core({
    connections: [conn(1)],
    commands: [{ id: 9, ts: 1_000_000, pty: 1, window: 'term-1', session: 'dev', terminal: 'zsh', sandbox: 0, cwd: '/home/ada/src',
      command: 'make', exit_code: 0, duration_ms: 75_400, source: 'agent:claude' }],
  });
  c.rev = 5;
  c.cmdRev = 5;
  const p = open(c);
  await p.window.OTAudit.open();
  await settle();
  p.tab('Commands').click();
  await settle();
  assert.deepEqual(p.queries().at(-1), { cmd: 'cmdlog_query', args: { filter: { text: '', session: '', limit: 300 } } });
  assert.deepEqual([...p.rows()[0].cells].map((td) => td.textContent).slice(2),
    ['make', '✓ 0', '1m 15s', '~/src', 'agent · claude']);
  await p.clock.tick(1000);
  assert.equal(p.invoked('cmdlog_rev').length, 1);
  assert.equal(p.queries().length, 2);
  p.tab('Connections').click();
  await settle();
  assert.equal(p.queries().length, 3);
  assert.equal(p.queries().at(-1).cmd, 'audit_query');
  p.close();
});

test('empty tables: a failed query, a filter set on another tab, and the detailed-logging sentences', async () => {
  const c = core();
  c.fail = 'database is locked';
  const p = open(c);
  await p.window.OTAudit.open();
  await settle();
  assert.equal(p.$('#audit .audit-empty').textContent, "Couldn't read the audit log: database is locked");
  assert.equal(p.$('#audit .audit-empty').getAttribute('colspan'), '10');
  assert.equal(p.$('#audit-count').textContent, '0 connections');
  c.fail = null;
  await p.choose('Protocol', 'udp');
  p.tab('Processes').click();
  await settle();
  assert.equal(p.$('#audit .audit-empty').textContent, 'Nothing matches.');
  assert.equal(p.queries().at(-1).args.filter.protocol, '', 'Processes doesn\'t send the protocol');
  await p.choose('Protocol', '');
  p.tab('Security').click();
  await settle();
  assert.equal(p.$('#audit .audit-empty').textContent, 'Security events are recorded by the root helper. Turn it on in Options › Audit log.');
  c.info = { ...INFO, collector: { ...INFO.collector, active: 'helper', state: 'on', choice: 'helper' } };
  await p.clock.tick(1000);
  assert.match(p.$('#audit .audit-empty').textContent, /^No security events recorded\./);
  p.close();
});

test('footer: collector pill, totals, badge on the Security tab, fine print and its link', async () => {
  const c = core();
  c.info = { ...INFO, security_high_24h: 3, collector: { choice: 'helper', active: 'default', state: 'needs_fda', warning: 'Grant it.' } };
  const p = open(c);
  await p.window.OTAudit.open();
  await settle();
  const pill = p.$('#audit .audit-pill');
  assert.equal(pill.textContent, '▲ Default collector · auditor event tool refused');
  assert.equal(pill.title, 'Grant it.');
  assert.ok(pill.classList.contains('warn'));
  assert.equal(p.$('#audit .audit-summary').textContent,
    '12 processes · 3 connections · 0 file events · 4 security events · kept 30 days');
  const badge = p.tab('Security').querySelector('.audit-badge');
  assert.equal(badge.hidden, false);
  assert.equal(badge.textContent, '3');
  assert.equal(badge.title, '3 high-severity events in the last 24 hours');
  c.info = { ...c.info, security_high_24h: 1 };
  await p.clock.tick(1000);
  assert.equal(badge.title, '1 high-severity event in the last 24 hours');

  const info = p.$('#audit .audit-info');
  assert.equal(info.getAttribute('aria-label'), 'How the audit log works');
  info.focus();
  info.click();
  await settle();
  const fine = p.$('#audit .audit-fine');
  assert.equal(p.$('#audit .audit-info').getAttribute('aria-expanded'), 'true');
  assert.equal(p.document.activeElement, p.$('#audit .audit-info'), 'focus moves to the new button');
  assert.equal(fine.querySelector('.audit-fine-warning').textContent, 'Grant it.');
  assert.match(fine.textContent, /Checks 4× a second, and immediately/);
  assert.equal(fine.querySelector('.audit-store').textContent, 'Stored in ~/.local/share/ombrel/audit.db');

  // Detailed logging, in memory, no badge; then a failed reading.
  c.info = { ...INFO, db: ':memory:', collector: { active: 'helper', state: 'on', warning: null } };
  await p.clock.tick(1000);
  assert.equal(p.$('#audit .audit-pill').textContent, 'Ombrel Terminal Auditor');
  assert.match(p.$('#audit .audit-fine').textContent, /^Root helper: program starts and exits \(from its event tool\)/);
  assert.equal(p.$('#audit .audit-store').textContent, 'Stored in memory (test run).');
  assert.equal(badge.hidden, true);
  c.info = null;
  await p.clock.tick(1000);
  assert.equal(p.$('#audit .audit-pill').textContent, 'Default collector');
  assert.equal(p.$('#audit .audit-summary').textContent,
    '0 processes · 0 connections · 0 file events · 0 security events · kept 30 days');

  [...p.$$('#audit .audit-fine button')].find((b) => b.textContent === 'Change in Options').click();
  await settle();
  assert.equal(p.$('#audit').hidden, true);
  assert.equal(p.window.OTOptions.isOpen(), true);
  assert.equal(p.window.OTOptions.tab(), 'privacy');
  p.close();
});

test('footer: the background build of the search index shows its progress until it ends', async () => {
  const c = core();
  c.info = { ...INFO, search_index: { done: 420, total: 1000 } };
  const p = open(c);
  await p.window.OTAudit.open();
  await settle();
  const indexing = () => p.$('#audit .audit-indexing');
  assert.equal(indexing().textContent, 'Building the search index… 42%');
  assert.match(indexing().title, /searches read every record/);
  c.info = { ...INFO, search_index: { done: 999, total: 1000 } };
  await p.clock.tick(1000);
  assert.equal(indexing().textContent, 'Building the search index… 99%', 'never 100% while it still builds');
  c.info = { ...INFO, search_index: { done: 0, total: 0 } };
  await p.clock.tick(1000);
  assert.equal(indexing().textContent, 'Building the search index…');
  c.info = INFO;
  await p.clock.tick(1000);
  assert.equal(indexing(), null);
  assert.equal(p.$('#audit .audit-summary').textContent,
    '12 processes · 3 connections · 0 file events · 4 security events · kept 30 days');
  p.close();
});

test('footer: detailed logging names the source of each kind of event, and what a fallback misses', async () => {
  const c = core();
  const helper = (processes, sockets, pktap = 'running') => ({
    ...INFO,
    collector: { active: 'helper', state: 'on', warning: null, eslogger_detail: processes, pktap, pktap_detail: sockets },
  });
  c.info = helper('kernel programs (eBPF)', 'socket owners from kernel programs (eBPF)');
  const p = open(c);
  await p.window.OTAudit.open();
  await settle();
  p.$('#audit .audit-info').click();
  await settle();
  const sources = () => p.$$('#audit .audit-source').map((n) => n.textContent);
  assert.deepEqual(sources(), [
    'Program starts and exits come from kernel programs (eBPF).',
    'Connections come from packet capture, their programs from kernel programs (eBPF). Each connection is tied to its program as it opens, with exact bytes at its close.',
  ]);
  assert.equal(p.$('#audit .audit-pill').title, sources().join('\n'));
  // A change of source alone repaints the footer, and a fallback says what it misses.
  c.info = helper('the process connector (fallback: kernel programs turned off for this run)',
    'socket owners from /proc (fallback: can\'t attach the socket programs: No such file or directory)');
  await p.clock.tick(1000);
  assert.deepEqual(sources(), [
    'Program starts and exits come from the process connector (fallback: kernel programs turned off for this run). A program that ends within a few milliseconds may be recorded without its arguments or folder, or not at all.',
    'Connections come from packet capture, their programs from /proc (fallback: can\'t attach the socket programs: No such file or directory). A connection that opens and closes between two reads of /proc (within 200 ms) can’t be tied to its program and isn’t recorded; byte counts of the others come from the kernel’s socket reports.',
  ]);
  assert.doesNotMatch(p.$('#audit .audit-fine').textContent, /every connection|exact bytes/);
  // No source named (the Mac's own tools), capture not running, or the default collector
  // recording: nothing said.
  for (const info of [helper('', ''), helper('', 'socket owners from kernel programs (eBPF)', 'failed'),
    { ...INFO, collector: { active: 'default', state: 'failed', warning: 'W', eslogger_detail: 'x', pktap_detail: 'y' } }]) {
    c.info = info;
    await p.clock.tick(1000);
    assert.deepEqual(sources(), []);
  }
  p.close();
});

test('rows and details: click, Enter, the show button, Escape in two steps', async () => {
  const c = core({
    connections: [conn(1)],
    processes: [proc(2, { connections: 1, pid: 4242 }), proc(1)],
  });
  const p = open(c);
  await p.window.OTAudit.open();
  p.tab('Processes').click();
  await settle();
  const details = p.$('#audit .audit-details');
  p.rows()[1].click();
  assert.equal(details.hidden, false);
  assert.ok(p.rows()[1].classList.contains('selected'));
  assert.equal(p.document.activeElement.id !== 'audit-details', true);
  p.rows()[0].focus();
  p.key(p.rows()[0], 'Enter');
  assert.equal(p.document.activeElement, details, 'Enter moves focus into the details');
  p.key(details, 'Tab');
  assert.equal(p.document.activeElement.getAttribute('aria-label'), 'Close details', 'Tab goes on from the pane');
  details.focus();
  assert.ok(p.rows()[0].classList.contains('selected') && !p.rows()[1].classList.contains('selected'));
  assert.equal(details.querySelector('h3').textContent, 'Process');
  const pairs = [...details.querySelectorAll('dt')].map((dt) => dt.textContent);
  assert.deepEqual(pairs.slice(0, 5), ['Command', 'Program', 'Folder', 'PID', 'Parent PID']);
  // A poll with a new revision shows the details again, from the new row, keeping the focus.
  c.rows.processes[0] = { ...c.rows.processes[0], cmdline: 'node server.js' };
  c.rev = 2;
  await p.clock.tick(1000);
  assert.equal(details.querySelector('dd').textContent, 'node server.js');
  assert.equal(p.document.activeElement, details);

  p.key(details, 'Escape');
  assert.equal(details.hidden, true);
  assert.equal(p.$('#audit').hidden, false, 'the first Escape only hides the details');
  assert.equal(p.document.activeElement, p.rows()[0]);
  assert.equal(p.$$('#audit tr.selected').length, 0);

  p.rows()[0].click();
  details.querySelector('.audit-show').click();
  await settle();
  assert.equal(p.$('#audit-search').value, '4242');
  assert.equal(p.tab('Connections').getAttribute('aria-selected'), 'true');
  assert.equal(p.queries().at(-1).args.filter.text, '4242');
  assert.equal(details.hidden, true);
  p.key(p.$('#audit-search'), 'Escape');
  assert.equal(p.$('#audit').hidden, true);
  p.close();
});

test('keys: rows and tabs by arrows, Tab cycles inside, and no key leaves the panel', async () => {
  const c = core({ connections: [conn(3), conn(2), conn(1)] });
  const p = open(c);
  const outside = [];
  p.document.addEventListener('keydown', (e) => outside.push(e.key));
  await p.window.OTAudit.open();
  await settle();
  const rows = p.rows();
  rows[0].focus();
  p.key(rows[0], 'ArrowUp');
  assert.equal(p.document.activeElement, rows[0], 'nothing before the first row');
  p.key(rows[0], 'ArrowDown');
  p.key(rows[1], 'ArrowDown');
  assert.equal(p.document.activeElement, rows[2]);
  p.key(rows[2], 'ArrowDown');
  assert.equal(p.document.activeElement, rows[2]);
  // A new page keeps the focus on the same record.
  c.rows.connections.unshift(conn(4));
  c.rev = 2;
  await p.clock.tick(1000);
  assert.equal(p.document.activeElement.dataset.id, '1');
  // When that record is gone, the focus stays in the panel.
  c.rows.connections = c.rows.connections.filter((r) => r.id !== 1);
  c.rev = 3;
  await p.clock.tick(1000);
  assert.equal(p.document.activeElement, p.rows()[0]);

  const tabs = p.$$('#audit [role="tab"]');
  tabs[0].focus();
  p.key(tabs[0], 'ArrowLeft');
  await settle();
  assert.equal(p.document.activeElement, tabs[4]);
  assert.equal(tabs[4].getAttribute('aria-selected'), 'true');
  assert.equal(tabs[4].tabIndex, 0);
  assert.equal(tabs[0].tabIndex, -1);
  p.key(tabs[4], 'ArrowRight');
  await settle();
  assert.equal(p.document.activeElement, tabs[0]);

  const cycle = [...p.$$('#audit button, #audit input, #audit select, #audit tr[data-id]')]
    .filter((n) => !n.hidden && !n.closest('[hidden]') && !n.disabled);
  const last = cycle[cycle.length - 1];
  last.focus();
  p.key(last, 'Tab');
  assert.equal(p.document.activeElement, cycle[0]);
  p.key(cycle[0], 'Tab', { shiftKey: true });
  assert.equal(p.document.activeElement, last);
  for (const key of ['a', 'Enter', 'ArrowDown', 'Tab']) p.key(p.$('#audit-search'), key);
  assert.deepEqual(outside, [], 'no key press reaches the page under the panel');
  p.close();
});

test('hostile texts from the core stay text', async () => {
  const evil = '<img src=x onerror="window.hit=1">';
  const c = core({
    connections: [conn(1, { host: evil, process: evil, session: evil, host_source: evil })],
    security: [{ id: 1, ts: 1, event: evil, category: evil, severity: evil, summary: evil, pid: 1, process: evil, exe: evil,
      session: null, terminal: null, window: null, pty_id: null, sandbox: 0, scope: 'system', detail: { [evil]: evil } }],
  });
  c.sessions = [evil];
  c.info = { ...INFO, db: evil, collector: { active: 'default', state: evil, warning: evil } };
  const p = open(c);
  await p.window.OTAudit.open();
  await settle();
  p.rows()[0].click();
  p.$('#audit .audit-info').click();
  p.tab('Security').click();
  await settle();
  p.rows()[0].click();
  assert.equal(p.$('#audit img'), null);
  assert.equal(p.window.hit, undefined);
  assert.equal(p.rows()[0].cells[3].textContent, evil);
  assert.equal(p.rows()[0].cells[5].textContent, 'System-wide');
  assert.ok([...p.$$('#audit dd')].some((dd) => dd.textContent === evil));
  assert.ok([...p.select('Session').options].some((o) => o.textContent === evil));
  assert.equal(p.$('#audit .audit-fine-warning').textContent, evil);
  p.close();
});

test('reopening keeps the tab, search and choices but resets the file filter and the limit', async () => {
  const c = core({ files: many(301, (i) => ({ id: i, ts: 1, kind: 'read', path: '/home/ada/x', pid: 1 })) });
  const p = open(c);
  await p.window.OTAudit.open();
  p.tab('Files').click();
  await settle();
  await p.choose('File activity', 'reads');
  p.$('#audit .audit-more').click();
  await settle();
  assert.equal(p.queries().at(-1).args.filter.limit, 600);
  p.window.OTAudit.close();
  await p.window.OTAudit.open();
  await settle();
  const filter = p.queries().at(-1).args.filter;
  assert.equal(filter.kind, 'files');
  assert.equal(filter.action, '');
  assert.equal(filter.limit, 300);
  assert.equal(p.select('File activity').value, '');
  assert.deepEqual(p.$$('#audit select').filter((s) => !s.hidden).map((s) => s.getAttribute('aria-label')), ['Session', 'File activity']);
  p.close();
});

// ---- Options › Audit log ----

const STATUS = {
  choice: 'default', active: 'default', state: 'off', line: 'Detailed logging is off. The default collector records your terminals.',
  register_error: null, warning: null, plist_bundled: false, bundled: true, regrant_fda: false,
};

async function section(status, handlers = {}) {
  const current = { status };
  const p = open(core(), {
    handlers: {
      audit_collector: () => current.status,
      options_get: () => ({ audit_file_reads: 'all' }),
      options_set: () => { throw 'read-only'; },
      ...handlers,
    },
  });
  await p.window.OTOptions.open('audit');
  await settle();
  p.current = current;
  p.radio = (value) => p.$(`#opt-audit input[value="${value}"]`);
  p.pill = () => p.$('#opt-audit .audit-status-pill');
  p.hint = () => p.$('#opt-audit .audit-hint-row');
  return p;
}

test('Options › Audit log: choices, pill, reads select and the 2 s reading', async () => {
  const p = await section(STATUS);
  assert.equal(p.$('#opt-audit h3').textContent, 'Audit log');
  assert.equal(p.window.OTOptions.tabOf('audit'), 'privacy');
  assert.equal(p.radio('default').checked, true);
  assert.equal(p.radio('helper').disabled, false, 'an auditor beside the program can be chosen');
  assert.equal(p.pill().textContent, STATUS.line);
  assert.equal(p.pill().className, 'opt-pill audit-status-pill');
  assert.equal(p.hint().hidden, true);
  assert.equal(p.$('#audit-file-reads').value, 'all');
  assert.deepEqual([...p.$('#audit-file-reads').options].map((o) => o.textContent),
    ['Sensitive files only (recommended)', 'Every file read', 'None']);
  p.$('#audit-file-reads').value = 'none';
  p.$('#audit-file-reads').dispatchEvent(new p.window.Event('change'));
  await settle();
  assert.deepEqual(p.invoked('options_set').at(-1).args, { key: 'audit_file_reads', value: 'none' });
  assert.match(p.$('#opt-audit details').textContent, /the systemd unit com\.vantrel\.ombrelterminal\.auditor\.service \(systemctl enable --now/);

  p.current.status = { ...STATUS, choice: 'helper', active: 'helper', state: 'on', line: 'Detailed logging is on: Ombrel Terminal Auditor records everything.' };
  await p.clock.tick(2000);
  assert.equal(p.radio('helper').checked, true);
  assert.ok(p.pill().classList.contains('ok'));
  p.current.status = { ...p.current.status, warning: "Ombrel Terminal Auditor can't capture packets: no device" };
  await p.clock.tick(2000);
  assert.equal(p.pill().textContent, "Ombrel Terminal Auditor can't capture packets: no device");
  assert.ok(p.pill().classList.contains('warn'));

  p.current.status = { ...STATUS, choice: 'helper', state: 'needs_fda', regrant_fda: true, line: 'x' };
  await p.clock.tick(2000);
  assert.equal(p.hint().hidden, false);
  // No settings pane to open here: the hint says what happened and where to look.
  assert.equal(p.hint().querySelector('button').hidden, true);
  assert.equal(p.hint().querySelector('span').textContent, 'The system refused the auditor’s event tool: a container or a security module may deny it. systemctl status com.vantrel.ombrelterminal.auditor.service shows why.');
  p.current.status = { ...STATUS, choice: 'helper', state: 'needs_approval', line: 'x' };
  await p.clock.tick(2000);
  assert.equal(p.hint().querySelector('span').textContent, 'Enable it with systemctl enable --now com.vantrel.ombrelterminal.auditor.service.');
  assert.equal(p.hint().querySelector('button').hidden, true);

  // No auditor at all: detailed logging can't be chosen unless it already is.
  p.current.status = { ...STATUS, bundled: false, plist_bundled: false };
  await p.clock.tick(2000);
  assert.equal(p.radio('helper').disabled, true);

  // Closing Options stops the reading.
  p.window.OTOptions.close();
  const reads = p.invoked('audit_collector').length;
  await p.clock.tick(6000);
  assert.equal(p.invoked('audit_collector').length, reads);
  p.close();
});

test('Options › Audit log: commands the command log lost are counted there, once there are any', async () => {
  const lost = { lost: 0, reason: null };
  const p = await section(STATUS, { cmdlog_status: () => lost });
  const line = () => p.$('#opt-audit .audit-cmdlog-lost');
  assert.equal(line().hidden, true);
  Object.assign(lost, { lost: 1, reason: 'database or disk is full' });
  await p.clock.tick(2000);
  assert.equal(line().hidden, false);
  assert.equal(line().textContent, '1 command couldn’t be recorded in the command log (database or disk is full).');
  Object.assign(lost, { lost: 1204, reason: 'too many commands waited for commands.db' });
  await p.clock.tick(2000);
  assert.equal(line().textContent, '1,204 commands couldn’t be recorded in the command log (too many commands waited for commands.db).');
  p.close();
});

test('Options › Audit log: turning on is busy until the answer; a failure shows in the pill', async () => {
  let answer;
  const p = await section(STATUS, {
    audit_helper_enable: () => new Promise((resolve, reject) => { answer = { resolve, reject }; }),
  });
  p.radio('helper').checked = true;
  p.radio('helper').dispatchEvent(new p.window.Event('change'));
  await settle();
  assert.equal(p.pill().textContent, 'Turning on…');
  assert.equal(p.radio('helper').disabled, true);
  assert.equal(p.radio('default').disabled, true);
  assert.ok(p.$('#opt-audit fieldset').classList.contains('busy'));
  // Readings meanwhile don't repaint.
  await p.clock.tick(2000);
  assert.equal(p.pill().textContent, 'Turning on…');
  answer.reject("Ombrel Terminal hasn't been set up yet. Open it and agree to the terms first.");
  await settle();
  assert.equal(p.pill().textContent, "Ombrel Terminal hasn't been set up yet. Open it and agree to the terms first.");
  assert.ok(p.pill().classList.contains('warn'));
  assert.equal(p.radio('default').checked, true, 'the choice goes back to what the core says');
  assert.equal(p.radio('helper').disabled, false);
  p.close();
});

// ---- The self-test's own checks, over a stand-in core holding what a good run records ----

const P = 90001;
const PLAIN = 'plain.ombrel-smoke.test';
function recorded() {
  const n = (k, make) => Array.from({ length: k }, (_, i) => make(i));
  return {
    processes: [
      proc(1, { pid: P, exe: '/usr/bin/curl', name: 'curl', precise: 1, exited: 5, cmdline: `curl -s http://${PLAIN}/ https://secure.ombrel-smoke.test/` }),
      proc(2, { pid: 50, name: 'curl', exited: 6, cmdline: 'curl -k -s -o /dev/null --max-time 8 https://127.0.0.1/ombrel-audit-smoke' }),
      ...n(10, (i) => proc(10 + i, { name: 'sleep', cmdline: 'sleep 0.05' })),
      ...n(10, (i) => proc(30 + i, { name: 'true', cmdline: '/bin/true ombrel-probe' })),
    ],
    connections: [
      conn(1, { pid: P, remote_ip: '203.0.113.7', remote_port: 80, host: PLAIN, host_source: 'dns', bytes_out: 77, bytes_in: 1234, precise: 1 }),
      conn(2, { pid: P, remote_ip: '203.0.113.8', remote_port: 443, host: 'secure.ombrel-smoke.test', host_source: 'sni', precise: 1 }),
      conn(3, { pid: 50, remote_ip: '127.0.0.1', remote_port: 443, host: 'localhost', host_source: 'loopback', cmdline: 'curl https://127.0.0.1/ombrel-audit-smoke' }),
    ],
    files: [
      { id: 1, pid: P, kind: 'read', path: '/home/ada/.ssh/id_ombrel_smoke', sensitive: 'SSH key' },
      ...['write', 'create', 'rename', 'delete'].map((kind, i) => ({ id: 2 + i, pid: P, kind, path: `/tmp/ombrel-smoke-${P}/x` })),
    ],
    security: [
      { id: 1, pid: P, event: 'sudo', category: 'Privilege', severity: 'medium', summary: 'sudo /bin/echo OMBREL_SMOKE_SUDO (as root)', scope: 'ombrel' },
      { id: 2, pid: P, event: 'get_task', category: 'Tampering', severity: 'high', summary: 'took control of launchd (pid 1)', scope: 'ombrel' },
      { id: 3, pid: 200, event: 'btm_launch_item_add', category: 'Persistence', severity: 'high', summary: 'added a launch agent', scope: 'system' },
    ],
  };
}

function smokePage(data, handlers = {}) {
  const c = core(data);
  c.info = { ...INFO, db: ':memory:', collector: { active: 'helper', state: 'on', warning: null } };
  // Text search as the core does it, near enough: every word somewhere in the row.
  const matches = (row, text) => !text || text.trim().split(/\s+/).every((w) => JSON.stringify(Object.values(row)).includes(w));
  c.handlers.audit_query = ({ filter }) => {
    const kind = ['processes', 'files', 'security'].includes(filter.kind) ? filter.kind : 'connections';
    const rows = c.rows[kind].filter((r) => matches(r, filter.text));
    return { rev: 1, total: rows.length, rows: rows.slice(0, filter.limit || 200), sessions: [] };
  };
  const p = open(c, {
    handlers: {
      pty_write: () => null,
      audit_smoke_precise: () => ({ pid: P, shell: 40, dry_run: true, sm_calls: [] }),
      audit_collector: () => ({ state: 'on', active: 'helper', eslogger: 'replay', pktap: 'replay' }),
      audit_smoke_report: () => null,
      ...handlers,
    },
  });
  p.window.__OT_SMOKE__ = true;
  return p;
}

test('self-test: a good run reports ok to the core; a row of another process fails the precise check', async () => {
  const p = smokePage(recorded());
  const run = p.window.OTAudit.smoke(7);
  await p.clock.tick(30000);
  const result = await run;
  assert.equal(result.ok, true, JSON.stringify(result));
  assert.equal(JSON.stringify(result.probe), '{"sleeps":10,"instants":10}');
  assert.equal(result.precise.ok, true);
  assert.match(result.precise.footer, /Ombrel Terminal Auditor/);
  assert.deepEqual(p.invoked('pty_write').map((x) => x.args.id), [7, 7]);
  const reports = p.invoked('audit_smoke_report');
  assert.equal(reports.length, 1);
  assert.equal(JSON.parse(reports[0].args.report).ok, true);
  assert.equal(p.$('#audit').hidden, true, 'the panel is closed again');
  p.close();

  const data = recorded();
  data.processes.push(proc(98, { pid: P + 1, name: 'sleep' }), proc(99, { pid: P + 2, name: 'curl', precise: 1 }));
  const q = smokePage(data);
  const precise = q.window.OTAudit.smokePrecise(7);
  await q.clock.tick(30000);
  const bad = await precise;
  assert.equal(bad.ok, false);
  assert.equal(bad.error, 'failed: noOutsiders');
  q.window.__OT_SMOKE__ = undefined;
  assert.equal(JSON.stringify(await q.window.OTAudit.smokePrecise(7)), '{"ok":false,"error":"smoke only"}');
  q.close();
});

test('self-test: the footer is read to the end even while the panel\'s own reading is under way', async () => {
  const info = { ...INFO, db: ':memory:', collector: { active: 'helper', state: 'on', warning: null } };
  let p = null;
  p = smokePage(recorded(), { audit_info: () => new Promise((answer) => p.window.setTimeout(() => answer(info), 300)) });
  const run = p.window.OTAudit.smokePrecise(7);
  await p.clock.tick(30000);
  const result = await run;
  assert.match(result.footer, /Ombrel Terminal Auditor/);
  assert.equal(result.ok, true, JSON.stringify(result));
  p.close();
});
