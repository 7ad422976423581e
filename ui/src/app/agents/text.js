// Agent access texts the page shows: the chip, the connect and disconnect announcements, and
// the options and warning of a new agent's approval. No DOM, so tests import it.

const once = (names) => [...new Set(names)];

// "AGENT · a" or "AGENTS · a, b"; the plural counts connections, the list names each agent once.
export function chipText(names) {
  if (!names.length) return '';
  return `AGENT${names.length > 1 ? 'S' : ''} · ${once(names).join(', ')}`;
}

// What changed between two agents-status lists, as one announcement ('' when nothing did).
export function statusAnnouncement(before, after) {
  const came = once(after.filter((n) => !before.includes(n)));
  const went = once(before.filter((n) => !after.includes(n)));
  const parts = [];
  if (came.length) parts.push(`Agent ${came.join(', ')} connected.`);
  if (went.length) parts.push(`Agent ${went.join(', ')} disconnected.`);
  return parts.join(' ');
}

export const INTERPRETER_WARNING = 'A script interpreter running code that isn’t a file. There’s no way to tell what it is, so this would apply to this connection only. Only allow it if you just started it yourself.';
export const SCRIPT_NOTE = 'Approval will be tied to this exact script file.';

export function clientWarning(interpreter, script) {
  if (!interpreter) return null;
  return script ? SCRIPT_NOTE : INTERPRETER_WARNING;
}

// Deny, Ask each time, Sandbox only, Full control; only Full control may be primary, and only
// for a program that is not an interpreter while the default mode is full.
export function clientOptions(interpreter, defaultMode) {
  const fullFirst = !interpreter && (defaultMode === 'full' || defaultMode == null);
  return [
    { label: 'Deny', value: null, deny: true },
    { label: 'Ask each time', value: 'ask' },
    { label: 'Sandbox only', value: 'sandbox', title: 'May type and run only in sandbox sessions' },
    { label: 'Full control', value: 'full', primary: fullFirst },
  ];
}

export const lastPart = (path) => {
  const text = String(path || '');
  return text.slice(text.lastIndexOf('/') + 1) || text;
};
