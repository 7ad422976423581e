// The page's start: the command table, themes, the terms gate, the options, the fonts, the
// sessions, the timers, and last the self-test plan the program was started with, if any.

import { byId, invoke, nextFrame, shell, sleep, storage, windowDrawn } from './env.js';
import { registerCommands } from './actions.js';
import { applyTheme, storedTheme, wireThemes } from './themes.js';
import { openPicker, wirePicker } from './theme-picker.js';
import { wireChrome } from './chrome.js';
import { wireDocking } from './docking.js';
import { platformText } from '../shared/platform.js';
import { wireDrops } from './drops.js';
import { wireSidebar } from './sidebar.js';
import { sessions } from './hooks.js';
import { allPanes, panesOf, tabs } from './model.js';
import { restoreFailed, sessionStoreBooted, wireSessionStore } from './store/wire.js';
import { wireRecent } from './recent/wire.js';
import { fetchPendingApprovals, wireAgents } from './agents/wire.js';
import { wireAgentRequests } from './agents/handlers.js';
import { wireSandbox } from './sandbox/wire.js';
import { learnShell, refreshInfo, renderMeta } from './meta.js';
import { wireBlink } from './blink.js';
import { dropStrayKeys, holdShells, start, takeLateAddons, wireStrayKeys } from './pane.js';
import { lateScripts, loadLate } from './late.js';
import { showWhatsNew } from './whats_new.js';
import { firstOutputShown } from './output.js';
import { paintHints, registry, runCommand } from './registry.js';
import { loadFonts, migrateFontSize, onOptionChanged, takeOptions } from './options-follow.js';
import { wireFonts } from './fonts.js';
import { wireWindow } from './wire.js';
import { bench } from './selftest/bench.js';
import { smoke } from './selftest/smoke.js';
import { smokeResume } from './selftest/resume.js';
import { smokeAgents } from './selftest/agents.js';
import { smokeMcp } from './selftest/mcp.js';
import { benchAudit } from './selftest/audit.js';

const state = { booted: false, restored: false };
const LATE_BOUND_MS = 1000;
const SHOWN_BOUND_MS = 1000;

const domReady = new Promise((resolve) => {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', resolve, { once: true });
  else resolve();
});

const settle = (promise) => Promise.resolve(promise).catch(() => {});

