// What the Recent panel and the Resume Claude dialog say: how long ago, a closed session's row,
// tooltip and label, and which conversations can be resumed. Text only, no DOM, so tests import
// it as it is.

import { homeShort } from '../names.js';

const kMinute = 60000;
const kHour = 60 * kMinute;
const kDay = 24 * kHour;

// How long ago, each unit rounded to the nearest whole one; a time in the future is "just now".
export function ago(ms) {
  if (!Number.isFinite(ms) || ms < kMinute) return 'just now';
  if (ms < kHour) return `${Math.round(ms / kMinute)} min ago`;
  if (ms < kDay) return `${Math.round(ms / kHour)} h ago`;
  const days = Math.round(ms / kDay);
  return `${days} ${days === 1 ? 'day' : 'days'} ago`;
}

// The age of a time the core gave, measured on the core's clock of the same answer.
export const agoOf = (listing, at) => ago((Number(listing && listing.now) || Date.now()) - at);

export const upperFirst = (text) => (text ? text.charAt(0).toUpperCase() + text.slice(1) : text);
export const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

const str = (v) => (typeof v === 'string' ? v : '');
const list = (v) => (Array.isArray(v) ? v : []);

export const sessionName = (entry) => str(entry && entry.name) || 'Session';
export const terminalsOf = (entry) => list(entry && entry.terminals).filter((t) => t && typeof t === 'object');
const ranClaude = (t) => list(t.claude).length > 0;

// A folder as the panel shows it: under the home folder as "~", unknown as "~".
export const folderShown = (path) => (typeof path === 'string' && path ? homeShort(path) : '~');

function vmWord(entry) {
  const vm = entry && entry.vm;
  if (!vm || typeof vm !== 'object') return '';
  if (!vm.exists) return ' · VM deleted';
  return vm.open ? ' · VM open' : ' · VM kept';
}

// Everything a closed session's row shows and says.
export function rowText(listing, entry) {
  const name = sessionName(entry);
  const terms = terminalsOf(entry);
  const n = terms.length;
  const when = agoOf(listing, Number(entry.closed_at));
  const convs = Number.isInteger(entry.claude_conversations) ? entry.claude_conversations : 0;
  const withClaude = terms.filter(ranClaude).length;
  const note = str(entry.note);
  let tooltip;
  if (entry.reopenable === false) {
    tooltip = upperFirst(note) || 'Can’t be reopened';
  } else {
    const head = entry.vm && note ? `Reopen “${name}”: ${note}` : `Reopen “${name}”`;
    const lines = terms.map((t) => folderShown(t.cwd) + (ranClaude(t) ? '  (Claude)' : ''));
    tooltip = [head, ...lines].join('\n');
  }
  return {
    name,
    sandboxed: entry.sandboxed === true,
    badge: convs > 0 ? (convs === 1 ? 'CLAUDE' : `CLAUDE ${convs}`) : '',
    badgeTip: convs > 0 ? `Claude Code ran in ${withClaude} of its terminals` : '',
    line: `${when} · ${plural(n, 'terminal')}${vmWord(entry)}`,
    tooltip,
    label: `Reopen ${name}, closed ${when}, ${plural(n, 'terminal')}${withClaude ? ', Claude ran here' : ''}`,
    forget: `Forget ${name}`,
  };
}

// Conversations the person can resume: not running now and not from a Linux VM session.
export const resumable = (listing) => list(listing && listing.claude).filter((c) => c && !c.open_now && !c.vm);

// The dialog lists every conversation but those of Linux VM sessions.
export const dialogConversations = (listing) => list(listing && listing.claude).filter((c) => c && !c.vm);

export const closedOf = (listing) => list(listing && listing.closed).filter((e) => e && typeof e === 'object');
export const lastSessions = (listing) => list(listing && listing.last_set && listing.last_set.sessions);

// The panel shows when there is anything to bring back.
export const hasAnything = (listing) =>
  closedOf(listing).length > 0 || lastSessions(listing).length > 0 || resumable(listing).length > 0;

// The "Last set" button: enabled with sessions not open now, and its tooltip.
export function lastSetButton(listing) {
  const last = listing && listing.last_set;
  if (!last || typeof last !== 'object') return { enabled: false, tooltip: 'Saved when Ombrel quits' };
  const n = Number.isInteger(last.reopenable) ? last.reopenable : 0;
  return {
    enabled: n > 0,
    tooltip: `Reopen the sessions that were open when Ombrel last quit (${agoOf(listing, Number(last.saved_at))}): ${n} not open now`,
  };
}

export function claudeButton(listing) {
  const n = resumable(listing).length;
  return n > 0
    ? { enabled: true, tooltip: `Resume recent Claude conversations (${n} remembered)` }
    : { enabled: false, tooltip: 'No Claude conversation to resume' };
}

// With no closed session the list says so, naming the retention when the core gives one.
export const emptyText = (listing) => (Number.isFinite(listing && listing.retention_days)
  ? `No sessions closed in the last ${listing.retention_days} days.` : 'No closed sessions yet.');

// A conversation's row in the Resume Claude dialog.
export function conversationText(listing, conv) {
  const parts = [];
  if (str(conv.session)) parts.push(conv.session);
  if (Number.isFinite(conv.last_active)) parts.push(agoOf(listing, conv.last_active));
  if (conv.open_now) parts.push('running now');
  if (conv.confidence === 'low') parts.push('best guess');
  if (conv.sandboxed) parts.push('sandbox');
  return {
    folder: folderShown(conv.cwd),
    path: str(conv.cwd),
    line: parts.join(' · '),
    tooltip: `Conversation ${conv.id} (match: ${conv.confidence})`,
  };
}

// The notice after a resume that left some out: each reason once.
export function skippedText(skipped) {
  const all = list(skipped);
  if (!all.length) return '';
  const reasons = [...new Set(all.map((s) => str(s && s.reason)).filter(Boolean))];
  return `Skipped ${all.length}: ${reasons.join('; ')}.`;
}
