// The self-test of themes in a real window: every theme applied to the window (with counts),
// stored keys that every object has never taken for themes, and a terminal's own theme chosen
// through the picker and hidden by the override.

import { root, storage } from '../env.js';
import { newTab } from '../sessions.js';
import { closePicker, openPicker, pickerState } from '../theme-picker.js';
import { applyTheme, knownTheme, overrideOn, paintPane, setThemeOverride, shownTheme, storedTheme } from '../themes.js';
import { checklist } from './support.js';

const table = () => window.OT_THEMES || {};

export async function smokeThemes(report, details) {
  const c = checklist(details, 'themeFailed');
  const before = storedTheme();
  let applied = 0;
  let matched = 0;
  for (const [key, theme] of Object.entries(table())) {
    applyTheme(key, true);
    applied++;
    const cs = getComputedStyle(root);
    if (root.getAttribute('data-theme') === key && cs.getPropertyValue('--bg-1').trim() === String(theme.css['--bg-1']) &&
        root.classList.contains('light') === !theme.dark) matched++;
  }
  report.themesApplied = applied;
  report.themesMatched = matched;
  c.expect('every theme applied', applied >= 33 && matched === applied);

  // Names every object has are no themes, stored or not.
  let guard = ['constructor', '__proto__', 'toString', 'hasOwnProperty'].every((k) => knownTheme(k) === null);
  storage.set('ot.theme', 'constructor');
  applyTheme(storedTheme(), true);
  guard = guard && shownTheme() === 'keld' && storage.get('ot.theme') === 'constructor';
  report.themeGuard = guard;
  c.expect('guard', guard);
  if (before === null) storage.remove('ot.theme'); else storage.set('ot.theme', before);
  applyTheme(storedTheme(), true);
  report.themeOk = c.done();
  return report.themeOk;
}

// A terminal's own theme through the picker, then the override.
export async function smokePaneTheme(details) {
  const c = checklist(details, 'paneThemeFailed');
  const tab = newTab(null, null, null);
  const pane = tab.focus;
  openPicker(pane);
  const picker = pickerState();
  c.expect('picker open', picker.open && picker.target === pane);
  const at = picker.rows.findIndex((r) => r.key === 'paper');
  c.expect('paper listed', at >= 0);
  picker.cursor = at;
  closePicker(true);
  c.expect('kept', pane.theme === 'paper');
  c.expect('own theme shown', pane.el.classList.contains('own-theme') &&
    getComputedStyle(pane.el).getPropertyValue('--bg-1').trim() === table().paper.css['--bg-1']);
  const wasOn = overrideOn();
  setThemeOverride(true);
  c.expect('override hides it', !pane.el.classList.contains('own-theme'));
  setThemeOverride(false);
  c.expect('back after override', pane.el.classList.contains('own-theme'));
  if (wasOn) setThemeOverride(true);
  pane.theme = null;
  paintPane(pane);
  return c.done();
}
