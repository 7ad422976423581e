// The page's side of the updater, served as /updates.js and published as window.OTUpdates: the
// status-bar chip, the update prompt, the What's new dialog and Options › Updates. Every
// decision is the core's; this only shows its state and asks before a restart ends programs.
import { invoke, listen, options } from './updates/env.js';
import { onDialogClose, showLog } from './updates/dialog.js';
import { offerPrompt, promptLater, promptProgress, showChip, tryPrompt } from './updates/prompt.js';
import { renderSection, section } from './updates/section.js';
import { smoke } from './updates/selftest.js';

// The page's boot asks for What's new and hands the log over to be shown.
// After an update the dialog comes by itself, so it shows without taking the keyboard.
const whatsNew = (log) => showLog(log, 'whatsnew', `What's new in Ombrel Terminal ${log.version}`, { quiet: true });
window.OTUpdates = Object.freeze({ smoke, whatsNew });

listen('update-available', (p) => {
  if (!p) return;
  showChip(p.version, !!p.prompt);
  if (p.prompt) offerPrompt(p);
  if (section.paintOpen) section.paintOpen();
});
listen('update-progress', (p) => {
  if (!p) return;
  if (section.paintOpen) section.paintOpen(p);
  promptProgress(p);
});
// Every check that asked the feed ends with this, also one that found nothing: a window whose
// "Check now" was told "checking" while another check ran learns the outcome here.
listen('update-status', () => { if (section.paintOpen) section.paintOpen(); });
listen('update-prompt-later', (p) => { if (p) promptLater(p.version); });
onDialogClose(tryPrompt);

const o = options();
if (o && typeof o.addSection === 'function') o.addSection({ id: 'updates', title: 'Updates', render: renderSection });
const openSection = () => { const opts = options(); if (opts) opts.open('updates'); };
const C = window.OTCommands;
if (C && typeof C.implement === 'function') C.implement({ updates: openSection });
const chip = document.getElementById('status-update');
if (chip) chip.addEventListener('click', openSection);

// A window opened later still shows an update found earlier.
invoke('update_status').then((s) => {
  if (s && s.available && s.state !== 'current') showChip(s.available.version, false);
}, () => {});
