// What each tab of the Audit log panel shows of a record: its columns and cells, its row marks,
// the label a screen reader reads for the row, the details pane's pairs and button, the empty
// table's sentence and the count. Text only, no DOM, so the panel's tests import it.

import {
  actionWords, addrPort, agentOf, bytes, dirWords, duration, familyWords, fullTime, homeShort,
  hostSource, isSet, labels, macWide, severityWords, shortTime, str, who, whoPid,
} from './format.js';
import { platformText } from '../shared/platform.js';

export const KINDS = ['connections', 'processes', 'files', 'commands', 'security'];
export const TAB_TITLES = {
  connections: 'Connections', processes: 'Processes', files: 'Files', commands: 'Commands', security: 'Security',
};
export const DETAIL_TITLES = {
  connections: 'Connection', processes: 'Process', files: 'File activity', commands: 'Command', security: 'Security event',
};

const upper = (v) => str(v).toUpperCase();
const listening = (row) => row.direction === 'listen';

// A column: its header, the style classes of its cells, the cell's text and, for some, the
// host tag or a tooltip of the full text.
const col = (head, cls, text, extra = {}) => ({ head, cls, text, ...extra });

export const COLUMNS = {
  connections: [
    col('Time', 'mono', (r) => shortTime(r.first_seen)),
    col('Session › terminal', '', labels),
    col('Process', '', who),
    col('Dir', 'dir', (r) => dirWords(r.direction)),
    col('Proto', 'mono', (r) => upper(r.proto)),
    col('Remote host', 'host', (r) => (isSet(r.host) ? String(r.host) : isSet(r.remote_ip) ? 'unknown' : ''), {
      host: true,
      // What the row's label reads for this column.
      spoken: (r) => (isSet(r.host) ? String(r.host) : str(r.remote_ip)),
    }),
    col('IP', 'mono', (r) => {
      if (isSet(r.remote_ip)) return String(r.remote_ip);
      return listening(r) ? `* (local ${isSet(r.local_ip) ? r.local_ip : '*'})` : '';
    }),
    col('Port', 'mono num', (r) => str(listening(r) ? r.local_port : r.remote_port)),
    col('State', '', (r) => {
      if (isSet(r.closed)) return 'closed';
      if (isSet(r.state)) return String(r.state);
      return r.proto === 'udp' ? 'open' : '';
    }),
    col('In / out', 'mono num', (r) => (r.bytes_in == null && r.bytes_out == null ? '—' : `${bytes(r.bytes_in)} / ${bytes(r.bytes_out)}`)),
  ],
  processes: [
    col('Started', 'mono', (r) => shortTime(isSet(r.started) ? r.started : r.first_seen)),
    col('Ended', 'mono', (r) => (isSet(r.exited) ? shortTime(r.exited) : 'running')),
    col('Session › terminal', '', labels),
    col('PID / PPID', 'mono', (r) => `${str(r.pid)} / ${str(r.ppid)}`),
    col('Command', 'cmd', (r) => (isSet(r.cmdline) ? String(r.cmdline) : str(r.name)), { tip: true }),
    col('Folder', 'cwd', (r) => homeShort(r.cwd), { tip: true }),
    col('Conns', 'mono num', (r) => (r.connections ? String(r.connections) : '')),
  ],
  files: [
    col('Time', 'mono', (r) => shortTime(r.ts)),
    col('Session › terminal', '', labels),
    col('Process', '', who),
    col('Action', 'act', (r) => actionWords(r.kind)),
    col('File', 'cmd', (r) => homeShort(r.path) + (isSet(r.path2) ? `  →  ${homeShort(r.path2)}` : ''), { tip: true }),
    col('Sensitive', 'sens', (r) => (isSet(r.sensitive) ? `⚠ ${r.sensitive}` : '')),
  ],
  commands: [
    col('Time', 'mono', (r) => shortTime(r.ts)),
    col('Session › terminal', '', labels),
    col('Command', 'cmd', (r) => str(r.command), { tip: true }),
    col('Exit', 'mono num', (r) => {
      if (r.exit_code === null || r.exit_code === undefined) return '…';
      return r.exit_code === 0 ? '✓ 0' : `✗ ${r.exit_code}`;
    }),
    col('Took', 'mono num', (r) => duration(r.duration_ms)),
    col('Folder', 'cwd', (r) => homeShort(r.cwd), { tip: true }),
    col('By', '', (r) => { const a = agentOf(r.source); return a !== null ? `agent · ${a}` : 'you'; }),
  ],
  security: [
    col('Time', 'mono', (r) => shortTime(r.ts)),
    col('Severity', 'sev', (r) => severityWords(r.severity)),
    col('Category', '', (r) => str(r.category)),
    col('What happened', 'cmd', (r) => str(r.summary), { tip: true }),
    col('Who', '', who),
    col('Where', '', (r) => (macWide(r) ? platformText('audit.systemWide') : labels(r))),
  ],
};

