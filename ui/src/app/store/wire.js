// The session store's side of the window model: saving and restoring the window's snapshot and
// its terminals' contents, plugged into the model's seams at boot.

import { sessions } from '../hooks.js';
import { startContents, wireContents } from './contents.js';
import { restore, restoreAnswers } from './restore.js';
import { askKeepCopy, scheduleSave, startSaving } from './snapshot.js';

export function wireSessionStore() {
  wireContents();
  Object.assign(sessions, { restore, restoreAnswers, scheduleSave });
}

// The window has booted: snapshots and contents are saved from now on.
export function sessionStoreBooted() {
  startSaving();
  startContents();
}

// The saved session failed to restore: the first save keeps the old file aside.
export const restoreFailed = askKeepCopy;
