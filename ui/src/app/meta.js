// What the window says about its terminals: pane heads, the status bar, the window title, the
// shell chip and the session list, and the programs and folders they show, asked of the core.

import { byId, invoke, moreContrast, reduceMotion, shell } from './env.js';
import { hooks, sessions } from './hooks.js';
import { activeTab, focusedPane, isWalled, panesOf, tabs } from './model.js';
import { homeShort, label, lastFolder, proc, sessionName, setStartShell, shellName, tabTitle } from './names.js';
import { renderTabs } from './sidebar.js';

// What the core knows of a terminal (its program and folder), or null.
export const ptyInfo = (id) => invoke('pty_info', { id }).then(
  (info) => (info && typeof info === 'object' ? info : null), () => null);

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

// These run on every refresh: an unchanged text written again would still be laid out and
// drawn again, so only changes are written. True when the text changed.
function setText(el, text) {
  if (el.textContent === text) return false;
  el.textContent = text;
  return true;
}

// The shell chip's dot beats a few times when what it says changes (and when the window comes
// back to the front), then rests: a dot pulsing for ever would redraw the window for ever.
function beat() {
  const dot = document.querySelector('#chip-shell .pulse');
  if (!dot) return;
  dot.classList.remove('beat');
  void dot.offsetWidth;  // the removal takes effect, so the animation starts again
  dot.classList.add('beat');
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
      setText(pane.procEl, label(pane));
      const folder = homeShort(pane.info.cwd);
      // Shown right to left so a long folder keeps its end; the marks keep the path itself
      // in reading order.
      setText(pane.cwdEl, folder ? `\u200e${folder}\u200e` : '');
      if (pane.cwdEl.title !== folder) pane.cwdEl.title = folder;
      pane.el.classList.toggle('focused', tab.focus === pane);
      const where = tab.name || lastFolder(pane.info.cwd) || sessionName(tab);
      const name = `${label(pane)} in ${where}${isWalled(tab) ? ' (sandbox)' : ''}`;
      if (pane.term.textarea && pane.term.textarea.getAttribute('aria-label') !== name) {
        pane.term.textarea.setAttribute('aria-label', name);
      }
      if (pane.sbBadge) hooks.paintBadge(pane.sbBadge, tab);
      if (pane.term.options.cursorBlink !== blink) pane.term.options.cursorBlink = blink;
      if (pane.term.options.minimumContrastRatio !== contrast) pane.term.options.minimumContrastRatio = contrast;
    });
  }
  const tab = activeTab();
  const pane = focusedPane();
  const cwd = byId('status-cwd');
  if (cwd) setText(cwd, pane ? homeShort(pane.info.cwd) : '');
  const sandbox = byId('status-sandbox');
  if (sandbox && hooks.paintStatus) {
    hooks.paintStatus(sandbox, tab);
  } else if (sandbox) {
    sandbox.hidden = !isWalled(tab);
    setText(sandbox, isWalled(tab) ? hooks.sandboxSummary(tab) : '');
  }
  const centre = byId('title-center');
  if (centre) setText(centre, tab ? tabTitle(tab) : '');
  const chip = byId('chip-shell-text');
  if (chip && setText(chip, `${pane ? proc(pane) : shellName()} · ${shells} ${shells === 1 ? 'shell' : 'shells'}`)) {
    beat();
  }
  const title = tab ? `${tabTitle(tab)} — Ombrel Terminal` : 'Ombrel Terminal';
  if (document.title !== title) document.title = title;
  sessions.scheduleSave();
  refreshSidebar();
}

// New panes are labelled by the shell the core will start in them, asked of the core before the
// first pane exists and again whenever the `shell` option changes.
let followingShell = false;
export async function learnShell() {
  if (!followingShell) {
    followingShell = true;
    shell.event.listen('options-changed', (event) => {
      if (event && event.payload && event.payload.key === 'shell') learnShell();
    }).catch(() => {});
  }
  try {
    const answer = await invoke('shell_info');
    if (answer && typeof answer === 'object') setStartShell(answer.current, answer.integrated);
  } catch (e) { /* the usual shell's name stays */ }
}

// The session list is the sidebar's; it rebuilds only when what it shows changed.
export function refreshSidebar() {
  renderTabs();
}

// The programs and folders of the shown session's panes and the other sessions' focused ones,
// asked of the core every 1.5 s while the window is visible.
const kInfoKeys = ['process', 'cwd'];
let refreshing = false;
export async function refreshInfo() {
  if (refreshing || document.hidden) return;
  refreshing = true;
  try {
    const wanted = [];
    let changed = false;
    for (const tab of tabs()) {
      if (tab === activeTab()) wanted.push(...panesOf(tab));
      else if (tab.focus) wanted.push(tab.focus);
    }
    await Promise.all(wanted.filter((p) => p.ptyId !== null && !p.dead).map(async (pane) => {
      const info = await ptyInfo(pane.ptyId);
      if (!info || pane.dead) return;
      for (const key of kInfoKeys) {
        const value = info[key];
        if (typeof value !== 'string' || !value || pane.info[key] === value) continue;
        pane.info[key] = value;
        changed = true;
      }
      if (info.process === 'claude') pane.sawClaude = true;
    }));
    // Most refreshes learn nothing new, and everything else that changes what the window says
    // renders by itself: a refresh that did nothing but render again and restart the snapshot's
    // pass kept every window working every 1.5 s for nothing.
    if (changed) renderMeta();
  } finally {
    refreshing = false;
  }
}
