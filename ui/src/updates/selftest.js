// The Updates self-test (a window opened with the plan "updates"). Without a feed it checks that
// the section says the build doesn't update itself and offers nothing; with the test feed it
// walks check, download, the busy-program question, the dry-run restart, the automatic switch
// and the prompt's rules. Waits go through the core: a hidden test window's timers can stall.
import { doc, invoke, options } from './env.js';
import { closeDialog, dialogOpen } from './dialog.js';
import { prompt } from './prompt.js';

const byId = (id) => doc.getElementById(id);
const pause = (ms) => invoke('update_smoke_wait', { ms });
const shown = (node) => !!node && !node.hidden && !node.closest('[hidden]');

async function until(what, check, ms = 20000) {
  for (let waited = 0; waited <= ms; waited += 100) {
    if (await check()) return;
    await pause(100);
  }
  throw new Error(`timed out waiting for ${what} (prompt ${JSON.stringify({ pending: !!prompt.pending, busy: prompt.busy, timer: !!prompt.timer, version: prompt.version })})`);
}

// The What's new dialog may open once after load; it holds a waiting prompt back until closed.
function promptShown() {
  if (dialogOpen()) closeDialog();
  return !!prompt.ui && shown(prompt.ui.card);
}

async function notConfigured(steps) {
  const line = byId('upd-line');
  if (!line || !/This build doesn't update itself: it was built from source\./.test(line.textContent)) {
    throw new Error(`the status line reads "${line ? line.textContent : ''}"`);
  }
  steps.push('line');
  for (const id of ['upd-auto', 'upd-check', 'upd-card', 'upd-warn']) {
    if (shown(byId(id))) throw new Error(`${id} is offered without a feed`);
  }
  if (!shown(byId('upd-whatsnew')) || !shown(byId('upd-history'))) throw new Error("What's new or Version history is missing");
  steps.push('nothing to click');
  if ((await invoke('update_smoke_auto', { launch: true })) !== false) throw new Error('an automatic check ran without a feed');
  steps.push('no automatic check');
}

async function answerConfirm(ok) {
  await until('the question', () => shown(byId('confirm-ok')));
  byId(ok ? 'confirm-ok' : 'confirm-cancel').click();
}

async function withFeed(steps) {
  const o = options();
  // Check now: the card and the chip, never the prompt.
  byId('upd-check').click();
  await until('the offered update', () => shown(byId('upd-card')));
  if (!shown(byId('status-update'))) throw new Error('no chip after Check now');
  if (prompt.ui && shown(prompt.ui.card)) throw new Error('a manual check showed the prompt');
  steps.push('check');

  // A busy terminal: the update downloads first, then asks; Cancel keeps the download.
  const pty = typeof window.OTFocusedPty === 'function' ? window.OTFocusedPty() : null;
  if (pty == null) throw new Error('no terminal to keep busy');
  await invoke('pty_write', { id: pty, data: 'sleep 60\r' });
  await until('the busy program', async () => ((await invoke('pty_busy_all')) || []).includes('sleep'));
  byId('upd-go').click();
  await answerConfirm(false);
  await until('Restart to update', () => byId('upd-go').textContent === 'Restart to update');
  if (!/Downloaded\. It installs when you click Restart to update\./.test(byId('upd-card').textContent)) {
    throw new Error('no note after Cancel');
  }
  steps.push('download and cancel');
  byId('upd-go').click();
  await answerConfirm(true);
  await until('the dry-run restart', async () => (await invoke('update_smoke_restarts')) === 1);
  steps.push('restart');

  // The automatic switch is an option like any other; the restart's action ends first.
  await until('the section at rest', () => !byId('upd-check').disabled);
  byId('upd-auto').click();
  await until('update_auto off', async () => (await invoke('options_get')).update_auto === false);
  await until('the switch off', () => byId('upd-auto') && !byId('upd-auto').checked);
  byId('upd-auto').click();
  await until('update_auto on', async () => (await invoke('options_get')).update_auto !== false);
  steps.push('auto switch');
  o.close();

  // An automatic pass prompts; Esc is Later, which holds for 12 hours of the test clock.
  await invoke('update_smoke_auto', { launch: true });
  await until('the prompt', promptShown);
  steps.push('prompt');
  prompt.ui.card.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  await until('Later', () => !shown(prompt.ui.card));
  await invoke('update_smoke_auto', { launch: true, advance: 3600 });
  await pause(300);
  if (shown(prompt.ui.card)) throw new Error('the prompt came back within 12 hours');
  steps.push('later holds');
  await invoke('update_smoke_auto', { launch: true, advance: 43200 });
  await until('the prompt after 12 hours', promptShown);
  steps.push('later ends');
  byId('upd-prompt-now').click();
  await answerConfirm(true);
  await until('the second dry run', async () => (await invoke('update_smoke_restarts')) === 2);
  steps.push('update now');
  await invoke('pty_write', { id: pty, data: '\x03' });
}

export async function smoke() {
  const steps = [];
  let report;
  try {
    if ((await invoke('update_smoke_plan')) !== null) throw new Error('an unknown plan');
    const o = options();
    await o.open('updates');
    await until('the status line', () => byId('upd-line') && byId('upd-line').textContent !== '');
    const status = await invoke('update_status');
    if (status.configured) await withFeed(steps); else await notConfigured(steps);
    report = { ok: true, updatesOk: true, configured: status.configured, steps };
  } catch (e) {
    report = { ok: false, updatesOk: false, steps, error: String(e && e.message ? e.message : e) };
  }
  await invoke('smoke_report', { report: JSON.stringify(report) });
}
