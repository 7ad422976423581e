// What the window says about its terminals: pane heads, the status bar, the window title, the
// shell chip and the session list, and the programs and folders they show, asked of the core.

import { byId, moreContrast, reduceMotion } from './env.js';
import { hooks, sessions } from './hooks.js';
import { activeTab, focusedPane, isWalled, panesOf, tabs } from './model.js';
import { homeShort, label, lastFolder, proc, sessionName, tabTitle } from './names.js';
import { ptyInfo } from './busy.js';
import { renderTabs } from './sidebar.js';

// A terminal's own title (the escape sequences that set it) enters the page here.
export function takeTitle(pane, title) {
  pane.title = title ? cutTitle(String(title)) : null;
  renderMeta();
}

// A program (or a remote host) may send a title of megabytes; every label, tooltip and log name
// is redrawn from it every refresh, so only its start is kept, never half a character.
const kTitleLimit = 256;
export function cutTitle(text) {
  if (text.length <= kTitleLimit) return text;
  const end = /[\uD800-\uDBFF]/.test(text[kTitleLimit - 1]) ? kTitleLimit - 1 : kTitleLimit;
  return text.slice(0, end);
}

// Every text that follows the panes: their heads and widget labels, the status bar, the title,
// the shell chip and the session list.
export function renderMeta() {
  const blink = !reduceMotion();
  const contrast = moreContrast() ? 7 : 4.5;
  let shells = 0;
  for (const tab of tabs()) {
    const panes = panesOf(tab);
    shells += panes.length;
    panes.forEach((pane) => {
      pane.procEl.textContent = label(pane);
      const folder = homeShort(pane.info.cwd);
      // Shown right to left so a long folder keeps its end; the marks keep the path itself
      // in reading order.
      pane.cwdEl.textContent = folder ? `\u200e${folder}\u200e` : '';
      pane.cwdEl.title = folder;
      pane.el.classList.toggle('focused', tab.focus === pane);
      const where = tab.name || lastFolder(pane.info.cwd) || sessionName(tab);
      const name = `${label(pane)} in ${where}${isWalled(tab) ? ' (sandbox)' : ''}`;
      if (pane.term.textarea) pane.term.textarea.setAttribute('aria-label', name);
      if (pane.term.options.cursorBlink !== blink) pane.term.options.cursorBlink = blink;
      if (pane.term.options.minimumContrastRatio !== contrast) pane.term.options.minimumContrastRatio = contrast;
    });
  }
  const tab = activeTab();
  const pane = focusedPane();
  const cwd = byId('status-cwd');
  if (cwd) cwd.textContent = pane ? homeShort(pane.info.cwd) : '';
  const sandbox = byId('status-sandbox');
  if (sandbox) {
    sandbox.hidden = !isWalled(tab);
    sandbox.textContent = isWalled(tab) ? hooks.sandboxSummary(tab) : '';
  }
  const centre = byId('title-center');
  if (centre) centre.textContent = tab ? tabTitle(tab) : '';
  const chip = byId('chip-shell-text');
  if (chip) chip.textContent = `${pane ? proc(pane) : 'zsh'} · ${shells} ${shells === 1 ? 'shell' : 'shells'}`;
  document.title = tab ? `${tabTitle(tab)} — Ombrel Terminal` : 'Ombrel Terminal';
  sessions.scheduleSave();
  refreshSidebar();
}

// The session list is the sidebar's; it rebuilds only when what it shows changed.
export function refreshSidebar() {
  renderTabs();
}

// The programs and folders of the shown session's panes and the other sessions' focused ones,
// asked of the core every 1.5 s while the window is visible.
let refreshing = false;
export async function refreshInfo() {
  if (refreshing || document.hidden) return;
  refreshing = true;
  try {
    const wanted = [];
    for (const tab of tabs()) {
      if (tab === activeTab()) wanted.push(...panesOf(tab));
      else if (tab.focus) wanted.push(tab.focus);
    }
    await Promise.all(wanted.filter((p) => p.ptyId !== null && !p.dead).map(async (pane) => {
      const info = await ptyInfo(pane.ptyId);
      if (!info || pane.dead) return;
      if (typeof info.process === 'string' && info.process) pane.info.process = info.process;
      if (typeof info.cwd === 'string' && info.cwd) pane.info.cwd = info.cwd;
      if (info.process === 'claude') pane.sawClaude = true;
    }));
    renderMeta();
  } finally {
    refreshing = false;
  }
}
