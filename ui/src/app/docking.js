// Docking a terminal elsewhere by dragging its head: the ghost under the pointer, the preview of
// where it lands, the five-way menu over the target, and the move itself in the split tree.

import { byId } from './env.js';
import { setFocus } from './focus.js';
import { focusWidgetSoon } from './keyboard.js';
import { toast } from './frame.js';
import { hooks } from './hooks.js';
import { render } from './layout.js';
import { activeTab, movePaneBeside, panesOf, siblings, swapPanes, zoomOn } from './model.js';
import { label } from './names.js';
import { nameForLogs } from './pane.js';
import { sidebarState } from './sidebar.js';
import { fits } from './tiling.js';

const kDragStart = 6;
const kEdge = 18;
const kSwap = 0.17;
const kSides = ['top', 'left', 'swap', 'right', 'bottom'];
const kOptions = [['top', '↑', 'Above'], ['left', '←', 'Left'], ['swap', '⇄', 'Swap'], ['right', '→', 'Right'], ['bottom', '↓', 'Below']];

// The drag under way: its pane, its elements and the hit shown last.
let drag = null;
export const dockState = { paneDragged: false };

// Where a drop at (x, y) lands: { target, side }, target null for a whole side; null for nowhere.
export function dockHit(x, y, src, previous = null) {
  const ws = byId('workspace');
  if (!ws || !src) return null;
  const w = ws.getBoundingClientRect();
  if (x < w.left || x > w.right || y < w.top || y > w.bottom) return null;
  const menu = drag && drag.menu;
  if (menu && !menu.hidden && previous && previous.target) {
    const m = menu.getBoundingClientRect();
    if (x >= m.left && x <= m.right && y >= m.top && y <= m.bottom) {
      for (const option of menu.children) {
        const r = option.getBoundingClientRect();
        if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return { target: previous.target, side: option.dataset.side };
      }
      return previous;
    }
  }
  if (x - w.left <= kEdge) return { target: null, side: 'left' };
  if (w.right - x <= kEdge) return { target: null, side: 'right' };
  if (y - w.top <= kEdge) return { target: null, side: 'top' };
  if (w.bottom - y <= kEdge) return { target: null, side: 'bottom' };
  for (const pane of panesOf(src.tab)) {
    if (pane === src || pane.dead) continue;
    const r = pane.el.getBoundingClientRect();
    if (x < r.left || x > r.right || y < r.top || y > r.bottom || !r.width || !r.height) continue;
    const fx = (x - (r.left + r.width / 2)) / r.width;
    const fy = (y - (r.top + r.height / 2)) / r.height;
    if (Math.abs(fx) < kSwap && Math.abs(fy) < kSwap) return { target: pane, side: 'swap' };
    if (Math.abs(fx) >= Math.abs(fy)) return { target: pane, side: fx < 0 ? 'left' : 'right' };
    return { target: pane, side: fy < 0 ? 'top' : 'bottom' };
  }
  return null;
}

export function dockText(hit) {
  if (!hit.target) {
    return { left: 'Whole left side', right: 'Whole right side', top: 'Whole top', bottom: 'Whole bottom' }[hit.side];
  }
  const name = label(hit.target);
  return {
    left: `Left of ${name}`, right: `Right of ${name}`, top: `Above ${name}`, bottom: `Below ${name}`, swap: `Swap with ${name}`,
  }[hit.side];
}

// Moves src beside target (null: a whole side of the session) or swaps the two; answers whether
// anything moved.
export function dockPane(src, target, side) {
  const tab = src && src.tab;
  if (!tab || !tab.root || src.dead || target === src || !kSides.includes(side)) return false;
  if (target && (target.dead || target.tab !== tab)) return false;
  if (side === 'swap' && !target) return false;
  const panes = panesOf(tab);
  if (panes.length < 2 || !panes.includes(src) || (target && !panes.includes(target))) return false;
  zoomOn(tab, null);
  if (side === 'swap') {
    if (!swapPanes(tab, src, target)) return false;
  } else {
    const dir = side === 'left' || side === 'right' ? 'row' : 'col';
    // A sibling gives its place up for the split, so it needs no room of its own.
    if (target && !siblings(tab, src, target) && !fits(target, dir)) {
      toast(dir === 'row'
        ? 'Too narrow to put a terminal beside that one. Try above or below, or a whole side.'
        : 'Too short to put a terminal above or below that one. Try left or right, or a whole side.');
      return false;
    }
    if (!movePaneBeside(tab, src, target, dir, side === 'left' || side === 'top')) return false;
  }
  setFocus(src, false);
  render();
  nameForLogs(panesOf(tab));
  return true;
}

