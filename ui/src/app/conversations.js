// Claude Code conversations as a snapshot carries them for a pane: only well-formed entries are
// taken, few and bounded, so a damaged or hostile snapshot can't flood the page or Recent. No
// DOM, so tests import it as it is.

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export const kMaxConversations = 8;

export const isUuid = (value) => typeof value === 'string' && UUID.test(value);

const finite = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

// The conversations worth keeping from a snapshot's `claude` value; none for anything else.
export function readConversations(list) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const conv of list) {
    if (out.length >= kMaxConversations) break;
    if (!conv || typeof conv !== 'object' || !isUuid(conv.id) || typeof conv.cwd !== 'string') continue;
    out.push({
      id: conv.id,
      cwd: conv.cwd.slice(0, 4096),
      confidence: typeof conv.confidence === 'string' && conv.confidence ? conv.confidence.slice(0, 12) : 'low',
      first_active: finite(conv.first_active),
      last_active: finite(conv.last_active),
      candidates: Number.isInteger(conv.candidates) ? conv.candidates : 0,
      running: false,
    });
  }
  return out;
}
