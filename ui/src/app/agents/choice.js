// The approval dialog #choice: one dialog on screen at a time, requests withdrawn while waiting
// skipped, buttons armed only after CHOICE_ARM_MS, keys guarded so a Return held or pressed as
// the dialog opens can't answer it, and the keyboard given back to the terminal afterwards.

import { byId } from '../env.js';
import { focusWidgetSoon } from '../keyboard.js';
import { lastPart } from './text.js';

export const CHOICE_ARM_MS = 500;

export const choice = { el: null, queue: Promise.resolve(), cancelled: new Set(), current: null };

function markup() {
  const el = byId('choice');
  if (el && !el.firstChild) {
    el.innerHTML = '<div class="dialog choice-dialog" role="alertdialog" aria-modal="true"'
      + ' aria-labelledby="choice-title" aria-describedby="choice-body choice-detail">'
      + '<h2 id="choice-title" tabindex="-1"></h2><p id="choice-body"></p>'
      + '<div id="choice-detail" class="choice-detail"></div>'
      + '<div id="choice-actions" class="dialog-actions"></div></div>';
  }
  choice.el = el;
  return el;
}

// A path that breaks into lines only after a "/".
function pathText(path) {
  const span = document.createElement('span');
  span.className = 'choice-path';
  const parts = String(path).split('/');
  parts.forEach((part, i) => {
    span.append(i < parts.length - 1 ? `${part}/` : part);
    if (i < parts.length - 1) span.append(document.createElement('wbr'));
  });
  return span;
}

function fillDetail(box, detail) {
  box.textContent = '';
  box.hidden = detail == null;
  if (detail == null) return;
  if (typeof detail === 'string') { box.textContent = detail; return; }
  const line = document.createElement('div');
  line.append(`${detail.label} `);
  const name = document.createElement('b');
  name.textContent = lastPart(detail.program);
  line.append(name, document.createElement('br'), pathText(detail.program));
  box.append(line);
  if (detail.script) {
    const runs = document.createElement('div');
    const script = document.createElement('b');
    script.textContent = lastPart(detail.script);
    runs.append('runs ', script, document.createElement('br'), pathText(detail.script));
    box.append(runs);
  }
  if (detail.warn) {
    const warn = document.createElement('div');
    warn.className = 'choice-warn';
    warn.textContent = detail.warn;
    box.append(warn);
  }
}

export function showChoice({ title, body, detail, options, req }) {
  if (req != null && choice.cancelled.has(req)) {
    choice.cancelled.delete(req);
    return Promise.resolve(null);
  }
  const el = markup();
  if (!el) return Promise.resolve(null);
  return new Promise((resolve) => {
    const shownAt = Date.now();
    const armed = () => Date.now() - shownAt >= CHOICE_ARM_MS;
    let accepted = null;  // the Enter or Space whose keydown was let through
    const keydown = (e) => {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); done(null); return; }
      if (e.key === 'Enter' || e.key === ' ') {
        if (!armed() || e.repeat) { e.preventDefault(); e.stopPropagation(); return; }
        accepted = e.key;
      }
      e.stopPropagation();
    };
    const keyup = (e) => {
      if ((e.key === 'Enter' || e.key === ' ') && accepted !== e.key) {
        e.preventDefault();
        e.stopPropagation();
        return;
      }
      accepted = null;
      e.stopPropagation();
    };
    function done(value) {
      if (choice.current !== current) return;
      choice.current = null;
      el.hidden = true;
      window.removeEventListener('keydown', keydown, true);
      window.removeEventListener('keyup', keyup, true);
      resolve(value);
      focusWidgetSoon();
    }
    const current = { req, done, shownAt };
    byId('choice-title').textContent = title || '';
    byId('choice-body').textContent = body || '';
    fillDetail(byId('choice-detail'), detail);
    const actions = byId('choice-actions');
    actions.textContent = '';
    let denyButton = null;
    for (const option of options) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'btn';
      if (option.primary) button.classList.add('primary');
      if (option.danger) button.classList.add('danger');
      if (option.deny) { button.classList.add('deny'); denyButton = denyButton || button; }
      if (option.title) button.title = option.title;
      button.textContent = option.label;
      button.addEventListener('click', () => { if (armed()) done(option.value); });
      actions.append(button);
    }
    choice.current = current;
    window.addEventListener('keydown', keydown, true);
    window.addEventListener('keyup', keyup, true);
    el.hidden = false;
    (denyButton || byId('choice-title')).focus();
  });
}

// Queued after whatever dialog is up or waiting; a failed dialog doesn't break the chain.
export function askChoice(options) {
  const shown = choice.queue.then(() => showChoice(options), () => showChoice(options));
  choice.queue = shown.catch(() => null);
  return shown;
}

// A request withdrawn by the core: closed when on screen, else skipped when its turn comes.
export function cancelChoice(req) {
  if (choice.current && choice.current.req === req) choice.current.done(null);
  else choice.cancelled.add(req);
}
