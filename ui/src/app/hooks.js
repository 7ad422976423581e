// The window model's two seams: `hooks`, where later parts of the page plug into the model, and
// `sessions`, what boot, the chrome and the options ask of it. A later part sets its entries from
// its own module (Object.assign(hooks, {...})) rather than reaching into the model.

import { allPanes } from './model.js';
import { requestCloseWindow } from './busy.js';
import { newTabFromActive } from './sessions.js';

// What later parts of the page plug in: docking, renames, themes, Recent, saved contents and
// the VM questions. Until they do, each does the least that keeps the window sound.
export const hooks = {
  rename: () => {},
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

// What boot, the chrome and the options need of the window model. The session store (store/)
// fills restore, scheduleSave and keepContents at boot.
export const sessions = {
  restore: async () => false,        // rebuilds the saved sessions; true when any came back
  newTab: () => newTabFromActive(),  // a new session with one terminal
  scheduleSave: () => {},            // sends the window's snapshot once it changed
  refreshRecent: () => {},           // reloads the sidebar's Recent list
  requestCloseWindow: () => requestCloseWindow(),
  applyScrollback: (lines) => { for (const pane of allPanes()) pane.term.options.scrollback = lines; },
  keepContents: () => {},            // saved-contents bookkeeping follows restore_contents
};
