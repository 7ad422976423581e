// What the self-test plans share: a step's checklist, bounded waits, a widget's buffer as text,
// typing into a terminal and reading the toast and the layout's figures.

import { byId, invoke, sleep } from '../env.js';

export const px = (value) => Math.round(parseFloat(value) * 100) / 100;
export const rect = (el) => el.getBoundingClientRect();
export const colour = (el, prop) => getComputedStyle(el)[prop];

// One self-test step's checks: `expect` notes a failed one by name, `done` files the names
// under details[key] and answers whether every check passed.
export function checklist(details, key) {
  const failed = [];
  return {
    expect: (what, ok) => { if (!ok) failed.push(what); return !!ok; },
    done: () => { if (failed.length) details[key] = failed; return failed.length === 0; },
  };
}

export async function waitFor(test, ms, step) {
  const end = Date.now() + (ms || 8000);
  for (;;) {
    const value = test();
    if (value) return value;
    if (Date.now() > end) return false;
    await sleep(step || 50);
  }
}

export const bufferLines = (term) => {
  const buf = term.buffer.active;
  const out = [];
  for (let i = 0; i < buf.length; i++) {
    const line = buf.getLine(i);
    if (line) out.push(line.translateToString(true));
  }
  return out;
};
export const shows = (pane, text) => bufferLines(pane.term).some((l) => l.includes(text));
export const shellUp = (pane) => waitFor(() => pane.dead || pane.ptyId !== null, 30000).then(() => pane.ptyId !== null);
export const typeInto = (pane, text) => invoke('pty_write', { id: pane.ptyId, data: text });
export const toastText = () => { const t = byId('toast'); return t && !t.hidden ? t.textContent : ''; };
