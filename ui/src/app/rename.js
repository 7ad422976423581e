// Renaming a session or a terminal in place: the name becomes a text field until Enter or leaving
// saves it (an empty text brings back the automatic name) or Esc puts it back as it was.

import { byId } from './env.js';
import { focusWidgetSoon } from './keyboard.js';
import { renderMeta } from './meta.js';
import { activeTab, allPanes, focusedPane, hasTab, namePane, nameTab } from './model.js';
import { label, tabTitle } from './names.js';
import { nameForLogs } from './pane.js';
import { selectTab } from './sessions.js';
import { forceSidebar, renderTabs, sidebarState, titleButtonOf, paneButtonOf } from './sidebar.js';

export const kNameLimit = 80;

// One field at a time: the element gives its place to a text field holding current; save gets
// the trimmed text, or null for an empty one. Either way the element comes back, the sidebar and
// titles are drawn again and the focused terminal takes the keyboard.
export function inlineRename(el, current, save, onEnd = () => {}) {
  if (sidebarState.renaming || !el || !el.isConnected) return false;
  sidebarState.renaming = true;
  const field = document.createElement('input');
  field.type = 'text';
  field.className = 'rename-field';
  field.setAttribute('aria-label', 'New name');
  field.maxLength = kNameLimit;
  field.value = String(current || '').slice(0, kNameLimit);
  field.spellcheck = false;
  const width = el.getBoundingClientRect().width || 0;
  field.style.width = `${Math.max(80, Math.round(width) + 24)}px`;
  let done = false;
  const finish = (keep) => {
    if (done) return;
    done = true;
    sidebarState.renaming = false;
    if (field.isConnected) field.replaceWith(el);
    onEnd();
    if (keep) {
      const text = field.value.slice(0, kNameLimit).trim();
      save(text || null);
      // Log names carry positions and names, so every terminal of the window is named again.
      nameForLogs(allPanes());
    }
    forceSidebar();
    renderTabs();
    renderMeta();
    focusWidgetSoon();
  };
  field.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') { e.preventDefault(); finish(true); } else if (e.key === 'Escape') { e.preventDefault(); finish(false); }
  });
  for (const type of ['keyup', 'keypress', 'pointerdown', 'mousedown', 'click', 'dblclick']) {
    field.addEventListener(type, (e) => e.stopPropagation());
  }
  field.addEventListener('blur', () => finish(true));
  el.replaceWith(field);
  field.focus();
  // A field that can't take the keyboard could never be left; it goes at once.
  if (document.activeElement !== field) {
    finish(false);
    return false;
  }
  field.select();
  return true;
}

// The session is shown first, then its title in the sidebar becomes the field.
export function renameSession(tab) {
  if (!tab || !hasTab(tab) || sidebarState.renaming) return false;
  if (activeTab() !== tab) selectTab(tab);
  // A hidden sidebar shows for the rename and hides again after it, as the person left it.
  const sidebar = byId('sidebar');
  const hidden = !!sidebar && sidebar.classList.contains('collapsed');
  if (hidden) sidebar.classList.remove('collapsed');
  forceSidebar();
  renderTabs();
  const opened = inlineRename(titleButtonOf(tab), tab.name || tabTitle(tab), (name) => nameTab(tab, name), () => {
    if (hidden) sidebar.classList.add('collapsed');
  });
  if (!opened && hidden) sidebar.classList.add('collapsed');
  return opened;
}

// A terminal is renamed where it was clicked: its row in the sidebar, else its head.
export function renamePane(pane, where) {
  if (!pane || pane.dead || sidebarState.renaming) return false;
  const el = where === 'sidebar' ? paneButtonOf(pane) : pane.procEl;
  return inlineRename(el, pane.name || label(pane), (name) => namePane(pane, name));
}

export const renameCommands = () => ({
  renameTab: () => { renameSession(activeTab()); },
  renameTerminal: () => { renamePane(focusedPane()); },
});
