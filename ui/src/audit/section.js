// Options › Audit log: the choice between the default collector and detailed logging, the
// collector's status pill and what to do next, the commands the command log couldn't record,
// which file reads are logged, and the longer story. Both statuses are read every 2 s while the
// section is shown.

import { el, invoke, messageOf } from './env.js';
import { platformText } from '../shared/platform.js';

const READ_MS = 2000;

const FILE_READS = [
  ['sensitive', 'Sensitive files only (recommended)'],
  ['all', 'Every file read'],
  ['none', 'None'],
];

function choice(value, title, hint) {
  const input = el('input', { type: 'radio', name: 'audit-collector', value, class: 'audit-radio' });
  const label = el('label', { class: 'audit-choice' });
  const words = el('span', { class: 'audit-choice-words' });
  words.append(el('strong', { class: 'audit-choice-title' }, title), el('span', { class: 'audit-choice-hint' }, hint));
  label.append(input, words);
  return { input, label };
}

// A help paragraph whose `quoted` parts are set as code.
function helpWithCode(text) {
  const p = el('p', { class: 'opt-help' });
  text.split('`').forEach((part, i) => { if (part) p.append(i % 2 ? el('code', null, part) : part); });
  return p;
}

export function renderSection(root) {
  const view = { status: null, busy: false, error: null };

  const group = el('fieldset', { class: 'audit-choices' });
  group.append(el('legend', { class: 'opt-label' }, 'Audit collector'));
  const byDefault = choice('default', 'Default collector', 'Built in, no root. Turns detailed logging off.');
  const detailed = choice('helper', 'Detailed logging', 'Catches everything, via Ombrel Terminal Auditor.');
  group.append(byDefault.label, detailed.label);

  const statusLine = el('div', { class: 'audit-status-line', role: 'status' });
  const pill = el('span', { class: 'opt-pill audit-status-pill' });
  statusLine.append(pill);

  const lostLine = el('p', { class: 'opt-help audit-cmdlog-lost', role: 'status', hidden: true });

  const hintRow = el('div', { class: 'audit-hint-row', hidden: true });
  const hintButton = el('button', { type: 'button', class: 'btn primary' });
  const hintText = el('span', { class: 'opt-hint audit-hint-text' });
  hintRow.append(hintButton, hintText);

  const readsRow = el('div', { class: 'opt-row' });
  const reads = el('select', { id: 'audit-file-reads', 'aria-label': 'File reads to log' });
  for (const [value, text] of FILE_READS) reads.append(el('option', { value }, text));
  reads.value = 'sensitive';
  const readsControl = el('div', { class: 'opt-control' });
  readsControl.append(reads);
  readsRow.append(el('label', { class: 'opt-label', for: 'audit-file-reads' }, 'File reads to log'), readsControl);
  const readsHelp = el('p', { class: 'opt-help' }, 'File changes are always logged with detailed logging; reads only as chosen here.');

  const more = el('details', { class: 'opt-more audit-more-text' });
  more.append(el('summary', null, 'More'), helpWithCode(platformText('audit.about')),
    el('p', { class: 'opt-help' }, 'Every file a program in an Ombrel terminal creates, changes, renames or deletes is logged. Reads are many, so by default only reads of sensitive files are kept: keys and tokens, browser and mail data, startup files, Ombrel’s own data. System files are never logged.'),
    helpWithCode(platformText('audit.signing')));

  root.replaceChildren(group, statusLine, hintRow, lostLine, readsRow, readsHelp, more);

  let hintCommand = null;
  hintButton.addEventListener('click', () => {
    if (hintCommand) invoke(hintCommand).catch(() => {});
  });

  function paint() {
    const s = view.status;
    if (!s) return;
    const on = s.choice === 'helper';
    if (!view.busy) {
      detailed.input.checked = on;
      byDefault.input.checked = !on;
    }
    detailed.input.disabled = view.busy || (!on && s.plist_bundled !== true && s.bundled !== true);
    byDefault.input.disabled = view.busy;
    group.classList.toggle('busy', view.busy);
    const stateOn = s.state === 'on';
    if (!view.busy) pill.textContent = view.error || s.register_error || (stateOn && s.warning) || s.line || '';
    const calm = !view.error && (stateOn || s.state === 'off') && !s.register_error && !(stateOn && s.warning);
    pill.classList.toggle('ok', calm && stateOn);
    pill.classList.toggle('warn', !calm);
    if (s.state === 'needs_approval') {
      hintButton.textContent = platformText('audit.approveButton');
      hintText.textContent = platformText('audit.approveHint');
      hintCommand = 'audit_helper_approve';
      hintRow.hidden = false;
    } else if (s.state === 'needs_fda') {
      hintButton.textContent = platformText('audit.accessButton');
      hintText.textContent = platformText('audit.accessHint')
        + (s.regrant_fda === true ? platformText('audit.accessRegrant') : '')
        + platformText('audit.accessMissing');
      hintCommand = 'audit_helper_fda';
      hintRow.hidden = false;
    } else {
      hintCommand = null;
      hintRow.hidden = true;
    }
    // Where there is no settings pane to open, the hint stands alone.
    hintButton.hidden = !hintButton.textContent;
  }

  // Commands that never reached the command log: said once the first is lost, counted after.
  async function readLost() {
    let status;
    try { status = await invoke('cmdlog_status'); } catch { return; }
    const lost = status && Number.isInteger(status.lost) ? status.lost : 0;
    lostLine.hidden = lost <= 0;
    if (lost <= 0) return;
    const what = lost === 1 ? '1 command' : `${lost.toLocaleString('en-US')} commands`;
    lostLine.textContent = `${what} couldn’t be recorded in the command log`
      + (typeof status.reason === 'string' && status.reason ? ` (${status.reason}).` : '.');
  }

  async function read() {
    readLost();
    if (view.busy) return;
    let status;
    try { status = await invoke('audit_collector'); } catch { return; }
    // A turn that started while this reading was on its way has the last word.
    if (view.busy || !status || typeof status !== 'object') return;
    view.status = status;
    paint();
  }

  async function turn(wantOn) {
    if (view.busy) return;
    view.busy = true;
    pill.textContent = wantOn ? 'Turning on…' : 'Turning off…';
    paint();
    try {
      const status = await invoke(wantOn ? 'audit_helper_enable' : 'audit_helper_disable');
      if (status && typeof status === 'object') view.status = status;
      view.error = null;
    } catch (e) {
      view.error = messageOf(e);
    }
    view.busy = false;
    paint();
  }

  detailed.input.addEventListener('change', () => { if (detailed.input.checked) turn(true); });
  byDefault.input.addEventListener('change', () => { if (byDefault.input.checked) turn(false); });

  invoke('options_get').then((o) => {
    const value = o && typeof o === 'object' ? o.audit_file_reads : undefined;
    reads.value = FILE_READS.some(([v]) => v === value) ? value : 'sensitive';
  }, () => {});
  reads.addEventListener('change', () => {
    invoke('options_set', { key: 'audit_file_reads', value: reads.value }).catch(() => {});
  });

  read();
  const timer = setInterval(read, READ_MS);
  return () => clearInterval(timer);
}
