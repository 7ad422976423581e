// The window model's two seams: `hooks`, where the views reach the actions above them and later
// parts of the page plug into the model, and `sessions`, what boot, the chrome and the options ask
// of it. Both sit low and are filled at boot: a module that must make something above it happen
// calls it through here, never by importing upward. A part sets its entries from its own module
// (Object.assign(hooks, {...})) rather than reaching into the model.

import { allPanes } from './model.js';

export const hooks = {
  // What the views (pane heads, the sidebar, the workspace, a pane whose shell ended) ask of the
  // actions; wire.js plugs them in at boot.
  focusPane: () => {},              // (pane, take): the pane becomes its session's focus
  closePane: () => {},              // (pane, exited): the pane ends, nothing asked
  askClosePane: () => {},           // closing a pane by hand, asking first while programs run
  askCloseTab: () => {},
  split: () => {},                  // (pane, dir)
  addTerminal: () => {},            // (tab)
  selectTab: () => {},
  rename: () => {},                 // (pane, where): renaming a terminal in its head or its row
  renameSession: () => {},          // (tab)
  reorderStart: () => {},           // (tab, row, pointerdown): dragging a session's row

  // What later parts of the page plug in: docking, themes, Recent, saved contents and
  // the VM questions. Until they do, each does the least that keeps the window sound.
  dockStart: () => {},
  themes: null,
  closePickerFor: () => {},
  closePicker: () => {},            // closes the theme picker, whichever terminal it is for
  themeFont: () => {},              // applies a theme's own terminal font to a pane
  themeOverrideChanged: () => {},   // the picker's switch and note follow the override
  previewedTheme: () => null,       // the global theme the open picker previews, if any
  rebuildPicker: () => {},          // the open picker's rows after the theme table changed
  restoreContents: async () => {},
  forgetContents: () => {},
  saveClosing: () => {},
  recordRecent: () => {},
  sessionSaved: () => {},           // the core holds the window's new snapshot
  terminalClosed: () => {},
  vmEndTerminal: () => {},
  vmSessionClosed: () => {},
  askVmFate: async () => true,
  sandboxSummary: () => 'SANDBOX',
  paintBadge: () => {},             // a pane head's sandbox badge follows its session's spec
  paintStatus: null,                // the status bar's sandbox place, when the sandbox part is in
};

// What boot, the chrome and the options need of the window model. wire.js fills newTab and
// requestCloseWindow, the session store (store/) restore, scheduleSave and keepContents.
export const sessions = {
  restore: async () => false,        // rebuilds the saved sessions; true when any came back
  restoreAnswers: () => null,        // what restore rebuilds from, asked for ahead
  newTab: () => {},                  // a new session with one terminal
  scheduleSave: () => {},            // sends the window's snapshot once it changed
  refreshRecent: () => {},           // reloads the sidebar's Recent list
  requestCloseWindow: () => {},      // asks first while programs run
  applyScrollback: (lines) => { for (const pane of allPanes()) pane.term.options.scrollback = lines; },
  keepContents: () => {},            // saved-contents bookkeeping follows restore_contents
};