const safeClass = (v) => str(v).replace(/[^A-Za-z0-9_-]/g, '');

// The classes of a row, which audit.css turns into looks.
export function rowMarks(kind, row, selectedId) {
  const marks = [];
  if (row.sandbox) marks.push('sb-row');
  if (selectedId !== null && selectedId !== undefined && row.id === selectedId) marks.push('selected');
  if ((kind === 'connections' && isSet(row.closed)) || (kind === 'processes' && isSet(row.exited))) marks.push('ended');
  if (kind === 'processes' && row.is_shell) marks.push('shell');
  if (kind === 'connections' && ['out', 'in', 'listen'].includes(row.direction)) marks.push(`dir-${row.direction}`);
  if (kind === 'files') {
    if (isSet(row.sensitive)) marks.push('sensitive');
    if (isSet(row.kind) && safeClass(row.kind)) marks.push(`act-${safeClass(row.kind)}`);
  }
  if (kind === 'security' && ['high', 'medium', 'info'].includes(row.severity)) marks.push(`sev-${row.severity}`);
  return marks;
}

// What a screen reader reads for a row: every column's header and text (the cells' texts when
// the caller has them already).
export const rowLabel = (kind, row, texts = null) => COLUMNS[kind]
  .map((c, i) => `${c.head}: ${c.spoken ? c.spoken(row) : texts ? texts[i] : c.text(row)}`).join(', ');

// The details pane: label and value pairs, those without a value left out.
export function detailPairs(kind, r) {
  const yes = (v) => (v ? 'yes' : null);
  const where = [['Session', r.session], ['Terminal', r.terminal], ['Window', r.window]];
  let pairs;
  if (kind === 'connections') {
    const src = hostSource(r.host_source);
    pairs = [
      ['Process', whoPid(r)],
      ['Command', r.cmdline],
      ...where,
      ['Sandbox', yes(r.sandbox)],
      ['Direction', isSet(r.direction) ? dirWords(r.direction) : null],
      ['Protocol', `${upper(r.proto)} / ${familyWords(r.family)}`],
      ['Remote host', isSet(r.host) ? `${r.host}${src.help || src.tag ? `  (${src.help || src.tag})` : ''}` : null],
      ['Remote', isSet(r.remote_ip) ? addrPort(r.remote_ip, r.remote_port, r.family) : null],
      ['Local', addrPort(r.local_ip, r.local_port, r.family)],
      ['State', r.state],
      ['Bytes in', measured(r.bytes_in)],
      ['Bytes out', measured(r.bytes_out)],
      ['Recorded by', r.precise ? 'Root helper (every packet counted)' : 'Default collector'],
      ['First seen', fullTime(r.first_seen)],
      ['Last seen', fullTime(r.last_seen)],
      ['Closed', isSet(r.closed) ? fullTime(r.closed) : 'still open'],
    ];
  } else if (kind === 'processes') {
    pairs = [
      ['Command', r.cmdline], ['Program', r.exe], ['Folder', r.cwd],
      ['PID', r.pid], ['Parent PID', r.ppid],
      ...where,
      ['Sandbox', yes(r.sandbox)],
      ['Pane shell', r.is_shell ? 'yes (the pane’s login shell)' : null],
      ['Started', fullTime(r.started)],
      ['First seen', fullTime(r.first_seen)],
      ['Ended', isSet(r.exited) ? fullTime(r.exited) : 'still running'],
      ['Exit status', exitStatus(r.exit_status)],
      ['Connections', r.connections],
      ['Bytes in / out', r.bytes_in == null ? null
        : `${bytes(r.bytes_in)} / ${bytes(r.bytes_out)}${r.precise ? ' (exact, root helper)' : ` (open sockets, via ${platformText('audit.bytesSource')})`}`],
      ['Recorded by', r.precise ? 'Root helper (exact start and exit)' : 'Default collector'],
    ];
  } else if (kind === 'files') {
    pairs = [
      ['Action', actionWords(r.kind)],
      ['File', r.path],
      [r.kind === 'rename' ? 'Renamed to' : 'To', r.path2],
      ['Sensitive', isSet(r.sensitive) ? `yes: ${r.sensitive}` : null],
      ['Process', whoPid(r)],
      ['Program', r.exe], ['Command', r.cmdline],
      ...where,
      ['Sandbox', yes(r.sandbox)],
      ['When', fullTime(r.ts)],
      ['Recorded by', platformText('audit.recordedByHelper')],
    ];
  } else if (kind === 'commands') {
    const agent = agentOf(r.source);
    pairs = [
      ['Command', r.command],
      ['Exit code', r.exit_code == null ? 'still running (or the shell exited)' : r.exit_code],
      ['Took', duration(r.duration_ms)],
      ['Typed by', agent !== null ? `Agent: ${agent} (through the control API)` : 'You'],
      ['Folder', r.cwd], ...where,
      ['Sandbox', yes(r.sandbox)],
      ['When', fullTime(r.ts)],
    ];
  } else {
    pairs = [
      ['What happened', r.summary], ['Severity', r.severity], ['Category', r.category], ['Event', r.event],
      ['Process', whoPid(r)],
      ['Program', r.exe],
      ['Where', macWide(r) ? platformText('audit.systemWideLong') : labels(r)],
      ['Sandbox', yes(r.sandbox)],
      ['When', fullTime(r.ts)],
      ...detailObjectPairs(r.detail),
      ['Recorded by', platformText('audit.recordedByHelper')],
    ];
  }
  return pairs.filter(([, v]) => isSet(v)).map(([k, v]) => [k, String(v)]);
}

