// The workspace: the shown session's split tree laid out as nested flex boxes with draggable
// dividers, or the empty state when there is no terminal or no session.

import { byId, nextFrame } from './env.js';
import { hooks } from './hooks.js';
import { focusWidgetSoon } from './keyboard.js';
import { renderMeta } from './meta.js';
import { activeTab, panesOf, setSplitRatio, zoomOn } from './model.js';
import { openWidget, refit, start } from './pane.js';
import { decorate, runCommand, shortcutOf } from './registry.js';

// The split's share of its first side, drawn at once.
function setRatio(node, ratio) {
  if (!setSplitRatio(node, ratio)) return;
  if (node.aEl) node.aEl.style.flexGrow = String(node.ratio);
  if (node.bEl) node.bEl.style.flexGrow = String(1 - node.ratio);
  if (node.dividerEl) node.dividerEl.setAttribute('aria-valuenow', String(Math.round(node.ratio * 100)));
}

function makeDivider(node, box) {
  const d = document.createElement('div');
  d.className = 'divider';
  d.setAttribute('role', 'separator');
  d.setAttribute('aria-orientation', node.dir === 'row' ? 'vertical' : 'horizontal');
  d.setAttribute('aria-valuemin', '10');
  d.setAttribute('aria-valuemax', '90');
  d.setAttribute('aria-valuenow', String(Math.round(node.ratio * 100)));
  d.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    try { d.setPointerCapture(e.pointerId); } catch (err) { /* synthetic pointer */ }
    d.classList.add('dragging');
    const move = (ev) => {
      const r = box.getBoundingClientRect();
      setRatio(node, node.dir === 'row' ? (ev.clientX - r.left) / r.width : (ev.clientY - r.top) / r.height);
    };
    const up = () => {
      d.classList.remove('dragging');
      d.removeEventListener('pointermove', move);
      d.removeEventListener('pointerup', up);
      d.removeEventListener('pointercancel', up);
      focusWidgetSoon();
    };
    d.addEventListener('pointermove', move);
    d.addEventListener('pointerup', up);
    d.addEventListener('pointercancel', up);
  });
  d.addEventListener('dblclick', () => setRatio(node, 0.5));
  node.dividerEl = d;
  return d;
}

function layoutNode(node, grow) {
  if (node.type === 'pane') {
    node.pane.el.style.flex = `${grow} 1 0`;
    return node.pane.el;
  }
  const box = document.createElement('div');
  box.className = `split ${node.dir}`;
  box.style.flex = `${grow} 1 0`;
  const a = layoutNode(node.a, node.ratio);
  const b = layoutNode(node.b, 1 - node.ratio);
  node.aEl = a;
  node.bEl = b;
  box.append(a, makeDivider(node, box), b);
  return box;
}

function emptyState(tab) {
  const box = document.createElement('div');
  box.className = 'empty-state';
  const h = document.createElement('h2');
  const p = document.createElement('p');
  const actions = document.createElement('div');
  actions.className = 'empty-actions';
  const button = (text, tip, id, action, cls) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = `btn ${cls || ''}`.trim();
    const t = document.createElement('span');
    t.textContent = text;
    const k = document.createElement('kbd');
    k.dataset.cmdKeys = id;
    k.dataset.cmdWrap = '';
    k.textContent = shortcutOf(id);
    k.hidden = !k.textContent;
    b.append(t, k);
    decorate(b, id, tip);
    b.addEventListener('click', action);
    actions.append(b);
    return b;
  };
  if (tab) {
    h.textContent = 'No terminals in this session';
    p.textContent = 'Start a new one here, or close the session when you no longer need it.';
    button('New terminal', 'Start a terminal in this session', 'newTerminal', () => hooks.addTerminal(tab), 'primary');
    button('Close session', 'Close this session', 'closeTab', () => hooks.askCloseTab(tab));
  } else {
    h.textContent = 'No sessions open';
    p.textContent = 'Start a new session, or reopen a closed one from Recent.';
    button('New session', 'Start a new session', 'newTab', () => runCommand('newTab'), 'primary');
    button('Sandbox', 'Start a new sandbox session', 'newSandbox', () => runCommand('newSandbox'), 'sandbox');
  }
  box.append(h, p, actions);
  return box;
}

// Lays the shown session out afresh with the panes' own elements, so widgets keep their state;
// panes not started yet start a frame later.
export function render() {
  const ws = byId('workspace');
  if (!ws) return;
  const tab = activeTab();
  ws.replaceChildren();
  const panes = panesOf(tab);
  ws.classList.toggle('multi', panes.length > 1 && !(tab && tab.zoomed));
  if (!tab || !tab.root) {
    const empty = emptyState(tab);
    ws.append(empty);
    renderMeta();
    const first = empty.querySelector('button');
    if (first) first.focus();
    return;
  }
  if (tab.zoomed && !panes.includes(tab.zoomed)) zoomOn(tab, null);
  ws.append(tab.zoomed ? layoutNode({ type: 'pane', pane: tab.zoomed }, 1) : layoutNode(tab.root, 1));
  for (const pane of panes) {
    pane.badge.hidden = pane !== tab.zoomed;
    if (pane.el.isConnected && pane.started) openWidget(pane);
    refit(pane);
  }
  nextFrame().then(() => {
    if (activeTab() !== tab) return;
    for (const pane of panesOf(tab)) if (!pane.started && !pane.dead) start(pane);
  });
  renderMeta();
  focusWidgetSoon();
}
