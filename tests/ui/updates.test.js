// The updater's page side with options.js and updates.js in jsdom: notes stay text, paragraphs
// and lists; the chip and the prompt's rules across two windows; the update flow with Cancel;
// and the blocked and not-configured paints of Options › Updates.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('./page');

const STATUS = {
  configured: true, current: '0.1.5', auto: true, checked_at: null, state: 'idle',
  available: null, error: null, progress: null, blocked: null, packaged: false,
};
const OFFER = { version: '0.1.6', notes: 'Fixes.', date: '2026-12-10T09:00:00Z' };
const LOG = { current: '0.1.5', offered: null, from: null, available: [], installed: null, new: [], past: [], source: null };

// The frame's helpers the updater uses, recorded.
function frame(window, said) {
  window.OTAnnounce = (text, opts) => said.push({ text, assertive: !!(opts && opts.assertive) });
  window.OTToast = (text, opts) => said.push({ toast: text, error: !!(opts && opts.error) });
  window.OTRunning = (names) => (names.length === 1 ? `${names[0]} is still running.` : `${names.length} programs are still running.`);
}

function page(handlers, extra = {}) {
  const said = [];
  const p = loadPage({
    files: ['options.js', 'updates.js'],
    before: (w) => { frame(w, said); if (extra.before) extra.before(w); },
    handlers: { update_status: () => STATUS, options_get: () => ({}), update_log: () => LOG, ...handlers },
  });
  p.said = said;
  return p;
}

const $ = (p, id) => p.document.getElementById(id);
const visible = (n) => !!n && !n.hidden && !n.closest('[hidden]');

test('notes are text only: markup stays literal, blocks become paragraphs and lists', async () => {
  const notes = '<img src=x onerror="window.hit=1">\n\nOne line\n- first\n- second\nAfter list\n\n  \t\n- alone';
  const p = page({
    update_status: () => ({ ...STATUS, state: 'available', available: { ...OFFER, notes } }),
    update_log: () => { throw 'no log'; },
  });
  await settle();
  await p.window.OTOptions.open('updates');
  await settle();
  const box = $(p, 'upd-card').querySelector('.upd-notes');
  assert.equal(box.querySelector('img'), null);
  assert.equal(p.window.hit, undefined);
  const blocks = [...box.children].map((n) => [n.tagName, n.textContent]);
  assert.deepEqual(blocks, [
    ['P', '<img src=x onerror="window.hit=1">'],
    ['P', 'One line'],
    ['UL', 'firstsecond'],
    ['P', 'After list'],
    ['UL', 'alone'],
  ]);
  // The section's card falls back to the status's own notes, with the date cut to the day.
  assert.equal($(p, 'upd-card').querySelector('.upd-entry').dataset.version, '0.1.6');
  p.close();
});

test('an empty note reads "No notes for this version."', async () => {
  const p = page({ update_status: () => ({ ...STATUS, state: 'available', available: { ...OFFER, notes: ' \n ' } }) });
  await settle();
  await p.window.OTOptions.open('updates');
  await settle();
  assert.equal($(p, 'upd-card').querySelector('.upd-no-notes').textContent, 'No notes for this version.');
  p.close();
});

test('chip and prompt: automatic finds prompt, manual ones never; Later hides it in every window', async () => {
  const a = page({ update_prompt_later: () => null });
  const b = page({ update_prompt_later: () => null });
  await settle();
  // A manual check's event shows the chip, announced once, without a prompt.
  await a.emit('update-available', { ...OFFER, auto: false, prompt: false });
  assert.equal($(a, 'status-update').textContent, 'Update 0.1.6');
  assert.equal(visible($(a, 'status-update')), true);
  assert.equal($(a, 'upd-prompt'), null);
  assert.equal(a.said.filter((s) => /is ready to install/.test(s.text || '')).length, 1);
  await a.emit('update-available', { ...OFFER, auto: false, prompt: false });
  assert.equal(a.said.filter((s) => /is ready to install/.test(s.text || '')).length, 1);

  // An automatic one prompts; while Options is open the card waits and retries.
  await b.window.OTOptions.open('updates');
  await settle();
  await b.emit('update-available', { ...OFFER, auto: true, prompt: true });
  assert.equal(visible($(b, 'status-update')), true);
  assert.ok(!visible($(b, 'upd-prompt')));
  assert.equal(b.said.filter((s) => /is ready to install/.test(s.text || '')).length, 0);
  b.window.OTOptions.close();
  await b.clock.tick(1500);
  assert.equal(visible($(b, 'upd-prompt')), true);
  assert.equal($(b, 'upd-prompt-version').textContent, 'Version 0.1.6');
  assert.notEqual(b.document.activeElement, $(b, 'upd-prompt-now'));  // never takes focus
  assert.ok(b.said.some((s) => /has an update, version 0\.1\.6\./.test(s.text || '')));

  await a.emit('update-available', { ...OFFER, auto: true, prompt: true });
  assert.equal(visible($(a, 'upd-prompt')), true);
  // Esc in the card is Later: it never reaches the terminal, and every window hears it.
  $(a, 'upd-prompt-now').focus();
  const esc = a.key($(a, 'upd-prompt'), 'Escape');
  assert.equal(esc.defaultPrevented, true);
  await settle();
  assert.ok(!visible($(a, 'upd-prompt')));
  assert.deepEqual(a.invoked('update_prompt_later').map((c) => c.args), [{ version: '0.1.6' }]);
  assert.equal(a.document.activeElement, $(a, 'status-update'));
  await b.emit('update-prompt-later', { version: '0.1.6' });
  assert.ok(!visible($(b, 'upd-prompt')));
  assert.equal(visible($(b, 'status-update')), true);  // the chip stays
  a.close();
  b.close();
});

