// The fonts' own self-check in the real window: the rules' font list, the font options saved
// and refused, the installed list, and the picker (listing, search, the focus trap, Escape and
// Enter, the theme box on a built-in theme) and the Options row; the settings come back after.

import { BUNDLED, css } from './rules.js';
import { listFonts, shared } from './state.js';
import { isOpen, open } from './picker.js';

const invoke = (...args) => window.otShell.core.invoke(...args);
const tick = (ms = 60) => new Promise((resolve) => setTimeout(resolve, ms));

function key(target, k, extra = {}) {
  target.dispatchEvent(new window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...extra }));
}

export async function smoke(parts) {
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
    await tick(200);
    checks.enterOk = !isOpen() && ops.setting.size === 16;

    const options = window.OTOptions;
    if (options && typeof options.open === 'function') {
      await options.open('font');
      await tick(100);
      const family = document.getElementById('opt-font-family');
      checks.optionsRowOk = !!family && family.textContent === ops.setting.family;
      options.close();
    }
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
