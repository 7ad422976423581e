// Options › Updates: the automatic-check switch, the status line, Check now, the offered update's
// card with its log and the update button, What's new and Version history. Rendered on every
// opening; paintOpen repaints it while Options shows it.
import { el, invoke, messageOf, options } from './env.js';
import { historyLink, whatsNewButton } from './dialog.js';
import { updateAndRestart } from './flow.js';
import { showChip } from './prompt.js';
import { ago, downloading, logEl } from './text.js';

const DEFAULT_NOTE = 'If something is still running in a terminal, Ombrel asks first. Your windows and sessions come back after the restart.';
const BUSY_STATES = ['checking', 'downloading', 'installing'];

export const section = { paintOpen: null };

function fallbackLog(status) {
  const a = status.available;
  return {
    current: status.current, offered: a.version, source: null,
    available: [{ version: a.version, date: String(a.date || '').slice(0, 10), notes: a.notes || '', available: true }],
  };
}

export function renderSection(root) {
  const view = { status: null, log: null, busy: false, note: '', progress: null, shownLog: '' };

  const auto = el('input', { type: 'checkbox', id: 'upd-auto' });
  const autoLabel = el('label', { class: 'upd-auto' });
  autoLabel.append(auto, ' Check for updates automatically (at launch and every 12 hours)');
  const line = el('p', { class: 'upd-line', id: 'upd-line' });
  const checkRow = el('div', { class: 'upd-row' });
  const check = el('button', { type: 'button', id: 'upd-check', class: 'btn' }, 'Check now');
  checkRow.append(check);
  const warn = el('p', { id: 'upd-warn', class: 'upd-warn', role: 'alert', hidden: true });
  const card = el('div', { id: 'upd-card', class: 'upd-card', hidden: true });
  const cardTitle = el('h4', { class: 'upd-card-title' });
  const logBox = el('div', { class: 'upd-log-box-small', role: 'region', 'aria-label': 'Update log', tabindex: '0' });
  const partial = el('p', { class: 'upd-partial', hidden: true },
    "The full update log couldn't be loaded: these are the notes this update came with.");
  const goRow = el('div', { class: 'upd-row' });
  const go = el('button', { type: 'button', id: 'upd-go', class: 'btn primary' });
  goRow.append(go);
  const note = el('p', { class: 'upd-note' });
  card.append(cardTitle, logBox, partial, goRow, note);
  const newsRow = el('div', { class: 'upd-row' });
  const news = el('button', { type: 'button', id: 'upd-whatsnew', class: 'btn', title: 'The update log: this version and every update before it' }, "What's new");
  newsRow.append(news, historyLink('upd-history'));
  root.replaceChildren(autoLabel, line, checkRow, warn, card, newsRow);

  function paint() {
    const s = view.status;
    if (!s) return;
    if (!s.configured) {
      autoLabel.hidden = true;
      checkRow.hidden = true;
      warn.hidden = true;
      card.hidden = true;
      line.textContent = s.packaged
        ? `Ombrel Terminal ${s.current}. Your system's package manager updates this copy, with the system's other updates.`
        : `Ombrel Terminal ${s.current}. This build doesn't update itself: it was built from source. Update it with git pull and scripts/build-app.sh.`;
      return;
    }
    autoLabel.hidden = false;
    checkRow.hidden = false;
    auto.checked = !!s.auto;
    const when = s.checked_at != null ? `last checked ${ago(s.checked_at)}` : 'not checked yet';
    const tail = s.state === 'checking' ? 'checking…' : s.state === 'current' ? `up to date (${when})` : when;
    line.textContent = `Ombrel Terminal ${s.current} · ${tail}`;
    check.disabled = view.busy || BUSY_STATES.includes(s.state);
    const warning = s.state === 'error' ? s.error : s.blocked;
    warn.textContent = warning || '';
    warn.hidden = !warning;
    const offered = s.available && s.state !== 'current';
    card.hidden = !offered;
    if (!offered) return;
    cardTitle.textContent = `Ombrel Terminal ${s.available.version} is available`;
    const log = view.log && view.log.offered ? view.log : fallbackLog(s);
    const key = JSON.stringify(log);
    if (key !== view.shownLog) {
      view.shownLog = key;
      logBox.replaceChildren(logEl(log, 'available'));
    }
    partial.hidden = log.source !== 'latest';
    go.textContent = s.state === 'downloading' ? downloading(view.progress || s.progress)
      : s.state === 'installing' ? 'Installing…' : s.state === 'ready' ? 'Restart to update' : 'Update and restart';
    go.disabled = view.busy || !!s.blocked || BUSY_STATES.includes(s.state);
    note.textContent = view.note || DEFAULT_NOTE;
  }

  async function loadLog() {
    view.log = null;
    if (!view.status || !view.status.available) return;
    try { view.log = await invoke('update_log', { refresh: false }); } catch { view.log = null; }
  }

  async function load() {
    try { view.status = await invoke('update_status'); } catch { return; }
    await loadLog();
    paint();
  }

  async function act(run) {
    if (view.busy) return;
    view.busy = true;
    paint();
    try {
      view.status = await run();
    } catch (e) {
      view.status = { ...view.status, state: 'error', error: messageOf(e) };
    }
    view.busy = false;
    view.progress = null;
    if (view.status && view.status.available) await loadLog();
    paint();
  }

  check.addEventListener('click', () => act(async () => {
    view.note = '';
    const status = await invoke('update_check');
    showChip(status && status.available ? status.available.version : null, false);
    return status;
  }));
  go.addEventListener('click', () => act(() => updateAndRestart(view.status, (text) => { view.note = text; paint(); })));
  auto.addEventListener('change', () => {
    // Repaints before the next status keep what the person just chose.
    if (view.status) view.status = { ...view.status, auto: auto.checked };
    const o = options();
    if (o && typeof o.set === 'function') Promise.resolve(o.set('update_auto', auto.checked)).catch(() => {});
  });
  news.addEventListener('click', () => whatsNewButton(view.status ? view.status.current : ''));

  section.paintOpen = (progress) => {
    if (progress) {
      view.progress = progress;
      if (view.status) view.status = { ...view.status, state: 'downloading' };
      paint();
    } else {
      load();
    }
  };
  const done = load();
  return Promise.resolve(done).then(() => () => { section.paintOpen = null; });
}
