// Which pane has the focus: taking it, moving it by direction, and zooming the focused pane.
// Giving the keyboard back to a widget is keyboard.js's.

import { render } from './layout.js';
import { renderMeta } from './meta.js';
import { activeTab, focusOn, focusedPane, panesOf, zoomOn } from './model.js';

// The pane becomes its session's focus; with take, its widget takes the keyboard too.
export function setFocus(pane, take) {
  if (!pane || pane.dead) return;
  const tab = pane.tab;
  const changed = tab.focus !== pane;
  focusOn(tab, pane);
  if (take && pane.opened) pane.term.focus();
  if (changed) renderMeta();
}

// The nearest pane on that side of the focused one, nearer in line counting twice.
export function focusDir(dir) {
  const tab = activeTab();
  if (!tab || tab.zoomed || !tab.focus || tab.focus.dead) return;
  const f = tab.focus.el.getBoundingClientRect();
  const fx = f.left + f.width / 2;
  const fy = f.top + f.height / 2;
  const across = dir === 'left' || dir === 'right';
  let best = null;
  let bestScore = Infinity;
  for (const pane of panesOf(tab)) {
    if (pane === tab.focus) continue;
    const r = pane.el.getBoundingClientRect();
    const side = dir === 'left' ? r.right <= f.left + 2
      : dir === 'right' ? r.left >= f.right - 2
        : dir === 'up' ? r.bottom <= f.top + 2 : r.top >= f.bottom - 2;
    if (!side) continue;
    const dx = Math.abs(r.left + r.width / 2 - fx);
    const dy = Math.abs(r.top + r.height / 2 - fy);
    const score = across ? dx + 2 * dy : dy + 2 * dx;
    if (score < bestScore) { best = pane; bestScore = score; }
  }
  if (best) setFocus(best, true);
}

export function zoomPane() {
  const tab = activeTab();
  if (!tab || !tab.focus) return;
  if (tab.zoomed) zoomOn(tab, null);
  else if (panesOf(tab).length >= 2) zoomOn(tab, tab.focus);
  else return;
  render();
}

// The PTY of the terminal with the focus, for the other page files (OTFocusedPty).
export function focusedPty() {
  const pane = focusedPane();
  return pane ? pane.ptyId : null;
}
