// The fonts' own self-check in the real window: the rules' font list, the font options saved
// and refused, the installed list, the picker (listing, search, the focus trap, Escape and
// Enter, the theme box on a built-in theme) and the Options row, then a theme of the person's
// own with its font (a bad one skipped), kept for that theme only and taken off again. The
// settings, the shown theme and the test themes are put back after.

import { BUNDLED, css } from './rules.js';
import { listFonts, shared } from './state.js';
import { isOpen, open } from './picker.js';

const invoke = (...args) => window.otShell.core.invoke(...args);
const tick = (ms = 60) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(test, ms) {
  for (let waited = 0; waited < ms; waited += 50) {
    if (test()) return true;
    await tick(50);
  }
  return test();
}

const OWN = '{ "format": 1, "name": "Fonts Smoke", "base": "kelp", "font": { "size": 15 } }';
const BAD = '{ "format": 1, "name": "Bad Font", "base": "kelp", "font": { "family": "Bad;Name" } }';

// A theme of the person's own shown in the window: its font, kept for it only, then taken off.
async function ownThemeChecks(ops, parts, context, checks) {
  const themes = () => window.OT_THEMES || {};
  await invoke('user_themes_smoke', { op: 'write', folder: 'fonts-smoke', text: OWN });
  await invoke('user_themes_smoke', { op: 'write', folder: 'fonts-smoke-bad', text: BAD });
  checks.ownLoadedOk = await waitFor(() => !!themes()['user:fonts-smoke'], 8000);
  checks.badSkippedOk = checks.ownLoadedOk && !themes()['user:fonts-smoke-bad'];
  if (!checks.ownLoadedOk) return;
  const shown = ops.theme.key;
  const spoken = [];
  const said = window.OTAnnounce;
  window.OTAnnounce = (text, assertive) => { spoken.push(text); if (said) said(text, assertive); };
  const pane = context.themes.pane();
  await tick(200);
  try {
    // Chosen, not previewed: the reload after each save shows the chosen theme again.
    context.themes.applyTheme('user:fonts-smoke', false);
    await tick(100);
    const zoomed = (size) => Math.min(32, Math.max(8, size + ops.zoom));
    checks.themeFontOk = ops.theme.font && ops.theme.font.size === 15 &&
      pane.term.options.fontSize === zoomed(15);

    open();
    await tick();
    const ui = parts();
    checks.themeBoxOk = !ui.themeOnly.disabled && ui.themeOnly.checked;
    ui.size.value = '17';
    key(ui.size, 'Enter');
    // The save goes to the core and the themes reload from it: on a loaded machine that takes
    // its time, so wait for the outcome rather than a fixed spell.
    const kept = () => themes()['user:fonts-smoke'].font && themes()['user:fonts-smoke'].font.size === 17 &&
      pane.term.options.fontSize === zoomed(17);
    checks.themeOnlyOk = (await waitFor(kept, 8000)) && ops.setting.size !== 17;

    open();
    await tick();
    ui.themeOnly.checked = false;
    key(ui.search, 'Enter');
    checks.themeRevertOk = await waitFor(() => !themes()['user:fonts-smoke'].font &&
      pane.term.options.fontSize === zoomed(ops.setting.size), 8000);
  } finally {
    window.OTAnnounce = said;
    if (!['themeOnlyOk', 'themeRevertOk'].every((k) => checks[k] === true)) checks.spoken = spoken;
    context.themes.applyTheme(shown, false);
    for (const folder of ['fonts-smoke', 'fonts-smoke-bad']) {
      await invoke('user_themes_smoke', { op: 'remove', folder }).catch(() => {});
    }
  }
}

function key(target, k, extra = {}) {
  target.dispatchEvent(new window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...extra }));
}

export async function smoke(parts, context) {
  const checks = {};
  const ops = shared.ops;
  if (!ops) return { ok: false, error: 'not attached' };
  const before = ops.setting;
  try {
    checks.cssOk = css('Me"nlo') === `"${BUNDLED}", Menlo, monospace` &&
      css('Fira Code') === `"Fira Code", "${BUNDLED}", Menlo, monospace`;

    await ops.save({ size: 15, lineHeight: 1.25 });
    const stored = await invoke('options_get');
    checks.saveOk = stored.font_size === 15 && stored.line_height === 1.25 && ops.setting.size === 15;
    let refused = '';
    try { await ops.save({ family: 'Bad"Name' }); } catch (e) { refused = e.message; }
    checks.refusedOk = refused === "that family isn't valid" && ops.setting.family === before.family;

    const installed = await listFonts();
    checks.listOk = Array.isArray(installed) && !installed.includes(BUNDLED);

    checks.openOk = open() === true && isOpen();
    await tick();
    const ui = parts();
    checks.rowsOk = ui.rows.length >= 1 && ui.rows[0].family === BUNDLED &&
      document.activeElement === ui.search && ui.search.getAttribute('aria-activedescendant') !== null;
    checks.builtInOk = ops.theme.user || ui.themeOnly.disabled === true;
    ui.search.value = 'zz-no-such-font';
    ui.search.dispatchEvent(new window.Event('input'));
    checks.searchOk = ui.status.textContent === 'No font matches' && !!ui.noMatch;
    ui.search.value = '';
    ui.search.dispatchEvent(new window.Event('input'));
    ui.keep.focus();
    key(ui.keep, 'Tab');
    const wrapped = document.activeElement;
    key(ui.close, 'Tab', { shiftKey: true });
    checks.trapOk = ui.dialog.contains(wrapped) && ui.dialog.contains(document.activeElement);
    key(ui.search, 'Escape');
    await tick();
    checks.escapeOk = !isOpen();

    open();
    await tick();
    ui.size.value = '16';
    key(ui.size, 'Enter');
    checks.enterOk = await waitFor(() => !isOpen() && ops.setting.size === 16, 8000);

    const options = window.OTOptions;
    if (options && typeof options.open === 'function') {
      await options.open('font');
      await tick(100);
      const family = document.getElementById('opt-font-family');
      checks.optionsRowOk = !!family && family.textContent === ops.setting.family;
      options.close();
    }

    if (context && context.themes) await ownThemeChecks(ops, parts, context, checks);
  } catch (e) {
    checks.error = String(e && e.message ? e.message : e);
  } finally {
    try {
      await ops.save({ family: before.family, size: before.size, lineHeight: before.lineHeight, ligatures: before.ligatures });
    } catch (e) { checks.restoreFailed = String(e); }
  }
  const ok = Object.entries(checks).filter(([k]) => k.endsWith('Ok')).every(([, v]) => v === true) && !checks.error;
  return { ok, ...checks };
}