const measured = (n) => (n == null ? 'not measured' : `${bytes(n)} (${n})`);
const exitStatus = (s) => {
  if (typeof s !== 'number') return isSet(s) ? s : null;
  return s < 0 ? `killed by signal ${Math.abs(s)}` : s;
};

const HIDDEN_DETAIL_KEYS = new Set(['under_ombrel', 'target_under_ombrel']);
// A security event's detail object, key by key.
function detailObjectPairs(detail) {
  if (!detail || typeof detail !== 'object' || Array.isArray(detail)) return [];
  return Object.keys(detail).filter((k) => !HIDDEN_DETAIL_KEYS.has(k)).map((k) => {
    const v = detail[k];
    return [k.replace(/[._]/g, ' '), v === null || typeof v === 'object' ? JSON.stringify(v) : String(v)];
  });
}

// The details pane's one button, or null: its text and the tab it leads to.
export function detailAction(kind, r) {
  if (kind === 'processes' && r.connections > 0) return { text: 'Show its connections', tab: 'connections' };
  if (!isSet(r.pid)) return null;
  if (kind === 'files' || (kind === 'security' && r.scope !== 'system')) return { text: 'Show this process', tab: 'processes' };
  return null;
}

// The sentence of an empty table.
export function emptyText(kind, state, error, detailed) {
  if (isSet(error)) return `Couldn't read the audit log: ${error}`;
  if (['session', 'protocol', 'direction', 'action', 'category'].some((k) => isSet(state[k])) || str(state.text).trim()) {
    return 'Nothing matches.';
  }
  switch (kind) {
    case 'security':
      return detailed
        ? 'No security events recorded. Privilege use, tampering, new login items and launch agents, permission changes, Gatekeeper overrides, malware detections, logins, screen sharing and mounts show up here.'
        : 'Security events are recorded by the root helper. Turn it on in Options › Audit log.';
    case 'files':
      return detailed
        ? 'No file activity recorded yet. Changes to files, and reads of sensitive ones, show up here (Options › Audit log sets which reads).'
        : 'File activity is recorded by the root helper. Turn it on in Options › Audit log.';
    case 'connections':
      return 'No connections recorded yet. Run something that talks to the network (curl, ssh, git fetch…).';
    case 'commands':
      return 'No commands recorded yet. Commands typed at a zsh, bash or fish prompt in Ombrel show up here.';
    default:
      return 'No processes recorded yet.';
  }
}

const NOUNS = { files: 'file events', security: 'security events' };
export function countText(kind, shown, total) {
  const noun = NOUNS[kind] || kind;
  return shown < total ? `${shown} of ${total} ${noun}` : `${total} ${noun}`;
}

// "Load more" shows only when the page came back full and more rows match.
export const moreHidden = (shown, total, limit) => shown >= total || shown < limit;