// The start order: every step waits for the one before it, and nothing that starts a shell or
// restores runs before the terms gate opens.
export async function boot() {
  // Every page script has run by now, so their globals are in place.
  await domReady;
  // The page's fixed words that name the system come from its table.
  for (const node of document.querySelectorAll('[data-platform-text]')) {
    node.textContent = platformText(node.dataset.platformText);
  }
  wireWindow();
  wireThemes();
  wirePicker();
  registerCommands();
  wireChrome();
  wireSessionStore();
  wireSidebar();
  wireDocking();
  wireDrops();
  wireRecent();
  wireAgents();
  wireFonts();
  wireAgentRequests();
  wireSandbox();
  wireBlink();
  wireStrayKeys();

  // Widgets made before the late scripts came take their add-ons; a command of theirs asked for
  // sooner loads them at once.
  lateScripts().then(() => { for (const pane of allPanes()) takeLateAddons(pane); });
  const reg = registry();
  if (reg && typeof reg.implementLater === 'function') reg.implementLater(loadLate);
  // The window shows with its first prompt drawn in it: shown before, its first paint (the whole
  // page, drawn without a GPU) held up the core's answers to the boot's questions.
  firstOutputShown().then(windowDrawn);

  // 1. The command table and bindings, so hints and tooltips show bindings from the start.
  if (reg && reg.ready) await settle(reg.ready);
  paintHints();
  if (reg && typeof reg.onChange === 'function') reg.onChange(paintHints);

  // 2. The person's themes.
  if (window.OTUserThemes && window.OTUserThemes.ready) await settle(window.OTUserThemes.ready);

  // 3. The stored theme as a preview, so a stored theme of the person's that is missing now stays
  // stored and shows again once it is back; and the sidebar as it was left.
  applyTheme(storedTheme(), true);
  const sidebar = byId('sidebar');
  if (sidebar) sidebar.classList.toggle('collapsed', storage.get('ot.sidebar') === '0');

  // 4. Nothing below runs before the terms are accepted: no shell, no restore.
  if (window.OTTerms && (await window.OTTerms.gate()) === true) dropStrayKeys();
  fetchPendingApprovals();

  // 5. Options the terminals need before the first one exists. The shell new terminals start and
  // what the restore rebuilds from are asked for beside them, so the answers take one round trip;
  // the restore's is used once terminals can be made.
  const askedOptions = invoke('options_get');
  const answers = sessions.restoreAnswers();
  const shellLearned = learnShell();
  // What's new after an update, shown as the window shows: once its first prompt is drawn, or a
  // moment after its load, when the core shows it all the same.
  if (!window.__OT_SPARE__) showWhatsNew(Promise.race([firstOutputShown(), sleep(SHOWN_BOUND_MS)]));
  let options = {};
  try {
    const answer = await askedOptions;
    if (answer && typeof answer === 'object' && !Array.isArray(answer)) options = answer;
  } catch (e) { /* no options: the defaults */ }
  takeOptions(options);
  await shellLearned;
  shell.event.listen('options-changed', (event) => onOptionChanged(event.payload)).catch(() => {});

  // 6.
  migrateFontSize(options);

  // 7.
  await loadFonts();

  // A window made ahead waits here, ready but with no shell, until it is taken as a new window.
  // Nothing is staged for it and it has no terminals to take back, so with nothing to restore it
  // makes its first terminal now, up to the shell's start, which waits until the window shows.
  let made = false;
  if (window.__OT_SPARE__) {
    // Nothing waits on a window made ahead: it takes its late scripts while it waits.
    loadLate();
    const taken = new Promise((resolve) => { window.__otSpareTaken = resolve; });
    const [saved, running] = (answers && (await answers)) || [null, []];
    if (!saved && !running.length) {
      holdShells(taken);
      sessions.newTab();
      made = true;
    }
    await taken;
    showWhatsNew();
    // A pane its hidden window had no room for starts now that the window shows.
    if (made) for (const tab of tabs()) for (const pane of panesOf(tab)) start(pane);
  }

  // 8. The saved sessions, else a new one.
  let restored = false;
  if (!made) {
    try {
      restored = (await sessions.restore(answers)) === true;
    } catch (e) {
      console.error('Ombrel: restoring the saved session failed', e);
      restoreFailed();
      restored = tabs().length > 0;
    }
    if (!restored) sessions.newTab();
  }
  state.restored = restored;

  // 9.
  state.booted = true;
  sessionStoreBooted();
  setInterval(refreshInfo, 1500);
  // Reduce motion and Increase contrast reach every terminal as soon as they change.
  for (const query of ['(prefers-reduced-motion: reduce)', '(prefers-contrast: more)']) {
    try { window.matchMedia(query).addEventListener('change', renderMeta); } catch (e) { /* not followed */ }
  }
  sessions.scheduleSave();
  sessions.refreshRecent();
  // The scripts the first terminal didn't need, once its prompt is drawn (or it drew nothing for
  // a while: a restored session may have no output to show).
  Promise.race([firstOutputShown(), sleep(LATE_BOUND_MS)]).then(nextFrame).then(nextFrame).then(loadLate);

  // 10. Self-test plans drive the whole page, late scripts and all.
  const plan = window.__OT_SMOKE__;
  if (plan !== undefined) await loadLate();
  if (plan === 'bench' || plan === 'bench-full') {
    bench(plan === 'bench-full');
  } else if (plan === 'audit-bench' || plan === 'audit-bench-short') {
    benchAudit(plan === 'audit-bench-short');
  } else if (plan === 'resume') {
    smokeResume();
  } else if (plan === 'picker') {
    openPicker(null);
  } else if (plan === 'agents') {
    smokeAgents();
  } else if (plan === 'mcp') {
    smokeMcp();
  } else if (plan === 'permissions') {
    runCommand('permissions');
  } else if (plan === 'updates') {
    if (window.OTUpdates && typeof window.OTUpdates.smoke === 'function') window.OTUpdates.smoke();
  } else if (plan !== undefined && plan !== 'idle' && plan !== 'terms' && plan !== 'permissions-start') {
    smoke(restored);
  }
}