function showDock(hit) {
  const { preview, menu } = drag;
  if (!hit) {
    preview.hidden = true;
    menu.hidden = true;
    drag.menuFor = null;
    return;
  }
  const box = (hit.target ? hit.target.el : byId('workspace')).getBoundingClientRect();
  let { left, top, width, height } = box;
  if (hit.side === 'left' || hit.side === 'right') width /= 2;
  if (hit.side === 'top' || hit.side === 'bottom') height /= 2;
  if (hit.side === 'right') left += width;
  if (hit.side === 'bottom') top += height;
  Object.assign(preview.style, { left: `${left}px`, top: `${top}px`, width: `${width}px`, height: `${height}px` });
  preview.textContent = dockText(hit);
  preview.hidden = false;
  if (!hit.target) {
    menu.hidden = true;
    drag.menuFor = null;
    return;
  }
  if (drag.menuFor !== hit.target) {
    drag.menuFor = hit.target;
    menu.hidden = false;
    const m = menu.getBoundingClientRect();
    menu.style.left = `${box.left + box.width / 2 - (m.width || 0) / 2}px`;
    menu.style.top = `${box.top + box.height / 2 - (m.height || 0) / 2}px`;
  }
  for (const option of menu.children) option.classList.toggle('current', option.dataset.side === hit.side);
}

function makeDragElements(pane) {
  const ghost = document.createElement('div');
  ghost.className = 'dock-ghost';
  ghost.textContent = label(pane);
  const preview = document.createElement('div');
  preview.className = 'dock-preview';
  preview.hidden = true;
  const menu = document.createElement('div');
  menu.className = 'dock-menu';
  menu.setAttribute('aria-hidden', 'true');
  menu.hidden = true;
  for (const [side, arrow, word] of kOptions) {
    const option = document.createElement('div');
    option.className = `dock-option dock-${side}`;
    option.dataset.side = side;
    const a = document.createElement('span');
    a.className = 'dock-arrow';
    a.textContent = arrow;
    const w = document.createElement('span');
    w.className = 'dock-word';
    w.textContent = word;
    option.append(a, w);
    menu.append(option);
  }
  document.body.append(preview, menu, ghost);
  return { ghost, preview, menu };
}

// A press on a pane's head: a drag once the pointer moved 6 px, else the click it was.
export function dockStart(pane, e) {
  // A press whose release happened outside the window never became a drag; it ends here.
  if (drag && !drag.started) drag.end(false);
  if (e.button !== 0 || sidebarState.renaming || drag || pane.dead) return;
  const tab = pane.tab;
  if (tab !== activeTab() || tab.zoomed || panesOf(tab).length < 2) return;
  if (e.target && e.target.closest && e.target.closest('button, input, textarea, .pane-sandbox, .sandbox-badge')) return;
  const x0 = e.clientX;
  const y0 = e.clientY;
  const pending = { pane, hit: null, started: false };
  drag = pending;
  const begin = () => {
    pending.started = true;
    // The release then arrives even outside the window.
    try { e.target.setPointerCapture(e.pointerId); } catch (err) { /* a synthetic pointer */ }
    hooks.closePicker();
    pane.el.classList.add('pane-dragging');
    document.documentElement.classList.add('docking');
    Object.assign(pending, makeDragElements(pane), { menuFor: null });
  };
  const move = (ev) => {
    if (!pending.started) {
      if (Math.hypot(ev.clientX - x0, ev.clientY - y0) < kDragStart) return;
      begin();
    }
    pending.ghost.style.left = `${ev.clientX + 14}px`;
    pending.ghost.style.top = `${ev.clientY + 12}px`;
    pending.hit = dockHit(ev.clientX, ev.clientY, pane, pending.hit);
    showDock(pending.hit);
  };
  const swallowClick = (ev) => { ev.stopPropagation(); ev.preventDefault(); };
  const end = (dock) => {
    window.removeEventListener('pointermove', move, true);
    window.removeEventListener('pointerup', up, true);
    window.removeEventListener('pointercancel', cancel, true);
    window.removeEventListener('keydown', esc, true);
    drag = null;
    if (!pending.started) return;
    pending.ghost.remove();
    pending.preview.remove();
    pending.menu.remove();
    pane.el.classList.remove('pane-dragging');
    document.documentElement.classList.remove('docking');
    // The click ending the drag must not start a rename.
    dockState.paneDragged = true;
    window.addEventListener('click', swallowClick, true);
    setTimeout(() => {
      dockState.paneDragged = false;
      window.removeEventListener('click', swallowClick, true);
    }, 0);
    const hit = pending.hit;
    if (!(dock && hit && dockPane(pane, hit.target, hit.side))) focusWidgetSoon();
  };
  pending.end = end;
  const up = () => end(true);
  const cancel = () => end(false);
  const esc = (ev) => {
    if (ev.key !== 'Escape' || !pending.started) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    end(false);
  };
  window.addEventListener('pointermove', move, true);
  window.addEventListener('pointerup', up, true);
  window.addEventListener('pointercancel', cancel, true);
  window.addEventListener('keydown', esc, true);
}

export const wireDocking = () => { hooks.dockStart = dockStart; };
