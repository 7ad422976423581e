// The Audit log panel's texts without the DOM: the formats, each tab's cells and row marks, the
// screen-reader row label, the details pairs and button, and the empty table's sentences.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const mod = (name) => import(pathToFileURL(path.join(__dirname, '..', '..', 'ui', 'src', 'audit', name)).href);

test('byte, duration, address and word formats', async () => {
  const f = await mod('format.js');
  const sizes = [[null, '—'], [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [10 * 1024, '10 KB'],
    [5 * 1024 ** 2, '5.0 MB'], [3 * 1024 ** 3, '3.0 GB'], [2048 * 1024 ** 4, '2048 TB']];
  for (const [n, text] of sizes) assert.equal(f.bytes(n), text, `bytes ${n}`);
  const times = [[null, ''], [0, '0 ms'], [999, '999 ms'], [1000, '1.0 s'], [59_940, '59.9 s'], [75_400, '1m 15s'],
    [119_700, '2m 0s'], [3_600_000, '60m 0s']];
  for (const [ms, text] of times) assert.equal(f.duration(ms), text, `duration ${ms}`);
  assert.equal(f.addrPort(null, 80), '*:80');
  assert.equal(f.addrPort('10.0.0.1', 443, 2), '10.0.0.1:443');
  assert.equal(f.addrPort('fe80::1', 22, 2), '[fe80::1]:22', 'a colon marks IPv6 whatever the family');
  assert.equal(f.addrPort('::', null, 30), '[::]');
  assert.deepEqual([2, 4, 30, 6, 7, null].map(f.familyWords), ['IPv4', 'IPv4', 'IPv6', 'IPv6', 'IP', 'IP']);
  assert.deepEqual(['out', 'in', 'listen', 'sideways'].map(f.dirWords), ['↑ out', '↓ in', '◉ listening', 'sideways']);
  assert.deepEqual(['read', 'write', 'copy', 'constructor'].map(f.actionWords), ['read', 'wrote', 'copied', 'constructor']);
  assert.deepEqual(f.hostSource('argv+dns'), { tag: 'cmdline ✓', help: 'Named on the command line, and that name resolves to this IP' });
  assert.deepEqual(f.hostSource('mdns'), { tag: 'mdns', help: '' });
  assert.deepEqual(['needs_fda', 'unavailable', 'weird', 'toString'].map(f.stateWords),
    ['event tool refused', 'not in this build', 'limited', 'limited']);
});

test('times: today as HH:MM:SS, other days with the month and day; the home folder as "~"', async () => {
  const f = await mod('format.js');
  const now = new Date(2026, 11, 13, 15, 0, 0).getTime();
  assert.equal(f.shortTime(new Date(2026, 11, 13, 9, 5, 7).getTime(), now), '09:05:07');
  const older = f.shortTime(new Date(2026, 11, 1, 23, 59, 1).getTime(), now);
  assert.match(older, /1.* 23:59:01$/);
  assert.notEqual(older, '23:59:01');
  assert.equal(f.shortTime(null, now), '');
  assert.equal(f.fullTime(null), '—');
  f.setHome('/home/ada/');
  assert.equal(f.homeShort('/home/ada'), '~');
  assert.equal(f.homeShort('/home/ada/src/x'), '~/src/x');
  assert.equal(f.homeShort('/home/adam/x'), '/home/adam/x', 'only a whole folder name is the home');
  assert.equal(f.homeShort('/Users/ada/x'), '/Users/ada/x', 'the home is the one the page was told');
  f.setHome(null);
  assert.equal(f.homeShort('/home/ada/x'), '/home/ada/x');
});

test('cells of each tab', async () => {
  const { COLUMNS } = await mod('columns.js');
  const cells = (kind, row) => Object.fromEntries(COLUMNS[kind].map((c) => [c.head, c.text(row)]));
  const listen = cells('connections', {
    session: 'api', terminal: null, process: null, pid: 7, direction: 'listen', proto: 'tcp', host: null,
    remote_ip: null, local_ip: '0.0.0.0', local_port: 8080, remote_port: null, state: 'LISTEN', bytes_in: null, bytes_out: null,
  });
  assert.deepEqual(listen, {
    Time: '', 'Session › terminal': 'api › —', Process: '? (7)', Dir: '◉ listening', Proto: 'TCP', 'Remote host': '',
    IP: '* (local 0.0.0.0)', Port: '8080', State: 'LISTEN', 'In / out': '—',
  });
  const udp = cells('connections', { proto: 'udp', remote_ip: '1.1.1.1', remote_port: 53, host: null, bytes_in: 10, bytes_out: null });
  assert.equal(udp.State, 'open');
  assert.equal(udp['Remote host'], 'unknown');
  assert.equal(udp['In / out'], '10 B / —');
  assert.equal(cells('connections', { closed: 5, state: 'ESTABLISHED' }).State, 'closed');

  const proc = cells('processes', { started: null, first_seen: null, exited: null, pid: 4, ppid: null, cmdline: null, name: 'zsh', connections: 0 });
  assert.equal(proc.Ended, 'running');
  assert.equal(proc['PID / PPID'], '4 / ');
  assert.equal(proc.Command, 'zsh');
  assert.equal(proc.Conns, '');
  const file = cells('files', { kind: 'rename', path: '/a', path2: '/b', sensitive: 'ssh key', process: 'mv', pid: 3 });
  assert.deepEqual([file.Action, file.File, file.Sensitive, file.Process], ['renamed', '/a  →  /b', '⚠ ssh key', 'mv (3)']);
  const cmd = (row) => cells('commands', row);
  assert.deepEqual([cmd({ exit_code: null }).Exit, cmd({ exit_code: 0 }).Exit, cmd({ exit_code: 2 }).Exit], ['…', '✓ 0', '✗ 2']);
  assert.deepEqual([cmd({ source: 'agent:claude' }).By, cmd({ source: null }).By, cmd({ source: 'typed' }).By], ['agent · claude', 'you', 'you']);
  const sec = (row) => cells('security', row);
  assert.equal(sec({ scope: 'system', session: null, severity: 'high' }).Where, 'System-wide');
  assert.equal(sec({ scope: 'system', session: 'dev', terminal: 'zsh' }).Where, 'dev › zsh', 'a session wins over the scope');
  assert.equal(sec({ scope: 'ombrel', session: null }).Where, '— › —');
  assert.equal(sec({ severity: 'info' }).Severity, '○ Info');
});

test('row marks and the row label a screen reader reads', async () => {
  const { rowMarks, rowLabel } = await mod('columns.js');
  assert.deepEqual(rowMarks('connections', { id: 3, sandbox: 1, closed: 9, direction: 'in' }, 3), ['sb-row', 'selected', 'ended', 'dir-in']);
  assert.deepEqual(rowMarks('processes', { id: 1, exited: 5, is_shell: 1 }, null), ['ended', 'shell']);
  assert.deepEqual(rowMarks('files', { id: 1, sensitive: 'key', kind: 'delete' }, 2), ['sensitive', 'act-delete']);
  assert.deepEqual(rowMarks('files', { id: 1, kind: 'a b"<' }, null), ['act-ab'], 'a class is made of safe characters only');
  assert.deepEqual(rowMarks('security', { id: 1, severity: 'high' }, null), ['sev-high']);
  const label = rowLabel('connections', { first_seen: null, session: 's', terminal: 't', process: 'curl', pid: 9, direction: 'out',
    proto: 'tcp', host: null, remote_ip: '1.2.3.4', remote_port: 443, state: 'ESTABLISHED', bytes_in: null, bytes_out: null });
  assert.equal(label, 'Time: , Session › terminal: s › t, Process: curl (9), Dir: ↑ out, Proto: TCP, Remote host: 1.2.3.4, '
    + 'IP: 1.2.3.4, Port: 443, State: ESTABLISHED, In / out: —');
});

test('details: pairs without a value are left out; detail keys listed without the markers', async () => {
  const { detailPairs, detailAction } = await mod('columns.js');
  const conn = Object.fromEntries(detailPairs('connections', {
    process: 'curl', pid: 9, cmdline: 'curl x', session: 's', terminal: null, window: 'term-1', sandbox: 0,
    direction: 'out', proto: 'tcp', family: 30, host: 'example.org', host_source: 'sni', remote_ip: '2001:db8::1',
    remote_port: 443, local_ip: '::1', local_port: 5000, state: 'ESTABLISHED', bytes_in: 1536, bytes_out: null, precise: 1,
    first_seen: 1, last_seen: 2, closed: null,
  }));
  assert.equal(conn.Process, 'curl (pid 9)');
  assert.equal(conn.Terminal, undefined);
  assert.equal(conn.Sandbox, undefined);
  assert.equal(conn.Protocol, 'TCP / IPv6');
  assert.equal(conn['Remote host'], 'example.org  (The server name the program sent when starting TLS (root helper))');
  assert.equal(conn.Remote, '[2001:db8::1]:443');
  assert.equal(conn['Bytes in'], '1.5 KB (1536)');
  assert.equal(conn['Bytes out'], 'not measured');
  assert.equal(conn['Recorded by'], 'Root helper (every packet counted)');
  assert.equal(conn.Closed, 'still open');

  const proc = Object.fromEntries(detailPairs('processes', { pid: 4, exit_status: -9, exited: 5, is_shell: 1, connections: 0, bytes_in: 10, bytes_out: 20, precise: 0 }));
  assert.equal(proc['Exit status'], 'killed by signal 9');
  assert.equal(proc['Pane shell'], 'yes (the pane’s login shell)');
  assert.equal(proc.Connections, '0');
  assert.equal(proc['Bytes in / out'], '10 B / 20 B (open sockets, via the kernel’s socket statistics)');

  const rename = detailPairs('files', { kind: 'rename', path: '/a', path2: '/b' }).map(([k]) => k);
  assert.ok(rename.includes('Renamed to'));
  assert.ok(detailPairs('files', { kind: 'copy', path: '/a', path2: '/b' }).some(([k]) => k === 'To'));
  const cmd = Object.fromEntries(detailPairs('commands', { command: 'ls', exit_code: null, source: 'agent:bot' }));
  assert.equal(cmd['Exit code'], 'still running (or the shell exited)');
  assert.equal(cmd['Typed by'], 'Agent: bot (through the control API)');

  const sec = detailPairs('security', {
    summary: 'sudo ls', severity: 'medium', category: 'Privilege', event: 'sudo', scope: 'system', session: null, pid: 5,
    detail: { under_ombrel: true, target_under_ombrel: false, 'from.user_name': 'ada', to_uid: 0, args: ['a'], nothing: null, empty: '' },
  });
  const keys = sec.map(([k]) => k);
  assert.ok(!keys.includes('under ombrel') && !keys.includes('target under ombrel'));
  assert.deepEqual(sec.filter(([k]) => ['from user name', 'to uid', 'args', 'nothing'].includes(k)),
    [['from user name', 'ada'], ['to uid', '0'], ['args', '["a"]'], ['nothing', 'null']]);
  assert.deepEqual(sec.find(([k]) => k === 'Where'), ['Where', 'System-wide (not from an Ombrel terminal)']);
  assert.deepEqual(sec[sec.length - 1], ['Recorded by', 'Root helper (event tool)']);

  assert.equal(detailAction('processes', { pid: 1, connections: 2 }).text, 'Show its connections');
  assert.equal(detailAction('processes', { pid: 1, connections: 0 }), null);
  assert.equal(detailAction('files', { pid: 1 }).tab, 'processes');
  assert.equal(detailAction('files', { pid: null }), null);
  assert.equal(detailAction('security', { pid: 1, scope: 'system' }), null);
  assert.equal(detailAction('security', { pid: 1, scope: 'ombrel' }).text, 'Show this process');
});

test('empty table sentences, a filter the tab doesn\'t send included', async () => {
  const { emptyText, countText, moreHidden } = await mod('columns.js');
  const none = { text: '', session: '', protocol: '', direction: '', action: '', category: '' };
  assert.equal(emptyText('processes', { ...none, protocol: 'tcp' }, null, false), 'Nothing matches.');
  assert.equal(emptyText('processes', { ...none, text: '   ' }, null, false), 'No processes recorded yet.');
  assert.equal(emptyText('files', none, 'db locked', true), "Couldn't read the audit log: db locked");
  assert.match(emptyText('security', none, null, true), /^No security events recorded\. Privilege use/);
  assert.equal(emptyText('security', none, null, false), 'Security events are recorded by the root helper. Turn it on in Options › Audit log.');
  assert.match(emptyText('files', none, null, true), /^No file activity recorded yet\./);
  assert.equal(emptyText('files', none, null, false), 'File activity is recorded by the root helper. Turn it on in Options › Audit log.');
  assert.match(emptyText('connections', none, null, false), /^No connections recorded yet\./);
  assert.match(emptyText('commands', none, null, false), /^No commands recorded yet\./);
  assert.equal(countText('files', 300, 301), '300 of 301 file events');
  assert.equal(countText('connections', 3, 3), '3 connections');
  assert.equal(moreHidden(300, 300, 300), true);
  assert.equal(moreHidden(300, 301, 300), false);
  assert.equal(moreHidden(2000, 2600, 2100), true, 'a short page marks the end');
});
