// Keeping the Audit log panel's table current: the one-second poll of the revision, queries
// only when the revision or the filter changed or the person acted, and the search as it is
// typed.

import { doc, invoke, messageOf } from './env.js';
import { readFooter } from './footer.js';
import { render, updateSessions } from './view.js';
import { PAGE_SIZE, auditFilter, state } from './state.js';

const POLL_MS = 1000;

let running = 0;
// Refreshes are numbered as they start; the reply of one that a newer refresh followed is
// dropped, so a slow poll never paints over what a newer filter brought, and rows of a search
// already typed past never flash by. The core gives such a query up as soon as the newer one
// comes, so the store never works through texts typed past.
let started = 0;
// What the table last drew, as text: a poll whose answer is the same page draws nothing again.
// A store that records all the time changes its revision every second or two while the rows a
// filter shows mostly stay, and drawing a page of rows again costs the page's thread a frame or
// more, during which a key typed in the search waits.
let drawnPage = '';
// When the query of the text the table shows last went out and came back, for the benchmark's
// account of where a search's time goes.
export const lastQuery = { text: null, asked: 0, answered: 0 };

export async function refresh(forced) {
  const seq = ++started;
  running++;
  try {
    const filter = auditFilter();
    const sig = JSON.stringify(filter);
    const commands = filter.kind === 'commands';
    if (!forced) {
      let rev = state.rev;
      try { rev = await invoke(commands ? 'cmdlog_rev' : 'audit_rev'); } catch { rev = state.rev; }
      if (rev === state.rev && sig === state.sig) return;
    }
    let reply;
    let error = null;
    const asked = performance.now();
    try {
      reply = commands
        ? await invoke('cmdlog_query', { filter: { text: filter.text, session: filter.session, limit: filter.limit } })
        : await invoke('audit_query', { filter });
    } catch (e) {
      error = messageOf(e);
    }
    if (seq < started || !state.open) return;
    Object.assign(lastQuery, { text: filter.text, asked, answered: performance.now() });
    const ok = !error && reply && typeof reply === 'object';
    if (!ok && !error) error = 'unexpected reply';
    state.rows = ok && Array.isArray(reply.rows) ? reply.rows.filter((r) => r && typeof r === 'object') : [];
    state.total = ok && Number.isFinite(reply.total) ? reply.total : 0;
    if (ok && reply.rev !== undefined) state.rev = reply.rev;
    state.sig = sig;
    state.error = error;
    updateSessions(ok ? reply.sessions : []);
    const page = JSON.stringify([sig, state.rows, state.total, error]);
    if (!forced && page === drawnPage) return;
    drawnPage = page;
    render();
  } finally {
    running--;
  }
}

// One poll: the table when the revision or filter changed, and the footer; a tick while the
// last refresh still runs is skipped, so slow queries never pile up.
export function tick() {
  if (!state.open || doc.hidden) return;
  if (running === 0) refresh(false);
  readFooter();
}

export function startPoll() {
  stopPoll();
  state.timer = setInterval(tick, POLL_MS);
}

export function stopPoll() {
  if (state.timer !== null) clearInterval(state.timer);
  state.timer = null;
}

// The search goes as soon as the text changes: no wait for the typing to stop.
export function searchChanged(value) {
  state.text = value;
  state.limit = PAGE_SIZE;
  refresh(true);
}
