// The Options panel's logic: where sections go, what opening shows, rendering and clean-up,
// search, keys, and the Sessions section's rules and stores. The real window's sizes, scrolling
// and store round trip are the windowed self-test's.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle } = require('./page');

function page({ options = {}, handlers = {}, storage } = {}) {
  const stored = { ...options };
  const p = loadPage({
    files: ['options.js'],
    storage,
    handlers: {
      options_get: () => ({ ...stored }),
      options_set: ({ key, value }) => { stored[key] = value; return { ...stored }; },
      ...handlers,
    },
    before(window) {
      window.announced = [];
      window.toasts = [];
      window.OTAnnounce = (text) => window.announced.push(text);
      window.OTToast = (text, opts) => window.toasts.push([text, !!(opts && opts.error)]);
    },
  });
  p.stored = stored;
  p.O = p.window.OTOptions;
  p.byId = (id) => p.document.getElementById(id);
  return p;
}

const section = (id, extra = {}) => ({ id, title: id[0].toUpperCase() + id.slice(1), render: (el) => { el.innerHTML = `<div class="opt-row"><label for="${id}-c">${id} choice</label><select id="${id}-c"></select></div>`; }, ...extra });

test('sections land in their tabs in home-table order; tabs without sections are not shown', async () => {
  const p = page();
  for (const id of ['vms', 'zzz', 'scrollback', 'audit', 'appearance', 'font', 'aaa']) p.O.addSection(section(id));
  p.O.addSection(section('mine', { tab: 'keys' }));
  p.O.addSection(section('other', { tab: 'nowhere' }));
  assert.deepEqual([...p.O.sectionIds()], ['appearance', 'font', 'sessions', 'scrollback', 'audit', 'vms', 'zzz', 'aaa', 'mine', 'other']);
  assert.deepEqual(['zzz', 'other', 'mine', 'sessions', 'vms'].map(p.O.tabOf), ['general', 'general', 'keys', 'terminals', 'sandboxes']);
  p.O.removeSection('mine');
  await p.O.open();
  const tabs = [...p.document.querySelectorAll('.opt-tab')].map((b) => b.id);
  assert.deepEqual(tabs, ['opt-tab-general', 'opt-tab-terminals', 'opt-tab-privacy', 'opt-tab-sandboxes']);
  const terminals = [...p.byId('opt-panel-terminals').children].map((s) => s.id);
  assert.deepEqual(terminals, ['opt-font', 'opt-sessions', 'opt-scrollback']);
  assert.deepEqual([...p.O.tabs().map((t) => t.title)], ['General', 'Terminals', 'Keys', 'Privacy & Audit', 'Sandboxes']);
  p.close();
});

test('with no sections at all the panel says there is nothing to set', async () => {
  const p = page();
  p.O.removeSection('sessions');
  await p.O.open();
  assert.equal(p.document.querySelector('.opt-empty').hidden, false);
  assert.equal(p.document.querySelectorAll('.opt-tab').length, 0);
  p.close();
});

test('open: a section\'s tab, a tab, or the remembered tab; the first tab when that has none', async () => {
  const p = page({ storage: { 'ot.optionsTab': 'privacy' } });
  p.O.addSection(section('appearance'));
  await p.O.open();
  assert.equal(p.O.tab(), 'general', 'the remembered tab has no sections');
  p.O.close();
  assert.equal(p.O.tab(), null);
  await p.O.open('sessions');
  assert.equal(p.O.tab(), 'terminals');
  assert.equal(p.document.activeElement.id, 'opt-recent-expire');
  await p.O.open('general');
  assert.equal(p.O.tab(), 'general');
  assert.equal(p.document.activeElement.id, 'opt-tab-general');
  assert.equal(p.window.localStorage.getItem('ot.optionsTab'), 'general');
  p.O.close();
  await p.O.open();
  assert.equal(p.O.tab(), 'general');
  p.close();
});

test('rendering: a failing section shows why, others render; clean-ups run on close and re-render', async () => {
  const p = page();
  const cleaned = [];
  p.O.addSection({ id: 'appearance', title: 'Appearance', render: () => { throw new Error('boom'); } });
  p.O.addSection({ id: 'ghostty', title: 'Ghostty', render: async (el) => { el.textContent = 'ok'; return () => cleaned.push('ghostty'); } });
  await p.O.open('ghostty');
  assert.equal(p.document.querySelector('#opt-appearance .opt-section-body').textContent, 'Couldn\'t load: boom');
  assert.equal(p.document.querySelector('#opt-ghostty .opt-section-body').textContent, 'ok');
  // A section added while open shows at once, in its place.
  p.O.addSection(section('updates'));
  await settle();
  assert.deepEqual(cleaned, ['ghostty']);
  assert.deepEqual([...p.byId('opt-panel-general').children].map((s) => s.id), ['opt-appearance', 'opt-ghostty', 'opt-updates']);
  p.O.close();
  assert.deepEqual(cleaned, ['ghostty', 'ghostty']);
  p.close();
});