test('Update and restart with a busy terminal downloads, asks, and Cancel keeps the download', async () => {
  let status = { ...STATUS, state: 'available', available: OFFER };
  let asked = null;
  const p = page({
    update_status: () => status,
    update_download: () => (status = { ...status, state: 'ready' }),
    pty_busy_all: () => ['sleep'],
    update_restart: () => ({ restarting: true }),
  }, { before: (w) => { w.OTConfirm = (q) => { asked = q; return Promise.resolve(false); }; } });
  await settle();
  await p.window.OTOptions.open('updates');
  await settle();
  assert.equal($(p, 'upd-go').textContent, 'Update and restart');
  $(p, 'upd-go').click();
  await settle();
  assert.equal(p.invoked('update_download').length, 1);
  assert.deepEqual({ ...asked }, {
    title: 'Update and restart?', items: ['sleep'], ok: 'Update and Restart',
    body: 'sleep is still running. Restarting will end it. Your windows and sessions come back after the update.',
  });
  assert.equal(p.invoked('update_restart').length, 0);
  assert.equal($(p, 'upd-go').textContent, 'Restart to update');
  assert.match($(p, 'upd-card').textContent, /Downloaded\. It installs when you click Restart to update\./);
  p.close();
});

test('a blocked build shows the card with its button off and the reason as the warning', async () => {
  const blocked = "Ombrel Terminal can't update itself here: its folder is on a read-only file system. Install the Debian package, or move the folder somewhere you can write, to get updates.";
  const p = page({ update_status: () => ({ ...STATUS, state: 'available', available: OFFER, blocked }) });
  await settle();
  await p.window.OTOptions.open('updates');
  await settle();
  assert.equal(visible($(p, 'upd-card')), true);
  assert.equal($(p, 'upd-go').disabled, true);
  assert.equal($(p, 'upd-warn').textContent, blocked);
  assert.equal(visible($(p, 'upd-warn')), true);
  p.close();
});

test('a copy the package manager updates says so, with or without a feed', async () => {
  const reason = "Your system's package manager updates this copy of Ombrel Terminal: get the new version with the system's updates (for example sudo apt update && sudo apt upgrade).";
  let status = { ...STATUS, configured: false, packaged: true };
  const p = page({ update_status: () => status });
  await settle();
  await p.window.OTOptions.open('updates');
  await settle();
  assert.equal($(p, 'upd-line').textContent,
    "Ombrel Terminal 0.1.5. Your system's package manager updates this copy, with the system's other updates.");
  for (const id of ['upd-check', 'upd-card', 'upd-warn']) assert.ok(!visible($(p, id)), id);
  p.close();

  // With a feed the check still tells of the newer version; installing is left to the system.
  status = { ...STATUS, state: 'available', packaged: true, blocked: reason,
    available: { version: '0.1.6', notes: 'Six', date: null } };
  const q = page({ update_status: () => status });
  await settle();
  await q.window.OTOptions.open('updates');
  await settle();
  assert.equal($(q, 'upd-warn').textContent, reason);
  assert.equal(visible($(q, 'upd-card')), true);
  assert.equal($(q, 'upd-go').disabled, true);
  q.close();
});

test('Update now on a copy the package manager updates says so before downloading anything', async () => {
  const reason = "Your system's package manager updates this copy of Ombrel Terminal: get the new version with the system's updates (for example sudo apt update && sudo apt upgrade).";
  const p = page({
    update_status: () => ({ ...STATUS, state: 'available', available: OFFER, packaged: true, blocked: reason }),
    update_download: () => ({ ...STATUS, state: 'ready', available: OFFER, blocked: reason }),
  });
  await settle();
  await p.emit('update-available', { ...OFFER, auto: true, prompt: true });
  $(p, 'upd-prompt-now').click();
  await settle();
  assert.equal(p.invoked('update_download').length, 0);
  assert.equal(p.invoked('update_restart').length, 0);
  const status = $(p, 'upd-prompt').querySelector('.upd-prompt-status');
  assert.equal(status.textContent, reason);
  assert.equal(status.classList.contains('error'), true);
  assert.ok(p.said.some((s) => s.text === reason && s.assertive));
  // Its buttons come back: Later still puts the prompt away.
  assert.equal($(p, 'upd-prompt-later').disabled, false);
  p.close();
});

