// The find bar over a terminal: the search add-on's highlights and ruler marks, the match count,
// next and previous, and Esc or × to close it and give the terminal the keyboard back.

import { focusWidgetSoon } from './keyboard.js';
import { loadLate } from './late.js';
import { focusedPane } from './model.js';

const kDecorations = {
  matchBackground: '#5a4a1f',
  activeMatchBackground: '#1f6a82',
  matchOverviewRuler: '#ffb03c',
  activeMatchColorOverviewRuler: '#5fe3ff',
};

export const countText = (index, total) => (total > 0 && index >= 0 ? `${index + 1}/${total}` : 'none');

function search(pane, bar, forward) {
  const text = bar.field.value;
  if (!pane.search) return false;
  if (!text) {
    pane.search.clearDecorations();
    bar.count.textContent = '';
    return false;
  }
  const options = { decorations: kDecorations };
  try {
    return forward ? pane.search.findNext(text, options) : pane.search.findPrevious(text, options);
  } catch (e) {
    return false;
  }
}

function closeFind(pane) {
  const bar = pane.findBar;
  if (!bar) return;
  pane.findBar = null;
  if (bar.off) bar.off.dispose();
  if (pane.search) pane.search.clearDecorations();
  bar.el.remove();
  focusWidgetSoon();
}

function button(text, name, action) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'find-btn';
  b.textContent = text;
  b.title = name;
  b.setAttribute('aria-label', name);
  b.addEventListener('click', (e) => { e.stopPropagation(); action(); });
  return b;
}

function buildBar(pane) {
  const el = document.createElement('div');
  el.className = 'find-bar';
  const field = document.createElement('input');
  field.type = 'text';
  field.className = 'find-field';
  field.placeholder = 'Find';
  field.setAttribute('aria-label', 'Find in pane');
  field.spellcheck = false;
  const count = document.createElement('span');
  count.className = 'find-count';
  count.setAttribute('aria-live', 'polite');
  const bar = { el, field, count, off: null };
  el.append(field, count,
    button('↑', 'Previous match', () => search(pane, bar, false)),
    button('↓', 'Next match', () => search(pane, bar, true)),
    button('×', 'Close find', () => closeFind(pane)));
  if (pane.search && typeof pane.search.onDidChangeResults === 'function') {
    bar.off = pane.search.onDidChangeResults((r) => {
      if (bar.field.value) bar.count.textContent = countText(r.resultIndex, r.resultCount);
    });
  }
  field.addEventListener('input', () => {
    if (pane.search) pane.search.clearDecorations();
    bar.count.textContent = '';
    if (field.value && !search(pane, bar, true)) bar.count.textContent = 'none';
  });
  field.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') {
      e.preventDefault();
      search(pane, bar, !e.shiftKey);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      closeFind(pane);
    }
  });
  for (const type of ['keyup', 'keypress']) field.addEventListener(type, (e) => e.stopPropagation());
  el.addEventListener('mousedown', (e) => e.stopPropagation());
  return bar;
}

export function openFind(pane = focusedPane()) {
  if (!pane || pane.dead) return null;
  if (!pane.findBar) {
    pane.findBar = buildBar(pane);
    pane.el.append(pane.findBar.el);
  }
  pane.findBar.field.focus();
  pane.findBar.field.select();
  return pane.findBar;
}

// The search add-on is one of the scripts loaded after the start: asked for before, the bar waits.
export const findCommands = () => ({
  find: () => {
    if (!window.SearchAddon) return loadLate().then(() => { openFind(); });
    openFind();
    return undefined;
  },
});
