// The actions under the seams the views call up through: a pane head's buttons, the sidebar's
// rows, the workspace's empty state and a pane whose shell ended reach focus, sessions, the busy
// questions, tiling, renames and reordering here, plugged in first thing at boot.

import { requestClosePane, requestCloseTab, requestCloseWindow } from './busy.js';
import { setFocus } from './focus.js';
import { hooks, sessions } from './hooks.js';
import { renamePane, renameSession } from './rename.js';
import { startReorder } from './reorder.js';
import { closePane, newTabFromActive, selectTab } from './sessions.js';
import { addTerminal, split } from './tiling.js';

export function wireWindow() {
  Object.assign(hooks, {
    focusPane: setFocus,
    closePane,
    askClosePane: requestClosePane,
    askCloseTab: requestCloseTab,
    split,
    addTerminal,
    selectTab,
    rename: renamePane,
    renameSession,
    reorderStart: startReorder,
  });
  Object.assign(sessions, {
    newTab: () => newTabFromActive(),
    requestCloseWindow: () => requestCloseWindow(),
  });
}
