// Update and restart, shared by the Options section and the prompt: say at once when this copy
// can't be updated from here, download unless ready, ask before ending running programs, then
// install and restart.
import { confirm, invoke, runningSentence } from './env.js';

export const DEFAULT_CANCEL_NOTE = 'Downloaded. It installs when you click Restart to update.';

export async function updateAndRestart(status, setNote, cancelNote = DEFAULT_CANCEL_NOTE) {
  // A copy the system's package manager updates, or one run from a disk image: nothing to
  // download, since it couldn't be installed.
  if (status && status.blocked) return { ...status, state: 'error', error: status.blocked };
  let current = status;
  if (!current || current.state !== 'ready') {
    current = await invoke('update_download');
    if (!current || current.state !== 'ready') return current;
  }
  let names = [];
  try {
    const busy = await invoke('pty_busy_all');
    names = Array.isArray(busy) ? busy : [];
  } catch {
    names = [];
  }
  if (names.length) {
    const them = names.length > 1 ? 'them' : 'it';
    const ok = await confirm({
      title: 'Update and restart?',
      items: names,
      ok: 'Update and Restart',
      body: `${runningSentence(names)} Restarting will end ${them}. Your windows and sessions come back after the update.`,
    });
    if (!ok) {
      setNote(cancelNote);
      return current;
    }
  }
  setNote('Installing… Ombrel restarts in a moment.');
  try {
    const restart = await invoke('update_restart');
    return { ...current, restart };
  } catch (e) {
    setNote('');
    return { ...current, state: 'error', error: String(e && e.message ? e.message : e) };
  }
}
