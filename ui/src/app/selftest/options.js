// Self-test step of the Options panel (options.js) in the real window against the real store.

import { byId, invoke, shell, sleep } from '../env.js';
import { checklist, px, rect, waitFor } from './support.js';

// The Options panel in the real window: its frame, placement, focus and a store round trip.
export async function smokeOptions(details) {
  const panel = window.OTOptions;
  const { expect, done } = checklist(details, 'optionsFailed');
  if (!panel) return false;
  const before = byId('btn-help');
  before.focus();
  let changed = null;
  const unlisten = await shell.event.listen('options-changed', (e) => { changed = e.payload; });
  try {
    panel.open('sessions');
    // The panel places the focus once it is laid out; a loaded machine takes longer.
    await waitFor(() => document.activeElement === byId('opt-recent-expire'), 3000);
    await sleep(50);
    const overlay = byId('options');
    const dialog = overlay.querySelector('.dialog');
    const dr = rect(dialog);
    expect('open', panel.isOpen() && !overlay.hidden && panel.tab() === 'terminals');
    expect('size', Math.abs(dr.width - Math.min(820, innerWidth * 0.94)) <= 1.5 &&
      Math.abs(dr.height - Math.min(560, innerHeight * 0.88)) <= 1.5);
    const section = byId('opt-sessions');
    const main = section.closest('.opt-main');
    // Scrolled to the section's top, or as far as the panel scrolls when less follows it.
    expect('scrolled', Math.abs(rect(section).top - rect(main).top - 4) <= 1.5 || main.scrollTop === 0 ||
      main.scrollTop >= main.scrollHeight - main.clientHeight - 1);
    expect('focus', document.activeElement === byId('opt-recent-expire'));
    const side = overlay.querySelector('.opt-side');
    expect('columns', px(rect(side).width) === 184 && getComputedStyle(main).overflowY === 'auto');

    // Search: the Scrollback row under Terminals; Enter focuses the field.
    const search = byId('opt-search');
    search.focus();
    search.value = 'scrollback';
    search.dispatchEvent(new Event('input', { bubbles: true }));
    await sleep(50);
    expect('search', !byId('opt-results').hidden && byId('opt-results').textContent.includes('Scrollback'));
    search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    await sleep(100);
    const field = byId('opt-scrollback');
    expect('search-enter', document.activeElement === field);

    // The scrollback rule on the way to the real store.
    field.value = '999';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    expect('note', byId('opt-scrollback-note').textContent ===
      'Scrollback is between 1,000 and 250,000 lines: 1,000 will be used.' && !byId('opt-scrollback-note').hidden);
    field.dispatchEvent(new Event('change', { bubbles: true }));
    for (let i = 0; i < 40 && !(changed && changed.key === 'scrollback'); i++) await sleep(50);
    const stored = await invoke('options_get');
    expect('stored', stored.scrollback === 1000 && changed && changed.value === 1000 && field.value === '1000');

    // Esc closes the panel and gives the focus back.
    overlay.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    await sleep(50);
    expect('close', !panel.isOpen() && overlay.hidden && document.activeElement === before);
  } finally {
    if (panel.isOpen()) panel.close();
    unlisten();
  }
  return done();
}
