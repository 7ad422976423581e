// The main plan's permissions step: the panel never opened by itself, opens by its command on the
// run's fixture facts, shows this system's rows for them, lays out above everything, and closes
// on Escape with the focus back where it was.

import { byId, sleep } from '../env.js';
import { runCommand } from '../registry.js';
import { checklist, rect, waitFor } from './support.js';
import { isMac } from '../../shared/platform.js';

export async function smokePermissions(details) {
  const c = checklist(details, 'permissionsFailed');
  const perms = window.OTPermissions;
  if (!c.expect('published', perms && typeof perms.isOpen === 'function')) return c.done();
  c.expect('neverOpenedByItself', !perms.isOpen() && !byId('perms'));
  const before = document.activeElement;
  c.expect('command', runCommand('permissions') !== false);
  const list = await waitFor(() => {
    const l = byId('perms-list');
    return l && !l.classList.contains('checking') && l.querySelector('.perm-row') ? l : null;
  }, 10000);
  if (!c.expect('rowsDrawn', list)) return c.done();
  const rows = [...list.querySelectorAll('.perm-row')];
  const first = rows[0];
  // The fixture (OT_SMOKE_NET_FACTS) lists one device that answers, which only a Mac probes, and
  // no word on the sandbox tool, so it counts as installed; anything else says why.
  const expected = isMac()
    ? { id: 'local_network', text: 'Ombrel can reach devices on your network.', button: 'Open Settings' }
    : { id: 'sandbox', count: 1, text: 'bubblewrap is installed, so sandbox sessions can start.', button: null };
  if (expected.count) c.expect('rowCount', rows.length === expected.count);
  c.expect('firstRowOk', first.dataset.id === expected.id && first.classList.contains('ok'));
  const text = first.querySelector('.perm-text').textContent;
  if (!c.expect('text', text === expected.text)) details.permissionsRow = text;
  const button = first.querySelector('.perm-open');
  c.expect('button', expected.button ? button && button.textContent === expected.button : !button);
  const dialog = byId('perms').querySelector('[role="dialog"]');
  const box = rect(dialog);
  c.expect('laidOut', box.width > 300 && box.width <= 600 && box.height > 100);
  c.expect('focusOnDone', document.activeElement === byId('perms-done'));
  c.expect('aboveOptions', Number(getComputedStyle(byId('perms')).zIndex) > 10);
  await sleep(150);
  document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  c.expect('closed', !perms.isOpen() && byId('perms').hidden);
  c.expect('focusBack', document.activeElement === before);
  return c.done();
}
