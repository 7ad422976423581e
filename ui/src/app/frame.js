// The frame's helpers that every page file uses, through the globals the entry sets: spoken
// announcements, toasts, the one confirmation dialog and the sentence naming what still runs.

import { byId } from './env.js';
import { focusWidgetSoon, setQuestionOpen } from './keyboard.js';

// ---- Announcements (OTAnnounce) ----

const regionTimers = new Map();

// The region is emptied first, so the same message sent twice is read twice.
export function announce(text, assertive) {
  if (assertive && typeof assertive === 'object') assertive = assertive.assertive;
  const region = byId(assertive ? 'sr-alert' : 'sr-polite');
  if (!region) return;
  for (const timer of regionTimers.get(region) || []) clearTimeout(timer);
  regionTimers.delete(region);
  if (!text) return;
  region.textContent = '';
  const write = setTimeout(() => {
    region.textContent = String(text);
    regionTimers.set(region, [setTimeout(() => { region.textContent = ''; }, 8000)]);
  }, 60);
  regionTimers.set(region, [write]);
}

// ---- Toasts (OTToast) ----

const toastState = { el: null, timer: 0, time: 0, hover: false, focus: false };

const hideToastAfter = (ms) => {
  clearTimeout(toastState.timer);
  if (toastState.hover || toastState.focus) return;
  toastState.timer = setTimeout(() => { toastState.el.hidden = true; }, ms);
};

const buildToast = () => {
  const el = document.createElement('div');
  el.id = 'toast';
  el.hidden = true;
  const left = () => hideToastAfter(Math.min(toastState.time, 2000));
  el.addEventListener('mouseenter', () => { toastState.hover = true; clearTimeout(toastState.timer); });
  el.addEventListener('mouseleave', () => { toastState.hover = false; left(); });
  el.addEventListener('focusin', () => { toastState.focus = true; clearTimeout(toastState.timer); });
  el.addEventListener('focusout', (e) => {
    if (el.contains(e.relatedTarget)) return;
    toastState.focus = false;
    left();
  });
  (byId('frame') || document.body).append(el);
  return el;
};

// One toast at a time, the newest replacing the last; an error stays longer and is read at once.
export function toast(message, error) {
  if (error && typeof error === 'object') error = error.error;
  if (!toastState.el) toastState.el = buildToast();
  const el = toastState.el;
  el.textContent = String(message);
  el.classList.toggle('error', !!error);
  el.hidden = false;
  announce(message, !!error);
  toastState.time = error ? 6500 : 3200;
  hideToastAfter(toastState.time);
}

// ---- The confirmation dialog (OTConfirm) and its sentence (OTRunning) ----

let openQuestion = null;   // the answer of the question on screen

const buildConfirm = (overlay) => {
  overlay.innerHTML = '';
  const dialog = document.createElement('div');
  dialog.className = 'dialog confirm-dialog';
  dialog.setAttribute('role', 'alertdialog');
  dialog.setAttribute('aria-modal', 'true');
  dialog.setAttribute('aria-labelledby', 'confirm-title');
  dialog.setAttribute('aria-describedby', 'confirm-body');
  dialog.innerHTML = '<h2 id="confirm-title"></h2><p id="confirm-body"></p><ul id="confirm-list" class="confirm-list"></ul>' +
    '<div class="dialog-actions"><button type="button" class="btn" id="confirm-cancel">Cancel</button>' +
    '<button type="button" class="btn danger" id="confirm-ok"></button></div>';
  overlay.append(dialog);
  return dialog;
};

// Answers true for the OK button; a question asked while one is open gets that one's answer.
export function askConfirm(question) {
  if (openQuestion) return openQuestion;
  const { title = '', body = '', items = [], ok = 'Close' } = question || {};
  const overlay = byId('confirm');
  if (!overlay) return Promise.resolve(false);
  if (!byId('confirm-ok')) buildConfirm(overlay);
  byId('confirm-title').textContent = title;
  byId('confirm-body').textContent = body;
  const list = byId('confirm-list');
  list.innerHTML = '';
  for (const item of [...new Set((items || []).map(String))]) {
    const li = document.createElement('li');
    li.textContent = item;
    list.append(li);
  }
  const okButton = byId('confirm-ok');
  const cancel = byId('confirm-cancel');
  okButton.textContent = ok;
  const before = document.activeElement;

  openQuestion = new Promise((resolve) => {
    const finish = (answer) => {
      overlay.hidden = true;
      overlay.removeEventListener('keydown', onKey);
      overlay.removeEventListener('mousedown', onBackdrop);
      okButton.onclick = null;
      cancel.onclick = null;
      openQuestion = null;
      setQuestionOpen(false);
      if (before && before.isConnected && typeof before.focus === 'function') before.focus();
      if (!answer) focusWidgetSoon();
      resolve(answer);
    };
    const onKey = (e) => {
      e.stopPropagation();
      if (e.key === 'Escape') {
        e.preventDefault();
        finish(false);
      } else if (e.key === 'Tab') {
        e.preventDefault();
        (document.activeElement === cancel ? okButton : cancel).focus();
      }
    };
    const onBackdrop = (e) => { if (e.target === overlay) finish(false); };
    overlay.addEventListener('keydown', onKey);
    overlay.addEventListener('mousedown', onBackdrop);
    okButton.onclick = () => finish(true);
    cancel.onclick = () => finish(false);
  });
  setQuestionOpen(true);
  overlay.hidden = false;
  cancel.focus();
  return openQuestion;
}

export function running(names) {
  const list = Array.isArray(names) ? names : [];
  return list.length === 1 ? `${list[0]} is still running.` : `${list.length} programs are still running.`;
}
