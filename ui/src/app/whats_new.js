// What's new after an update. The core hands the update log out once a run, so only a window on
// the screen asks (a window made ahead, hidden, asks once it is taken, when the answer has long
// been given), as soon as it shows rather than once the late scripts have loaded; the updates
// script, loaded for it at once, shows the log.
import { invoke } from './env.js';
import { loadLate } from './late.js';

export async function showWhatsNew(shown) {
  await shown;
  let log = null;
  try {
    log = await invoke('update_whats_new');
  } catch (e) {
    return;
  }
  if (!log) return;
  if (!window.OTUpdates) await loadLate();
  const updates = window.OTUpdates;
  if (updates && typeof updates.whatsNew === 'function') updates.whatsNew(log);
}