test('a build without a feed says so and offers only What\'s new and Version history', async () => {
  const p = page({ update_status: () => ({ ...STATUS, configured: false }) });
  await settle();
  await p.window.OTOptions.open('updates');
  await settle();
  assert.equal($(p, 'upd-line').textContent,
    "Ombrel Terminal 0.1.5. This build doesn't update itself: it was built from source. Update it with git pull and scripts/build-app.sh.");
  for (const id of ['upd-auto', 'upd-check', 'upd-card', 'upd-warn']) assert.ok(!visible($(p, id)), id);
  assert.equal(visible($(p, 'upd-whatsnew')), true);
  assert.equal(visible($(p, 'upd-history')), true);
  p.close();
});

test('What\'s new shows the whole log in its dialog, and a failure is an error toast', async () => {
  const log = { ...LOG, installed: { version: '0.1.5', date: '2026-12-01', notes: 'Five', available: true },
    past: [{ version: '0.1.4', date: '', notes: 'Four', available: true }] };
  const p = page({ update_log: () => log });
  await settle();
  await p.window.OTOptions.open('updates');
  await settle();
  $(p, 'upd-whatsnew').click();
  await settle();
  assert.equal(visible($(p, 'upd-log-dialog')), true);
  assert.equal($(p, 'upd-log-title').textContent, "What's new in Ombrel Terminal 0.1.5");
  const groups = [...$(p, 'upd-log-dialog').querySelectorAll('.upd-group-title')].map((n) => n.textContent);
  assert.deepEqual(groups, ['Installed', 'Past updates']);
  assert.equal(p.document.activeElement, $(p, 'upd-log-done'));
  p.key($(p, 'upd-log-done'), 'Escape');
  assert.ok(!visible($(p, 'upd-log-dialog')));
  p.close();

  const q = page({ update_log: () => { throw 'offline'; } });
  await settle();
  await q.window.OTOptions.open('updates');
  await settle();
  $(q, 'upd-whatsnew').click();
  await settle();
  assert.ok(q.said.some((s) => s.toast === "Couldn't show the update log: offline" && s.error));
  q.close();
});

test('the section paints progress from events, and the status line its last check', async () => {
  let status = { ...STATUS, state: 'available', available: OFFER, checked_at: 1000 - 7200 };
  const p = page({ update_status: () => status });
  await settle();
  await p.window.OTOptions.open('updates');
  await settle();
  // The test clock stands at 1000 s.
  assert.equal($(p, 'upd-line').textContent, 'Ombrel Terminal 0.1.5 · last checked 2 h ago');
  await p.emit('update-progress', { done: 420, total: 1000 });
  assert.equal($(p, 'upd-go').textContent, 'Downloading… 42%');
  assert.equal($(p, 'upd-go').disabled, true);
  assert.equal($(p, 'upd-check').disabled, true);
  await p.emit('update-progress', { done: 524288, total: null });
  assert.equal($(p, 'upd-go').textContent, 'Downloading… 0.5 MB');
  status = { ...status, state: 'current', available: null, checked_at: 1000 - 30 };
  await p.emit('update-available', { ...OFFER, auto: false, prompt: false });
  assert.equal($(p, 'upd-line').textContent, 'Ombrel Terminal 0.1.5 · up to date (last checked just now)');
  assert.ok(!visible($(p, 'upd-card')));
  p.close();
});

test('Check now while another check runs shows "checking…" until that check ends, then its outcome', async () => {
  let status = { ...STATUS, state: 'checking' };
  const p = page({ update_status: () => status, update_check: () => status });
  await settle();
  await p.window.OTOptions.open('updates');
  await settle();
  $(p, 'upd-check').click();
  await settle();
  assert.equal($(p, 'upd-line').textContent, 'Ombrel Terminal 0.1.5 · checking…');
  assert.equal($(p, 'upd-check').disabled, true);
  // The running check found nothing: no update-available, only its end.
  status = { ...STATUS, state: 'current', checked_at: 1000 - 30 };
  await p.emit('update-status', status);
  await settle();
  assert.equal($(p, 'upd-line').textContent, 'Ombrel Terminal 0.1.5 · up to date (last checked just now)');
  assert.equal($(p, 'upd-check').disabled, false);
  p.close();
});
