// The window's own commands, handed to the command registry: what each id does when a key, a
// button, the wheel or a menu runs it, and the core's internal ones (quit, agents gone).

import { appWindow, byId } from './env.js';
import { toast } from './frame.js';
import { questionOpen } from './keyboard.js';
import { focusDir, setFocus, zoomPane } from './focus.js';
import { activeTab, focusedPane, panesOf } from './model.js';
import { registry } from './registry.js';
import { confirmQuit, requestClosePane, requestCloseTab, requestCloseWindow } from './busy.js';
import { cycleTab, gotoTab, newTabFromActive } from './sessions.js';
import { addTerminal, split } from './tiling.js';
import { textCommands } from './clipboard.js';
import { findCommands } from './find.js';
import { renameCommands } from './rename.js';
import { sidebarCommands } from './sidebar.js';
import { themeCommands } from './themes.js';
import { pickerCommands } from './theme-picker.js';
import { fontCommands } from './fonts.js';

function agentsKilled() {
  toast('All agents disconnected.');
  const chip = byId('status-agents');
  if (chip) chip.hidden = true;
}

const jumpPrompt = (direction) => {
  const pane = focusedPane();
  if (pane && window.OTPrompts) window.OTPrompts.jump(pane.term, direction);
};

// The page's own commands; the registry runs them for keys, buttons, the wheel and the menus.
export function registerCommands() {
  const reg = registry();
  if (!reg) return;
  const actions = {
    newTab: () => { newTabFromActive(); },
    newTerminal: () => { addTerminal(); },
    'split:row': () => { split(focusedPane(), 'row'); },
    'split:col': () => { split(focusedPane(), 'col'); },
    closePane: () => {
      if (questionOpen()) return;
      const help = byId('help');
      if (help && !help.hidden) { help.hidden = true; return; }
      const pane = focusedPane();
      if (pane) requestClosePane(pane);
    },
    closeTab: () => { if (activeTab()) requestCloseTab(activeTab()); },
    closeWindow: () => { requestCloseWindow(); },
    'cycleTab:-1': () => cycleTab(-1),
    'cycleTab:1': () => cycleTab(1),
    zoomPane: () => zoomPane(),
    minimize: () => appWindow.minimize(),
    zoomWindow: () => appWindow.toggleMaximize(),
    prevPrompt: () => jumpPrompt(-1),
    nextPrompt: () => jumpPrompt(1),
    options: () => {
      const panel = window.OTOptions;
      if (!panel) return;
      if (panel.isOpen()) panel.close(); else panel.open();
    },
  };
  Object.assign(actions, sidebarCommands(), renameCommands(), textCommands(), findCommands(),
    themeCommands(), pickerCommands(), fontCommands());
  for (let i = 0; i < 9; i++) actions[`gotoTab:${i}`] = () => gotoTab(i);
  for (const dir of ['left', 'right', 'up', 'down']) actions[`focusDir:${dir}`] = () => focusDir(dir);
  if (typeof reg.implement === 'function') reg.implement(actions);
  if (typeof reg.internal === 'function') reg.internal({ confirmQuit, agentsKilled });
  // A bound mouse button acts on the terminal under the pointer.
  if (typeof reg.beforeMouse === 'function') {
    reg.beforeMouse((e) => {
      const el = e && e.target && e.target.closest ? e.target.closest('.pane') : null;
      const pane = el && activeTab() ? panesOf(activeTab()).find((p) => p.el === el) : null;
      if (pane) setFocus(pane, true);
    });
  }
}
