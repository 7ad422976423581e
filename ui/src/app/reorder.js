// Reordering the sessions by dragging a row of the sidebar: the press becomes a drag once it
// moved a few pixels, marks where the row would land, and moves the session there on release.

import { renderMeta } from './meta.js';
import { moveTab } from './model.js';
import { forceSidebar, renderTabs, sidebarState } from './sidebar.js';

const kDragStart = 5;

// Where a row dropped at clientY lands: before the first row whose middle lies below it, else at
// the end.
function dropIndex(rows, clientY) {
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i].getBoundingClientRect();
    if (r.top + r.height / 2 > clientY) return i;
  }
  return rows.length;
}

// Pointer events rather than the system's drag and drop, which the window's own file drops
// would swallow. A row's press arrives here through the hooks.
let pendingPress = null;
export function startReorder(tab, row, e) {
  if (e.button !== 0 || sidebarState.renaming || sidebarState.dragging) return;
  if (e.target && e.target.closest && e.target.closest('.tab-close, .tab-pane-close, input, textarea')) return;
  // A press whose release happened outside the window never became a drag; it ends here.
  if (pendingPress) pendingPress();
  const list = row.parentElement;
  const startY = e.clientY;
  let target = -1;
  const rows = () => [...list.children].filter((el) => el.classList.contains('tab'));
  const unmark = () => {
    for (const el of list.querySelectorAll('.drop-before, .drop-after')) el.classList.remove('drop-before', 'drop-after');
  };
  const move = (ev) => {
    if (!sidebarState.dragging) {
      if (Math.abs(ev.clientY - startY) < kDragStart) return;
      sidebarState.dragging = true;
      row.classList.add('dragging');
      list.classList.add('reordering');
      try { row.setPointerCapture(e.pointerId); } catch (err) { /* a synthetic pointer */ }
    }
    const all = rows();
    target = dropIndex(all, ev.clientY);
    unmark();
    if (target < all.length) all[target].classList.add('drop-before');
    else if (all.length) all[all.length - 1].classList.add('drop-after');
  };
  const end = () => {
    window.removeEventListener('pointermove', move, true);
    window.removeEventListener('pointerup', end, true);
    window.removeEventListener('pointercancel', end, true);
    if (pendingPress === end) pendingPress = null;
    if (!sidebarState.dragging) return;
    sidebarState.dragging = false;
    sidebarState.justDragged = true;
    setTimeout(() => { sidebarState.justDragged = false; }, 0);
    unmark();
    row.classList.remove('dragging');
    list.classList.remove('reordering');
    if (target >= 0) moveTab(tab, target);
    forceSidebar();
    renderTabs();
    renderMeta();
  };
  pendingPress = end;
  window.addEventListener('pointermove', move, true);
  window.addEventListener('pointerup', end, true);
  window.addEventListener('pointercancel', end, true);
}
