// A pane's elements: its head (program, folder, zoom badge, theme swatch, split and close
// buttons) above the widget's host, and the clicks and the context menu on them.

import { invoke, svgIcon } from './env.js';
import { hooks } from './hooks.js';
import { isVm, isWalled, panesOf } from './model.js';
import { decorate, runCommand } from './registry.js';
import { catchPastes } from './clipboard.js';

function paneButton(cls, text, id, icon, action) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = `pane-btn ${cls}`;
  b.append(svgIcon(icon));
  decorate(b, id, text);
  b.addEventListener('click', (e) => { e.stopPropagation(); action(); });
  return b;
}

export function buildPaneDom(pane) {
  const el = document.createElement('div');
  el.className = 'pane';
  if (isWalled(pane.tab)) el.classList.add('sandboxed');
  const head = document.createElement('div');
  head.className = 'pane-head';
  const dot = document.createElement('span');
  dot.className = 'pane-dot';
  dot.setAttribute('aria-hidden', 'true');
  const name = document.createElement('span');
  name.className = 'pane-name';
  name.title = 'Click to rename this terminal';
  name.addEventListener('click', () => { hooks.focusPane(pane, false); hooks.rename(pane); });
  const cwd = document.createElement('span');
  cwd.className = 'pane-cwd';
  const badge = document.createElement('span');
  badge.className = 'pane-badge';
  badge.textContent = 'ZOOM';
  badge.hidden = true;
  const spacer = document.createElement('span');
  spacer.className = 'pane-spacer';
  head.append(dot, name, cwd, badge);
  let sbBadge = null;
  if (isWalled(pane.tab) && typeof hooks.sandboxBadge === 'function') {
    sbBadge = hooks.sandboxBadge(pane.tab);
    head.append(sbBadge);
  } else if (isWalled(pane.tab)) {
    const sb = document.createElement('span');
    sb.className = 'pane-sandbox';
    sb.textContent = isVm(pane.tab) ? 'VM' : 'SANDBOX';
    head.append(sb);
  }
  const swatch = document.createElement('button');
  swatch.type = 'button';
  swatch.className = 'pane-swatch';
  swatch.hidden = !hooks.themes;
  decorate(swatch, 'terminalTheme', 'Theme for this terminal');
  swatch.addEventListener('click', (e) => {
    e.stopPropagation();
    hooks.focusPane(pane, false);
    runCommand('terminalTheme');
  });
  head.append(spacer, swatch,
    paneButton('split-row', 'Split right', 'split:row', 'M2.5 2.5h11v11h-11zM8 2.5v11', () => hooks.split(pane, 'row')),
    paneButton('split-col', 'Split down', 'split:col', 'M2.5 2.5h11v11h-11zM2.5 8h11', () => hooks.split(pane, 'col')),
    paneButton('close', 'Close pane', 'closePane', 'M4.5 4.5l7 7M11.5 4.5l-7 7', () => hooks.askClosePane(pane)));
  head.addEventListener('pointerdown', (e) => hooks.dockStart(pane, e));
  const host = document.createElement('div');
  host.className = 'pane-term';
  el.append(head, host);
  el.addEventListener('mousedown', () => hooks.focusPane(pane, false), true);
  el.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    hooks.focusPane(pane, true);
    const tab = pane.tab;
    invoke('pane_menu', {
      selection: !!(pane.term && pane.term.hasSelection()),
      multi: panesOf(tab).length > 1,
      zoomed: !!tab.zoomed,
    }).catch(() => {});
  });
  Object.assign(pane, { el, host, procEl: name, cwdEl: cwd, badge, swatchBtn: swatch, sbBadge });
  catchPastes(pane);
}
