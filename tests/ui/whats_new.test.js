// What's new after an update, in the whole window page: the core hands the log out once a run,
// so only a window that shows asks for it, as its boot passes the terms, and shows it as its
// first prompt is drawn; a window made ahead, hidden, asks only once it is taken.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { windowPage, parsed } = require('./window_page');

const LOG = {
  current: '0.1.6', offered: null, from: '0.1.5', available: [], past: [], source: 'releases', version: '0.1.6',
  installed: { version: '0.1.6', date: '2026-12-10', notes: 'Fixes.', available: true }, new: [],
};
const STATUS = {
  configured: true, current: '0.1.6', auto: true, checked_at: null, state: 'idle',
  available: null, error: null, progress: null, blocked: null, packaged: false,
};

function page(init) {
  return windowPage({
    init,
    handlers: {
      update_whats_new: () => LOG, update_status: () => STATUS, update_log: () => LOG,
      session_restore: () => null, pty_attachable: () => [], quit_app: () => null,
    },
    // The updates script as a late script that has already run; the terms are accepted.
    after: [(w) => { w.OTTerms.accepted = Promise.resolve(true); }, 'options.js', 'updates.js'],
  });
}
const dialog = (p) => p.document.getElementById('upd-log-dialog');
const shown = (n) => !!n && !n.hidden && !n.closest('[hidden]');

test('a window asks for What\'s new as it boots and shows it as its first prompt is drawn', async () => {
  const p = page();
  await p.clock.tick(300);
  assert.equal(p.invoked('update_whats_new').length, 1);
  assert.ok(!shown(dialog(p)), 'not before the window shows');
  p.channels[0].onmessage(new p.window.Uint8Array([36, 32]), () => {});
  await parsed(p, p.terms[0]);
  assert.equal(p.invoked('update_whats_new').length, 1);
  assert.ok(shown(dialog(p)), 'the dialog shows');
  assert.equal(p.document.getElementById('upd-log-title').textContent, "What's new in Ombrel Terminal 0.1.6");
  // It came by itself: the terminal keeps the keyboard until the person reaches into it.
  assert.equal(p.document.activeElement, p.terms[0].textarea, 'What\'s new took the keyboard from the terminal');
  await p.clock.tick(30000);
  assert.equal(p.invoked('update_whats_new').length, 1, 'asked once');
  p.close();
});

test('a window made ahead asks for What\'s new only once it is taken', async () => {
  const p = page((window) => { window.__OT_SPARE__ = true; });
  await p.clock.tick(30000);
  assert.equal(p.invoked('update_whats_new').length, 0, 'never while hidden');
  assert.ok(!shown(dialog(p)));
  p.window.__OT_SPARE__ = false;
  p.window.__otSpareTaken();
  await p.clock.tick(300);
  assert.equal(p.invoked('update_whats_new').length, 1);
  assert.ok(shown(dialog(p)), 'the dialog shows in the window taken');
  p.close();
});
