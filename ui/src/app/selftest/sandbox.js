// Self-test step of a light sandbox session made through the sandbox dialog: the dialog opens on
// its command, its submit starts a walled session that is marked as one, and its shell starts
// walled through the core, knows it is in a sandbox, and can't see the application's data folder.

import { byId } from '../env.js';
import { activeTab } from '../model.js';
import { registry } from '../registry.js';
import { closeTab } from '../sessions.js';
import { checklist, shellUp, shows, typeInto, waitFor } from './support.js';

export async function smokeSandbox(details) {
  const { expect, done } = checklist(details, 'sandboxFailed');
  const before = activeTab();
  registry().run('newSandbox');
  if (!expect('dialog', await waitFor(() => !byId('sandbox-dialog').hidden, 3000))) return done();
  expect('name-focus', document.activeElement === byId('sb-name'));
  byId('sb-name').value = 'Walled';
  byId('sb-submit').click();
  expect('dialog-closed', byId('sandbox-dialog').hidden);
  const tab = activeTab();
  if (!expect('session', tab !== before && tab && tab.sandbox && tab.sandbox.kind === 'light')) return done();
  expect('named', tab.name === 'Walled');
  const pane = tab.focus;
  expect('marked', pane.el.classList.contains('sandboxed') && !!pane.el.querySelector('.sandbox-badge')
    && !byId('status-sandbox').hidden);
  if (!expect('started', await shellUp(pane))) {
    closeTab(tab);
    return done();
  }
  await typeInto(pane, "printf 'SB_%s_%s\\n' \"$OMBREL_SANDBOX\" 42; "
    + "ls \"$OT_DATA_DIR\" >/dev/null 2>&1 || printf 'HIDDEN_%s\\n' 42\r");
  expect('walled', await waitFor(() => shows(pane, 'SB_light_42'), 30000));
  expect('data-hidden', await waitFor(() => shows(pane, 'HIDDEN_42'), 30000));
  closeTab(tab);
  return done();
}
