// Self-test step of the Key Bindings panel (keybindings.js) in the real window against the real
// store: opened by its command, a recorded binding read back through keys_get, a conflict
// answered, one and all reset, import and export through the file-dialog seam, a copy through
// the private clipboard, and a hot key's test-run status. Given up after 90 s.

import { byId, invoke, sleep } from '../env.js';
import { registry } from '../registry.js';
import { checklist, waitFor } from './support.js';

const kGiveUpMs = 90000;
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

async function until(test, ms = 8000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) return false;
    await sleep(60);
  }
}

const overrides = async () => (await invoke('keys_get')).overrides;

// Keys typed where the panel has the keyboard, as the window's own keydowns.
function press(target, code, key, mods = {}) {
  const e = new KeyboardEvent('keydown', { code, key, bubbles: true, cancelable: true, ...mods });
  (target || document.activeElement || document.body).dispatchEvent(e);
  (target || document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keyup', { code, key, bubbles: true, cancelable: true, ...mods }));
}

// Answers the confirmation dialog that an action opens.
async function answer(yes) {
  const shown = await waitFor(() => !byId('confirm').hidden && byId('confirm-ok'), 3000);
  if (!shown) return false;
  byId(yes ? 'confirm-ok' : 'confirm-cancel').click();
  return true;
}

const rowOf = (id) => [...document.querySelectorAll('#keys-overlay .keys-row')]
  .find((r) => r.dataset.id === id && !r.closest('[hidden]'));
const menuItem = (text) => [...document.querySelectorAll('#keys-menu .keys-menu-item')].find((b) => b.textContent.includes(text));

async function steps(expect) {
  const keys = window.OTKeys;
  const C = registry();
  if (!keys || !C) return expect('loaded', false);
  await C.resetAll();
  C.run('keybindings');
  expect('open', await waitFor(() => keys.isOpen() && !byId('keys-overlay').hidden, 3000));
  expect('search-focus', document.activeElement === byId('keys-search'));

  // Enter on Find's row records in place of its first key (Ctrl+Shift+F here); Super+J is read
  // back from the store.
  keys.select('Text');
  await sleep(50);
  rowOf('find').focus();
  press(null, 'Enter', 'Enter');
  expect('bar', await waitFor(() => document.querySelector('#keys-overlay .keys-bar'), 2000));
  press(document.body, 'KeyJ', 'j', { metaKey: true });
  expect('recorded', await until(async () => same((await overrides()).bindings.find, ['Cmd+J', 'Cmd+F'])));

  // Ctrl+Shift+D belongs to Split Right: asked, replaced, taken from it.
  const proposed = keys.propose('find', 'Ctrl+Shift+D');
  expect('conflict-asked', await answer(true));
  expect('conflict-saved', (await proposed) === true);
  const taken = await overrides();
  expect('conflict-result', same(taken.bindings.find, ['Cmd+J', 'Cmd+F', 'Ctrl+Shift+D']) &&
    same(taken.bindings['split:row'], ['Cmd+D']));

  // ↺ on Split Right gives Ctrl+Shift+D back after a question.
  keys.select('Terminals');
  await sleep(50);
  const reset = rowOf('split:row') && rowOf('split:row').querySelector('.keys-reset');
  expect('reset-button', !!reset);
  if (reset) reset.click();
  expect('reset-asked', await answer(true));
  expect('reset-one', await until(async () => {
    const o = await overrides();
    return !('split:row' in o.bindings) && same(o.bindings.find, ['Cmd+J', 'Cmd+F']);
  }));

  // Export writes the dialog's fixed choice; after Reset all, Import reads it back.
  const exported = C.exportText();
  menuItem('Export…').click();
  expect('exported', await waitFor(() => /^Saved to .+\.$/.test((byId('toast') || {}).textContent || ''), 5000));
  menuItem('Reset all…').click();
  expect('reset-all-asked', await answer(true));
  expect('reset-all', await until(async () => same(await overrides(), { bindings: {}, global: {} })));
  menuItem('Import…').click();
  expect('import-asked', await answer(true));
  expect('imported', await until(async () => same((await overrides()).bindings, { find: ['Cmd+J', 'Cmd+F'] })));

  // Copy as JSON through the private clipboard.
  menuItem('Copy as JSON').click();
  expect('copied', await until(async () => (await invoke('clipboard_read')) === exported));

  // A hot key in a test run is saved but not registered, and its chip says so.
  keys.select('Sessions');
  expect('hotkey-saved', await keys.propose('newTab', 'Ctrl+Alt+Cmd+T', { global: true }));
  const state = await invoke('keys_get');
  expect('hotkey-status', state.globalStatus['Ctrl+Alt+Cmd+T'] === 'not registered in test runs' && state.globalsEnabled === false);
  await sleep(50);
  const warn = rowOf('newTab') && rowOf('newTab').querySelector('.keys-warn');
  expect('hotkey-chip', !!warn && warn.title === 'not registered in test runs');

  await C.resetAll();
  press(byId('keys-search'), 'Escape', 'Escape');
  expect('closed', await waitFor(() => !keys.isOpen() && byId('keys-overlay').hidden, 2000));
  return true;
}

export async function smokeKeys(details) {
  const { expect, done } = checklist(details, 'keysFailed');
  let timer = null;
  const giveUp = new Promise((resolve) => { timer = setTimeout(() => resolve('hung'), kGiveUpMs); });
  try {
    const result = await Promise.race([steps(expect), giveUp]);
    if (result === 'hung') expect('hung', false);
  } catch (e) {
    expect(`error: ${e && e.message ? e.message : e}`, false);
  } finally {
    clearTimeout(timer);
    if (window.OTKeys && window.OTKeys.isOpen()) window.OTKeys.close();
  }
  return done();
}
