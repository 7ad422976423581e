// The panel's state while the page lives: the built dialog, the current category, the search,
// open groups, the one message, chord recording, the row being recorded and the focused row.

export const TAB_KEY = 'ot.keysTab';

export const state = {
  ui: null,            // the dialog's elements once built
  open: false,
  category: null,
  openGroups: new Set(),
  message: null,       // {id, text, error}
  chords: false,
  recordingId: null,   // the command whose row is being recorded
  bar: null,           // the recording or typing bar
  focusKey: null,      // the focused row's key: a command id, or "group:<key>"
  before: null,        // what had the focus before the panel opened
};

export const stored = {
  get() { try { return window.localStorage.getItem(TAB_KEY); } catch (e) { return null; } },
  set(v) { try { window.localStorage.setItem(TAB_KEY, v); } catch (e) { /* this run only */ } },
};
