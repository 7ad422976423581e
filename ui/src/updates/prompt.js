// The status-bar chip and the update prompt: a small non-modal card above the status bar after
// an automatic check finds an update. The card never takes focus by itself; Later in one window
// puts it away in every window.
import { announce, doc, el, invoke, messageOf, options, toast } from './env.js';
import { dialogOpen, showLog } from './dialog.js';
import { updateAndRestart } from './flow.js';
import { downloading } from './text.js';

const LINE = 'Would you like to update now, or get slimed out by bugs and hackers?';
const RETRY_MS = 1500;

export const prompt = { ui: null, version: null, busy: false, back: null, said: '', pending: null, timer: null };
let announced = null;

const chip = () => doc.getElementById('status-update');

export function showChip(version, quiet) {
  const node = chip();
  if (!version) {
    hidePrompt();
    if (node) node.hidden = true;
    return;
  }
  if (node) {
    node.textContent = `Update ${version}`;
    node.hidden = false;
  }
  if (version !== announced && !quiet) {
    announced = version;
    announce(`Ombrel Terminal ${version} is ready to install. It's in Options, Updates, or the Update button in the status bar.`);
  }
}

function visible(node) {
  return node && node.isConnected && !node.hidden && !node.closest('[hidden]');
}

// Something modal is on screen: Options, an overlay, a modal element or an open dialog.
function blocked() {
  const o = options();
  if (o && typeof o.isOpen === 'function' && o.isOpen()) return true;
  if (dialogOpen()) return true;
  const card = prompt.ui && prompt.ui.card;
  const busy = [...doc.querySelectorAll('.overlay, [aria-modal="true"], dialog[open]')];
  return busy.some((n) => n !== card && !(card && card.contains(n)) && visible(n));
}

function setStatus(text, error, say) {
  const ui = prompt.ui;
  ui.status.textContent = text;
  ui.status.hidden = !text;
  ui.status.classList.toggle('error', !!error);
  if (text && say) announce(text, error);
}

function build() {
  if (prompt.ui) return prompt.ui;
  const card = el('div', {
    id: 'upd-prompt', class: 'upd-prompt', role: 'alertdialog', 'aria-modal': 'false',
    'aria-labelledby': 'upd-prompt-title', 'aria-describedby': 'upd-prompt-line upd-prompt-version', hidden: true,
  });
  const head = el('div', { class: 'upd-prompt-head' });
  const version = el('span', { id: 'upd-prompt-version', class: 'upd-prompt-version' });
  head.append(el('span', { class: 'upd-tag' }, 'Update'), version);
  const text = el('p', { class: 'upd-prompt-text' });
  text.append(el('b', { id: 'upd-prompt-title' }, 'Ombrel Terminal has an update.'), doc.createTextNode(' '),
    el('span', { id: 'upd-prompt-line' }, LINE));
  const status = el('p', { class: 'upd-prompt-status', role: 'status', hidden: true });
  const foot = el('div', { class: 'upd-prompt-foot' });
  const news = el('a', { href: '#', id: 'upd-prompt-news', title: 'What this update brings (the update log)' }, "What's new");
  const later = el('button', {
    type: 'button', id: 'upd-prompt-later', class: 'btn',
    title: 'Ask again at the next automatic check (12 hours) or the next launch',
  }, 'Later');
  const now = el('button', { type: 'button', id: 'upd-prompt-now', class: 'btn primary' }, 'Update now');
  foot.append(news, el('span', { class: 'upd-spacer' }), later, now);
  card.append(head, text, status, foot);
  const bar = doc.querySelector('.statusbar');
  if (bar) bar.after(card); else (doc.getElementById('frame') || doc.body).append(card);

  card.addEventListener('focusin', (e) => {
    if (!card.contains(e.relatedTarget)) prompt.back = e.relatedTarget || null;
  });
  card.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    if (!prompt.busy) later.click();
  });
  news.addEventListener('click', (e) => {
    e.preventDefault();
    const shown = prompt.version;
    invoke('update_log', { refresh: false })
      .then((log) => showLog(log, 'whatsnew', `What's new in Ombrel Terminal ${shown}`))
      .catch((err) => toast(`Couldn't show the update log: ${messageOf(err)}`, true));
  });
  later.addEventListener('click', () => {
    const shown = prompt.version;
    hidePrompt();
    if (shown) invoke('update_prompt_later', { version: shown }).catch(() => {});
  });
  now.addEventListener('click', () => updateNow());
  prompt.ui = { card, version, status, later, now };
  return prompt.ui;
}

export function hidePrompt() {
  prompt.pending = null;
  if (prompt.timer) { clearTimeout(prompt.timer); prompt.timer = null; }
  if (!prompt.ui || prompt.ui.card.hidden) return;
  const card = prompt.ui.card;
  const hadFocus = card.contains(doc.activeElement);
  card.hidden = true;
  prompt.version = null;
  if (!hadFocus) return;
  const target = [prompt.back, chip()].find((n) => visible(n) && typeof n.focus === 'function');
  if (target) target.focus(); else if (doc.activeElement) doc.activeElement.blur();
}

export function offerPrompt(payload) {
  prompt.pending = payload;
  tryPrompt();
}

export function tryPrompt() {
  if (prompt.timer) { clearTimeout(prompt.timer); prompt.timer = null; }
  const payload = prompt.pending;
  if (!payload) return;
  if (blocked()) {
    prompt.timer = setTimeout(tryPrompt, RETRY_MS);
    return;
  }
  prompt.pending = null;
  if (prompt.busy) return;
  const ui = build();
  const same = !ui.card.hidden && prompt.version === payload.version;
  prompt.version = payload.version;
  ui.version.textContent = `Version ${payload.version}`;
  setStatus('', false, false);
  ui.card.hidden = false;
  if (!same) {
    announced = payload.version;
    prompt.said = `Ombrel Terminal has an update, version ${payload.version}. ${LINE} Update now or Later, above the status bar.`;
    announce(prompt.said);
  }
}

export function promptLater(version) {
  if (prompt.pending && prompt.pending.version === version) {
    prompt.pending = null;
    if (prompt.timer) { clearTimeout(prompt.timer); prompt.timer = null; }
  }
  if (prompt.ui && !prompt.ui.card.hidden && prompt.version === version && !prompt.busy) hidePrompt();
}

export function promptProgress(progress) {
  if (!prompt.busy || !prompt.ui) return;
  setStatus(downloading(progress), false, false);
}

async function updateNow() {
  const ui = prompt.ui;
  if (prompt.busy) return;
  prompt.busy = true;
  ui.later.disabled = true;
  ui.now.disabled = true;
  setStatus('Downloading…', false, false);
  let keepBusy = false;
  try {
    const status = await invoke('update_status');
    if (!status || !status.available) {
      setStatus('There is no update to download any more. Check again in Options, Updates.', true, true);
    } else {
      const result = await updateAndRestart(status, (note) => setStatus(note, false, !!note),
        'Downloaded. It installs when you click Update now.');
      if (result && result.restart) keepBusy = true;
      else if (result && result.state === 'error') setStatus(result.error || "Couldn't update.", true, true);
    }
  } catch (e) {
    setStatus(messageOf(e) || "Couldn't update.", true, true);
  }
  if (keepBusy) return;
  prompt.busy = false;
  ui.later.disabled = false;
  ui.now.disabled = false;
}
