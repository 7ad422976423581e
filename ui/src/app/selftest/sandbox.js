// Self-test step of a light sandbox session: its shell starts walled through the core, knows it
// is in a sandbox, and can't see the application's data folder.

import { closeTab, newTab } from '../sessions.js';
import { checklist, shellUp, shows, typeInto, waitFor } from './support.js';

export async function smokeSandbox(details) {
  const { expect, done } = checklist(details, 'sandboxFailed');
  const tab = newTab(null, { kind: 'light', id: 'smoke-sandbox' }, 'Walled');
  const pane = tab.focus;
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
