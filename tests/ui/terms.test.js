// The terms sheet's own logic: when it shows, what opens the gate, and the failures the
// windowed self-test cannot provoke (a refused or unrecorded agreement, no status at all).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('./page');

const PENDING = {
  accepted: false, version: '2026-12-04', accepted_version: null, at: null,
  terms_url: 'https://ombrelterminal.vantrel.com/terms.html',
  privacy_url: 'https://ombrelterminal.vantrel.com/privacy.html',
};
const ACCEPTED = { ...PENDING, accepted: true, accepted_version: '2026-12-04', at: 1765000000 };

function page(handlers) {
  return loadPage({ files: ['terms.js'], handlers: { terms_status: () => PENDING, ...handlers } });
}

// Starts the gate and lets the first answer arrive; resolves to whether the gate opened.
async function startGate(p) {
  let open = false;
  p.window.OTTerms.gate().then(() => { open = true; });
  await settle();
  return () => open;
}

test('accepted terms open the gate at load without a sheet', async () => {
  const p = page({ terms_status: () => ACCEPTED });
  const open = await startGate(p);
  const root = p.document.documentElement;
  assert.equal(open(), true);
  assert.equal(p.window.OTTerms.isAccepted(), true);
  assert.equal(root.classList.contains('terms-pending'), false);
  assert.equal(p.document.getElementById('terms-gate'), null);
  assert.deepEqual(p.windowOps, [], 'the window waits for its first prompt');
  p.close();
});

test('pending terms: the sheet holds the gate until Agree is recorded', async () => {
  const p = page({ terms_accept: () => ACCEPTED });
  const open = await startGate(p);
  const root = p.document.documentElement;
  const gate = p.document.getElementById('terms-gate');
  const frame = p.document.getElementById('frame');
  assert.equal(open(), false);
  assert.equal(gate.hidden, false);
  assert.equal(gate.parentElement, frame);
  assert.deepEqual([root.classList.contains('terms-open'), root.classList.contains('terms-pending')], [true, false]);
  assert.equal(p.document.activeElement.id, 'terms-agree');
  assert.deepEqual(p.windowOps, ['drawn'], 'the window shows the sheet');
  // Everything else in the frame is out of reach; what was inert already stays so afterwards.
  const siblings = [...frame.children].filter((n) => n !== gate);
  assert.ok(siblings.every((n) => n.hasAttribute('inert')));

  p.document.getElementById('terms-agree').click();
  await settle();
  assert.equal(p.invoked('terms_accept').length, 1);
  assert.equal(open(), true);
  assert.equal(gate.hidden, true);
  assert.equal(root.classList.contains('terms-open'), false);
  assert.equal(frame.querySelector('[inert]'), null);
  p.close();
});

// jsdom runs no default actions: a key the guard lets through is one left not prevented.
test('keys typed as the sheet appears, or held down since, never press its buttons', async () => {
  const p = page({ terms_accept: () => ACCEPTED });
  let shown = null;
  p.window.OTTerms.gate().then((v) => { shown = v; });
  await settle();
  const agree = p.document.getElementById('terms-agree');
  const press = (key, extra) => {
    const e = new p.window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...extra });
    agree.dispatchEvent(e);
    return e.defaultPrevented;
  };
  assert.equal(p.document.activeElement, agree);
  assert.deepEqual([press(' '), press('Enter')], [true, true], 'a key typed as the sheet appeared pressed Agree');
  await new Promise((resolve) => setTimeout(resolve, 1700));
  assert.equal(press('Enter', { repeat: true }), true, 'a Return held down since pressed Agree');
  // In the middle of a line typed for a shell, and after a pause.
  press('x');
  assert.equal(press(' '), true, 'a Space typed between words pressed Agree');
  assert.equal(press('Enter'), true, 'the Return ending a typed line pressed Agree');
  await new Promise((resolve) => setTimeout(resolve, 600));
  assert.equal(press('Enter'), false, 'a deliberate Return is stopped');
  const release = new p.window.KeyboardEvent('keyup', { key: 'Enter', bubbles: true, cancelable: true });
  agree.dispatchEvent(release);
  assert.equal(release.defaultPrevented, false, 'the release of a deliberate Return is stopped');
  assert.equal(press(' '), false, 'a deliberate Space is stopped');
  agree.click();
  await settle();
  assert.equal(shown, true, 'the gate says the sheet stood in the way');
  p.close();

  const known = page({ terms_status: () => ACCEPTED });
  let answer = null;
  known.window.OTTerms.gate().then((v) => { answer = v; });
  await settle();
  assert.equal(answer, false);
  known.close();
});

test('a refused or unrecorded agreement keeps the sheet and says why', async () => {
  const cases = [
    [() => Promise.reject('settings are read-only'), 'Couldn\'t record that: settings are read-only'],
    [() => Promise.reject(new Error('boom')), 'Couldn\'t record that: boom'],
    [() => ({ ...PENDING }), 'Couldn\'t record that: not recorded'],
    [() => null, 'Couldn\'t record that: not recorded'],
  ];
  for (const [reply, message] of cases) {
    const p = page({ terms_accept: reply });
    const open = await startGate(p);
    const agree = p.document.getElementById('terms-agree');
    agree.click();
    assert.equal(agree.disabled, true, 'both buttons wait for the answer');
    await settle();
    const msg = p.document.querySelector('.terms-msg');
    assert.equal(open(), false);
    assert.equal(msg.hidden, false);
    assert.equal(msg.textContent, message);
    assert.equal(agree.disabled, false);
    assert.equal(p.document.getElementById('terms-quit').disabled, false);
    assert.equal(p.document.activeElement, agree);
    p.close();
  }
});

test('no status at load counts as not accepted: the sheet shows', async () => {
  const p = page({ terms_status: () => Promise.reject('no bridge') });
  const open = await startGate(p);
  assert.equal(open(), false);
  assert.equal(p.document.getElementById('terms-gate').hidden, false);
  assert.equal(p.window.OTTerms.isAccepted(), false);
  p.close();
});

test('another window\'s agreement opens this one', async () => {
  const p = page({});
  const open = await startGate(p);
  await p.emit('terms-accepted', ACCEPTED);
  assert.equal(open(), true);
  assert.equal(p.document.getElementById('terms-gate').hidden, true);
  assert.equal(p.invoked('terms_accept').length, 0);
  // Arriving before the gate is asked, the event opens it at once.
  const q = page({});
  await q.emit('terms-accepted', ACCEPTED);
  const openToo = await startGate(q);
  assert.equal(openToo(), true);
  assert.equal(q.document.getElementById('terms-gate'), null);
  p.close();
  q.close();
});

test('links open in the browser through the core; Quit asks the core to end', async () => {
  const p = page({ open_url: () => null, terms_quit: () => ({ dry: false, would: 'exit' }) });
  await startGate(p);
  const links = [...p.document.querySelectorAll('.terms-links a')];
  assert.deepEqual(links.map((a) => a.textContent), ['Terms', 'Privacy']);
  for (const a of links) {
    const click = new p.window.MouseEvent('click', { bubbles: true, cancelable: true });
    a.dispatchEvent(click);
    assert.equal(click.defaultPrevented, true);
  }
  assert.deepEqual(p.invoked('open_url').map((c) => c.args.url), [PENDING.terms_url, PENDING.privacy_url]);
  p.document.getElementById('terms-quit').click();
  await settle();
  assert.deepEqual(p.invoked('terms_quit').map((c) => c.args), [{ dry: false }]);
  p.close();
});
