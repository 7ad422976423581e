// The main self-test plan's driver: runs the steps of the frame, the sessions, key dispatch,
// the options and the empty states, then the page files' own checks, and reports to the core.

import { invoke, messageOf, sleep } from '../env.js';
import { allPanes, renderer } from '../model.js';
import { registry } from '../registry.js';
import { newTab } from '../sessions.js';
import { snapshot } from '../store/snapshot.js';
import { chromeFontsLoadedWithin } from '../options-follow.js';
import { smokeAudit } from './audit.js';
import { smokeContents } from './contents.js';
import { smokeDocking } from './docking.js';
import { smokeA11y, smokeLayout } from './frame.js';
import { smokeKeys } from './keys.js';
import { smokeOptions } from './options.js';
import { smokePermissions } from './permissions.js';
import { smokePaneTheme, smokeThemes } from './themes.js';
import { closePicker, openPicker, pickerState } from '../theme-picker.js';
import { applyTheme, paintPane } from '../themes.js';
import { smokeRecent } from './recent.js';
import { smokeSandbox } from './sandbox.js';
import { smokeDispatch, smokeEmpty, smokeSessions } from './sessions.js';
import { shellUp, typeInto } from './support.js';
import { smokeText } from './text.js';

const leafCount = (node) => {
  if (!node) return 0;
  return node.dir === 'row' || node.dir === 'col' ? leafCount(node.a) + leafCount(node.b) : 1;
};

// Self-checks of the page files that have one, each adding its result.
async function pageChecks(report) {
  const owners = [
    ['userThemesOk', 'OTUserThemes'], ['fontsOk', 'OTFonts'], ['promptsOk', 'OTPrompts', 'prompts'],
    ['ghosttyOk', 'OTShells'],
  ];
  for (const [flag, name, detail] of owners) {
    const owner = window[name];
    if (!owner || typeof owner.smoke !== 'function') continue;
    try {
      const result = await owner.smoke(smokeContext);
      report[flag] = result === true || !!(result && result.ok === true);
      if (detail) report[detail] = result;
      else if (!report[flag]) report[flag + 'Detail'] = result;
    } catch (e) {
      report[flag] = false;
      report[flag + 'Detail'] = messageOf(e);
    }
  }
}

// What a page file's own self-check may ask of the window: a new session with a live shell.
const smokeContext = {
  async open() {
    const tab = newTab(null, null, null);
    const pane = tab.focus;
    await shellUp(pane);
    return { term: pane.term, type: (text) => typeInto(pane, text) };
  },
  // A pane and the theme picker, for the person's themes' own check.
  themes: {
    pane: () => newTab(null, null, null).focus,
    openPicker, closePicker, pickerState, paintPane, applyTheme,
  },
};

// The scripts loaded after the first prompt are in, and the terminal made before they came took
// their add-ons (its Find works).
function lateScriptsIn(details) {
  const missing = ['SearchAddon', 'SerializeAddon', 'OTAudit', 'OTUpdates', 'OTShells', 'OTKeys']
    .filter((name) => !window[name]);
  const bare = allPanes().filter((pane) => pane.term && (!pane.search || !pane.ser)).length;
  if (missing.length || bare) details.late = { missing, panesWithoutAddons: bare };
  return !missing.length && bare === 0;
}

// The main self-test plan: every step in turn, then one report to the core.
export async function smoke(restored) {
  let report;
  try {
    await sleep(1200);
    const details = {};
    const checks = {};
    checks.lateOk = lateScriptsIn(details);
    checks.layoutOk = smokeLayout(details);
    checks.a11yOk = await smokeA11y(details);
    report = {
      restored,
      fontLoaded: await chromeFontsLoadedWithin(10000),
      commands: registry() && typeof registry().list === 'function' ? registry().list().length : 0,
      tabs: 0,
      panes: 0,
    };
    checks.sessionsOk = await smokeSessions(report, details);
    checks.dispatchOk = await smokeDispatch(details);
    checks.contentsOk = await smokeContents(details);
    checks.historyOk = await smokeRecent(details);
    const snap = snapshot();
    report.snapTabs = snap.tabs.length;
    report.snapPanes = snap.tabs.reduce((n, t) => n + leafCount(t.tree), 0);
    report.renderer = renderer();
    checks.permissionsOk = await smokePermissions(details);
    checks.optionsTabsOk = await smokeOptions(details);
    checks.sandboxOk = await smokeSandbox(details);
    checks.emptyOk = await smokeEmpty(details);
    checks.keysOk = await smokeKeys(details);
    await smokeText(report, details);
    checks.dockOk = await smokeDocking(details);
    await smokeThemes(report, details);
    checks.paneThemeOk = await smokePaneTheme(details);
    Object.assign(report, checks, details);
    await pageChecks(report);
    if (window.__OT_SMOKE__ === 'audit') report.auditOk = await smokeAudit(report);
    const flags = Object.keys(report).filter((k) => k.endsWith('Ok'));
    report.ok = report.fontLoaded === true && report.strayMark === true && report.pasteSafe !== false && flags.every((k) => report[k] === true);
    const hold = Number.isFinite(window.__OT_SMOKE_HOLD__) ? window.__OT_SMOKE_HOLD__ : 2500;
    await sleep(hold);
  } catch (e) {
    report = { ok: false, error: messageOf(e) };
  }
  await invoke('smoke_report', { report: JSON.stringify(Object.assign({ ok: false }, report)) });
}