test('a render that finishes after the panel closed is cleaned up at once', async () => {
  const p = page();
  let finish;
  const cleaned = [];
  p.O.addSection({ id: 'appearance', title: 'Appearance', render: () => new Promise((resolve) => { finish = resolve; }) });
  const opened = p.O.open();
  await settle();
  p.O.close();
  finish(() => cleaned.push('late'));
  await opened;
  assert.deepEqual(cleaned, ['late']);
  p.close();
});

test('search: hits by tab, dimming, what is searched and what is not', async () => {
  const p = page();
  p.O.addSection({
    id: 'audit', title: 'Audit log', render: (el) => {
      el.innerHTML = '<div class="opt-row"><label for="a1">Record file reads <span class="opt-hint">scrollback</span></label><select id="a1"><option>Scrollback</option></select></div>' +
        '<div class="opt-row" hidden><label>Scrollback hidden row</label></div>' +
        '<span data-opt-label="Scrollback by label">ignored words</span>' +
        `<div class="opt-row"><button class="btn">${'Scrollback long '.repeat(8)}</button></div>`;
    },
  });
  await p.O.open('sessions');
  const search = p.byId('opt-search');
  const run = (q) => { search.value = q; search.dispatchEvent(new p.window.Event('input')); };
  const results = () => [...p.byId('opt-results').querySelectorAll('.opt-hit-button')].map((b) => b.querySelector('.opt-hit-text').textContent);

  run('SCROLLBACK');
  assert.equal(p.byId('opt-results').hidden, false);
  assert.ok([...p.document.querySelectorAll('.opt-panel')].every((n) => n.hidden));
  assert.deepEqual([...p.byId('opt-results').querySelectorAll('.opt-results-tab')].map((h) => h.textContent), ['Terminals', 'Privacy & Audit']);
  const long = 'Scrollback long '.repeat(8).trim();
  assert.deepEqual(results(), ['Scrollback', 'Scrollback by label', long.slice(0, 88) + '…']);
  assert.equal(p.document.querySelector('.opt-dialog [role="status"]').textContent, '3 matches');
  assert.equal(p.byId('opt-tab-privacy').classList.contains('dim'), false);

  run('scrollback lines');
  assert.deepEqual(results(), []);
  assert.equal(p.byId('opt-results').textContent, 'No settings match “scrollback lines”.');
  assert.equal(p.document.querySelector('.opt-dialog [role="status"]').textContent, 'No matches');

  run('restore terminal');
  assert.deepEqual(results(), ['Restore terminal contents']);
  assert.equal(p.byId('opt-tab-privacy').classList.contains('dim'), true);
  assert.equal(p.document.querySelector('.opt-dialog [role="status"]').textContent, '1 match');

  run('  ');
  assert.equal(p.byId('opt-results').hidden, true);
  assert.equal(p.byId('opt-panel-terminals').hidden, false);
  assert.equal(p.byId('opt-tab-privacy').classList.contains('dim'), false);
  p.close();
});

test('keys: Enter on the search acts on the first hit; Esc clears, then closes and gives focus back', async () => {
  const p = page();
  const before = p.document.createElement('button');
  p.document.body.append(before);
  before.focus();
  await p.O.open();
  const search = p.byId('opt-search');
  search.focus();
  search.value = 'scrollback';
  search.dispatchEvent(new p.window.Event('input'));
  p.key(search, 'Enter');
  assert.equal(p.document.activeElement.id, 'opt-scrollback');
  assert.equal(search.value, '', 'acting on a hit ends the search');

  search.focus();
  search.value = 'forget';
  search.dispatchEvent(new p.window.Event('input'));
  p.key(search, 'ArrowDown');
  assert.equal(p.document.activeElement.className, 'opt-hit-button');
  p.key(p.document.activeElement, 'ArrowUp');
  assert.equal(p.document.activeElement, search);
  const escape = p.key(search, 'Escape');
  assert.equal(escape.defaultPrevented, true);
  assert.equal(search.value, '');
  assert.equal(p.O.isOpen(), true);
  p.key(search, 'Escape');
  assert.equal(p.O.isOpen(), false);
  assert.equal(p.byId('options').hidden, true);
  assert.equal(p.document.activeElement, before);
  p.close();
});

test('keys: the tab list moves with arrows, Home and End; Tab stays in the dialog', async () => {
  const p = page();
  for (const id of ['appearance', 'audit', 'vms']) p.O.addSection(section(id));
  await p.O.open('general');
  const tab = (id) => p.byId(`opt-tab-${id}`);
  const steps = [['ArrowDown', 'terminals'], ['End', 'sandboxes'], ['ArrowDown', 'general'], ['ArrowUp', 'sandboxes'], ['Home', 'general']];
  for (const [key, expected] of steps) {
    p.key(p.document.activeElement, key);
    assert.equal(p.O.tab(), expected, key);
    assert.equal(p.document.activeElement, tab(expected));
    assert.equal(tab(expected).getAttribute('tabindex'), '0');
  }
  // Tab from the last control comes round to the first: the × button.
  const close = p.document.querySelector('.opt-close');
  const all = [...p.document.querySelectorAll('#opt-panel-general select')];
  all[all.length - 1].focus();
  p.key(p.document.activeElement, 'Tab');
  assert.equal(p.document.activeElement, close);
  p.key(close, 'Tab', { shiftKey: true });
  assert.equal(p.document.activeElement, all[all.length - 1]);
  // A key inside the panel never reaches the page underneath.
  let reached = false;
  p.document.addEventListener('keydown', () => { reached = true; });
  p.key(close, 'k');
  assert.equal(reached, false);
  p.close();
});

