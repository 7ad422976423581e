// How the Audit log panel writes times, sizes, durations, folders, addresses and the words for
// directions, families, file actions, severities and host sources. Text only, no DOM, so the
// panel's tests import it.

import { platformText } from '../shared/platform.js';

let homeFolder = null;

// The person's home folder as the shell tells the page; anything but an absolute path is none.
export function setHome(home) {
  homeFolder = typeof home === 'string' && home.startsWith('/') ? (home.replace(/\/+$/, '') || '/') : null;
}

// Values from the core are looked up only among a table's own keys ("constructor" is no word).
const lookup = (table, key) => (typeof key === 'string' && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : null);

export const isSet = (v) => v !== null && v !== undefined && v !== '';
export const str = (v) => (v === null || v === undefined ? '' : String(v));

// A path under the home folder starts with "~".
export function homeShort(path) {
  if (typeof path !== 'string' || !path) return '';
  if (homeFolder && homeFolder !== '/') {
    if (path === homeFolder) return '~';
    if (path.startsWith(homeFolder + '/')) return '~' + path.slice(homeFolder.length);
  }
  return path;
}

const two = (n) => String(n).padStart(2, '0');
const clock = (d) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
const validTime = (ms) => typeof ms === 'number' && Number.isFinite(ms) && !Number.isNaN(new Date(ms).getTime());

// HH:MM:SS for today, else the short month and day before it; nothing for no time.
export function shortTime(ms, now = Date.now()) {
  if (!validTime(ms)) return '';
  const d = new Date(ms);
  const today = new Date(now);
  const sameDay = d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth()
    && d.getDate() === today.getDate();
  if (sameDay) return clock(d);
  return `${monthDay().format(d)} ${clock(d)}`;
}

// Made once: toLocaleDateString with options makes a formatter at every call, the most of drawing
// a page of rows from earlier days.
let monthDayFormat = null;
const monthDay = () => monthDayFormat || (monthDayFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' }));

export const fullTime = (ms) => (validTime(ms) ? new Date(ms).toLocaleString() : '—');

const UNITS = ['KB', 'MB', 'GB', 'TB'];
export function bytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n)) return '—';
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : value.toFixed(0)} ${UNITS[unit]}`;
}

export function duration(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  if (ms < 1000) return `${ms} ms`;
  if (ms < 60000) return `${(ms / 1000).toFixed(1)} s`;
  let minutes = Math.floor(ms / 60000);
  let seconds = Math.round((ms % 60000) / 1000);
  // 59.6 s left over rounds to a whole minute, not "60s".
  if (seconds === 60) {
    minutes++;
    seconds = 0;
  }
  return `${minutes}m ${seconds}s`;
}

const isV6 = (addr, family) => family === 30 || family === 6 || String(addr).includes(':');

export function addrPort(addr, port, family) {
  const host = !isSet(addr) ? '*' : isV6(addr, family) ? `[${addr}]` : String(addr);
  return isSet(port) ? `${host}:${port}` : host;
}

export function familyWords(family) {
  if (family === 2 || family === 4) return 'IPv4';
  if (family === 30 || family === 6) return 'IPv6';
  return 'IP';
}

const DIRECTIONS = { out: '↑ out', in: '↓ in', listen: '◉ listening' };
export const dirWords = (d) => lookup(DIRECTIONS, d) || str(d);

const ACTIONS = {
  read: 'read', write: 'wrote', create: 'created', delete: 'deleted', rename: 'renamed',
  truncate: 'truncated', link: 'linked', clone: 'cloned', copy: 'copied',
};
export const actionWords = (a) => lookup(ACTIONS, a) || str(a);

const SEVERITIES = { high: '● High', medium: '● Medium', info: '○ Info' };
export const severityWords = (s) => lookup(SEVERITIES, s) || str(s);

export const HOST_SOURCES = {
  'argv+dns': ['cmdline ✓', 'Named on the command line, and that name resolves to this IP'],
  argv: ['cmdline', 'Named on the command line (not confirmed against DNS)'],
  rdns: ['reverse DNS', 'Reverse DNS of the IP (PTR record); may be a provider name'],
  loopback: ['loopback', 'This machine'],
  dns: ['DNS', 'From the DNS answer this program received (root helper)'],
  sni: ['TLS', 'The server name the program sent when starting TLS (root helper)'],
};
// The tag and help of a host source; another source is its own tag, without help.
export function hostSource(source) {
  if (!isSet(source)) return { tag: '', help: '' };
  const known = lookup(HOST_SOURCES, source);
  return known ? { tag: known[0], help: known[1] } : { tag: String(source), help: '' };
}

export const labels = (row) => `${isSet(row.session) ? row.session : '—'} › ${isSet(row.terminal) ? row.terminal : '—'}`;
export const who = (row) => `${isSet(row.process) ? row.process : '?'}${isSet(row.pid) ? ` (${row.pid})` : ''}`;
export const whoPid = (row) => `${isSet(row.process) ? row.process : '?'}${isSet(row.pid) ? ` (pid ${row.pid})` : ''}`;
export const macWide = (row) => row.scope === 'system' && !isSet(row.session);

// A command log source "agent:<name>" names the agent that typed the line.
export const agentOf = (source) => (typeof source === 'string' && source.startsWith('agent:') ? source.slice(6) : null);

// Getters: the words come from the system's table when they are read.
export const COLLECTOR_STATES = {
  get needs_approval() { return platformText('audit.needsApproval'); },
  get needs_fda() { return platformText('audit.needsAccess'); },
  starting: 'starting',
  restarting: 'restarting',
  not_running: 'not running',
  unavailable: 'not in this build',
  get unsupported() { return platformText('audit.unsupported'); },
};
export const stateWords = (s) => lookup(COLLECTOR_STATES, s) || 'limited';
