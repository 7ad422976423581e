// The Keyboard Shortcuts list (the help overlay, filled from the registry after every change)
// and the one-line Key bindings section of Options › Keys.
import { capsOf, doc, el, registry } from './env.js';
import { helpSections, optionsLine } from './model.js';

const overlay = () => doc.getElementById('help');

function frame(help) {
  let grid = help.querySelector('.help-grid');
  if (grid) return grid;
  const dialog = el('div', { class: 'dialog help-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'help-title' });
  const head = el('header', { class: 'help-head' });
  const customize = el('button', { type: 'button', id: 'help-customize', class: 'help-customize' }, 'Customize…');
  const close = el('button', { type: 'button', id: 'help-close', class: 'help-close', 'aria-label': 'Close keyboard shortcuts' }, '×');
  head.append(el('h2', { id: 'help-title' }, 'Keyboard shortcuts'), customize, close);
  grid = el('div', { class: 'help-grid' });
  dialog.append(head, grid);
  help.append(dialog);
  close.addEventListener('click', () => toggleHelp(false));
  customize.addEventListener('click', () => {
    toggleHelp(false);
    if (window.OTKeys) window.OTKeys.open();
  });
  help.addEventListener('mousedown', (e) => { if (e.target === help) toggleHelp(false); });
  help.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); toggleHelp(false); }
  });
  return grid;
}

// The list's frame is there from the start, so its backdrop and Escape close it however it was
// shown; its rows are drawn when it shows, and again while it shows if the bindings change.
export function prepareHelp() {
  const help = overlay();
  if (help) frame(help);
}

export function refreshHelp() {
  const help = overlay();
  if (help && !help.hidden) renderHelp();
}

export function renderHelp() {
  const help = overlay();
  const C = registry();
  if (!help || !C) return;
  const grid = frame(help);
  grid.textContent = '';
  for (const section of helpSections(C)) {
    const box = el('section', { class: 'help-section' });
    box.append(el('h3', {}, section.title));
    for (const row of section.rows) {
      const line = el('div', { class: 'help-row' });
      const keys = el('span', { class: 'help-keys' });
      if (row.gesture) keys.append(el('span', { class: 'help-gesture' }, row.gesture));
      (row.bindings || []).forEach((b, i) => {
        if (i > 0) keys.append(el('span', { class: 'help-or' }, 'or'));
        keys.append(capsOf(C, b));
        keys.append(el('span', { class: 'sr-only' }, C.spoken(b)));
      });
      line.append(keys, el('span', { class: 'help-text' }, row.text));
      box.append(line);
    }
    grid.append(box);
  }
}

let helpBefore = null;

export function toggleHelp(show) {
  const help = overlay();
  if (!help) return;
  const want = show === undefined ? help.hidden : !!show;
  if (want === !help.hidden) return;
  if (want) {
    renderHelp();
    helpBefore = doc.activeElement;
    help.hidden = false;
    const close = doc.getElementById('help-close');
    if (close) close.focus();
  } else {
    help.hidden = true;
    if (helpBefore && helpBefore.isConnected && typeof helpBefore.focus === 'function') helpBefore.focus();
    helpBefore = null;
  }
}

export function optionsSection(open) {
  return {
    id: 'keybindings',
    title: 'Key bindings',
    render(content) {
      const C = registry();
      const line = el('p', { class: 'opt-help keys-options-line', title: 'Bind any command to keys, a chord, a mouse button or a modifier with the wheel.' },
        C ? optionsLine(C) : '');
      const button = el('button', { type: 'button', class: 'btn keys-options-open' }, 'Open Key Bindings…');
      button.addEventListener('click', () => open());
      if (C && typeof C.decorate === 'function') C.decorate(button, 'keybindings', 'Open Key Bindings…');
      content.append(line, button);
    },
  };
}