test('the scrollback rule', () => {
  const p = page();
  const cases = [[50000, 50000], [999, 1000], [1000, 1000], [250000, 250000], [300000, 250000], [1500.4, 1500],
    [0, 50000], [-5, 50000], [0.4, 50000], [NaN, 50000], [Infinity, 50000], ['5000', 50000], [null, 50000], [undefined, 50000]];
  for (const [value, expected] of cases) assert.equal(p.O.scrollbackRule(value), expected, String(value));
  p.close();
});

test('Sessions: scrollback note while typing, the rule on store, presets, and a refusal', async () => {
  const p = page({ options: { scrollback: 300000 } });
  await p.O.open('sessions');
  const field = p.byId('opt-scrollback');
  const note = p.byId('opt-scrollback-note');
  assert.equal(field.value, '250000', 'shown through the rule');
  const type = (v) => { field.value = v; field.dispatchEvent(new p.window.Event('input')); };
  const commit = async (v) => { type(v); field.dispatchEvent(new p.window.Event('change')); await settle(); };

  type('999');
  assert.equal(note.hidden, false);
  assert.equal(note.textContent, 'Scrollback is between 1,000 and 250,000 lines: 1,000 will be used.');
  type('5000');
  assert.equal(note.hidden, true);
  await commit('999');
  assert.equal(p.stored.scrollback, 1000);
  assert.equal(field.value, '1000');
  assert.equal(p.window.announced.at(-1), 'Scrollback: 1,000 lines.');
  await commit('300000');
  assert.equal(p.stored.scrollback, 250000);
  const presets = [...p.document.querySelectorAll('.opt-preset')];
  assert.deepEqual(presets.map((b) => b.textContent), ['10,000 lines', '50,000 lines', '100,000 lines']);
  presets[2].click();
  await settle();
  assert.equal(p.stored.scrollback, 100000);
  p.close();

  const refused = page({ handlers: { options_set: () => Promise.reject('invalid option scrollback') } });
  await refused.O.open('sessions');
  refused.byId('opt-scrollback').value = '2000';
  refused.byId('opt-scrollback').dispatchEvent(new refused.window.Event('change'));
  await settle();
  assert.deepEqual(refused.window.toasts, [['invalid option scrollback', true]]);
  refused.close();
});

test('Sessions: closed-session expiry and restored contents store and say what changed', async () => {
  const p = page({ options: { recent_expire_days: 7, restore_contents: false } });
  await p.O.open('sessions');
  const select = p.byId('opt-recent-expire');
  const toggle = p.byId('opt-restore-contents');
  assert.equal(select.value, '7');
  assert.equal(toggle.checked, false);
  assert.equal(toggle.getAttribute('role'), 'switch');
  const choose = async (v) => { select.value = v; select.dispatchEvent(new p.window.Event('change')); await settle(); };
  await choose('365');
  assert.equal(p.stored.recent_expire_days, 365);
  assert.equal(p.window.announced.at(-1), 'Closed sessions older than a year will be forgotten.');
  await choose('1');
  assert.equal(p.window.announced.at(-1), 'Closed sessions older than 1 day will be forgotten.');
  await choose('0');
  assert.equal(p.stored.recent_expire_days, 0);
  assert.equal(p.window.announced.at(-1), 'Closed sessions are kept.');
  toggle.checked = true;
  toggle.dispatchEvent(new p.window.Event('change'));
  await settle();
  assert.equal(p.stored.restore_contents, true);
  assert.equal(p.window.announced.at(-1), 'Terminal contents will come back after a restart.');
  p.close();

  // A refused switch goes back and the refusal shows.
  const refused = page({ handlers: { options_set: () => Promise.reject('disk full') } });
  await refused.O.open('sessions');
  const off = refused.byId('opt-restore-contents');
  assert.equal(off.checked, true, 'on unless stored false');
  off.checked = false;
  off.dispatchEvent(new refused.window.Event('change'));
  await settle();
  assert.equal(off.checked, true);
  assert.deepEqual(refused.window.toasts, [['disk full', true]]);
  refused.close();
});

test('a stored expiry that is not one of the choices still shows as itself', async () => {
  const p = page({ options: { recent_expire_days: 14 } });
  await p.O.open('sessions');
  const select = p.byId('opt-recent-expire');
  assert.equal(select.value, '14');
  assert.equal(select.selectedOptions[0].textContent, 'After 14 days');
  p.close();
});
