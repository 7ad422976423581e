// What's new after an update. The core hands the update log out once a run, so only a window that
// shows asks (a window made ahead, hidden, asks once it is taken, when the answer has long been
// given). It asks as its boot passes the terms, and with a log to show it loads the updates
// script at once, so the dialog is there as the window shows (`shown` settles) rather than once
// the late scripts would have come.
import { invoke } from './env.js';
import { loadLate } from './late.js';

export async function showWhatsNew(shown) {
  let log = null;
  try {
    log = await invoke('update_whats_new');
  } catch (e) {
    return;
  }
  if (!log) return;
  await Promise.all([shown, window.OTUpdates ? null : loadLate()]);
  const updates = window.OTUpdates;
  if (updates && typeof updates.whatsNew === 'function') updates.whatsNew(log);
}
