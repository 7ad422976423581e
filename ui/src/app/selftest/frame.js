// Self-test steps of the frame in a real window: sizes, fonts, drag regions and colours that
// only a real layout shows, and the live regions, the toast and the confirmation dialog.

import { byId, root, sleep } from '../env.js';
import { askConfirm, toast } from '../frame.js';
import { maximizeLook, parseDecorationLayout, windowFacts } from '../window-frame.js';
import { checklist, colour, px, rect } from './support.js';

// Sizes, drag regions and the look that only a real window shows.
export function smokeLayout(details) {
  const { expect, done } = checklist(details, 'layoutFailed');
  const frame = byId('frame');
  const cs = (el) => getComputedStyle(el);
  // Square where nothing composites or the window fills the screen, else rounded.
  const square = root.classList.contains('solid-frame') || root.classList.contains('maximized');
  expect('frame', cs(frame).borderTopLeftRadius === (square ? '0px' : '12px') && cs(frame).borderTopWidth === '1px' &&
    cs(frame).position === 'fixed' && cs(frame).flexDirection === 'column');
  const titlebar = document.querySelector('.titlebar');
  expect('titlebar', px(rect(titlebar).height) === 46 && cs(titlebar).columnGap === '16px');
  const statusbar = document.querySelector('.statusbar');
  expect('statusbar', px(rect(statusbar).height) === 28 && cs(statusbar).fontSize === '11.5px');
  const sidebar = byId('sidebar');
  expect('sidebar', sidebar.classList.contains('collapsed') || px(rect(sidebar).width) === 248);
  expect('workspace', cs(byId('workspace')).paddingTop === '10px');
  expect('body-font', cs(document.body).fontFamily.startsWith('Inter') && cs(document.body).fontSize === '13px');
  const mark = document.querySelector('.brand-mark');
  expect('brand', cs(mark).fontFamily.startsWith('"Chakra Petch"') && cs(mark).fontWeight === '700' &&
    cs(mark).fontSize === '16px' && cs(mark).letterSpacing === '3.84px');

  if (root.classList.contains('desktop-frame')) desktopFrame(expect);
  else macLights(expect, titlebar);

  // A press on the brand's words or the title lands on the drag region itself; buttons don't.
  const at = (el) => { const r = rect(el); return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); };
  expect('drag-brand', at(mark) === document.querySelector('.brand'));
  expect('drag-title', at(byId('title-center')) === byId('title-center'));
  const close = byId('btn-close');
  expect('drag-buttons', close.hidden || (at(close) === close && !close.hasAttribute('data-ot-drag-region')));

  // [hidden] wins over every display rule; the hints stay at this width.
  const agents = byId('status-agents');
  expect('hidden-wins', agents.hidden && cs(agents).display === 'none');
  const hints = [...document.querySelectorAll('.statusbar .hint')].filter((h) => !h.hidden);
  expect('hints-wide', window.innerWidth < 900 || hints.every((h) => cs(h).display !== 'none'));

  // Stacking: the confirmation sits above the other overlays.
  expect('stacking', cs(byId('help')).zIndex === '10' && cs(byId('confirm')).zIndex === '11');

  return done();
}

// The Mac's traffic lights: 12 px circles 8 px apart, coloured while the window has the focus.
function macLights(expect, titlebar) {
  const cs = (el) => getComputedStyle(el);
  const lights = ['btn-close', 'btn-min', 'btn-zoom'].map(byId);
  expect('lights-size', lights.every((b) => px(rect(b).width) === 12 && px(rect(b).height) === 12 &&
    cs(b).borderTopLeftRadius === '50%'));
  expect('lights-gap', px(rect(lights[1]).left - rect(lights[0]).right) === 8);
  const wasBlurred = document.body.classList.contains('window-blurred');
  document.body.classList.remove('window-blurred');
  const lit = lights.map((b) => colour(b, 'backgroundColor'));
  document.body.classList.add('window-blurred');
  const line = colour(titlebar, 'borderBottomColor');
  const grey = lights.map((b) => colour(b, 'backgroundColor'));
  document.body.classList.toggle('window-blurred', wasBlurred);
  expect('lights-colours', lit.join() === 'rgb(255, 95, 87),rgb(254, 188, 46),rgb(40, 200, 64)');
  expect('lights-blurred', grey.every((c) => c === line));
}

// This desktop's frame: its buttons where its layout puts them, flat, named; no margin where
// nothing composites; a resize handle with its cursor on every edge; the menu bar's row.
function desktopFrame(expect) {
  const facts = windowFacts() || {};
  const cs = (el) => getComputedStyle(el);
  const frame = byId('frame');
  if (root.classList.contains('solid-frame')) {
    const r = rect(frame);
    expect('solid-margin', px(r.left) === 0 && px(r.top) === 0 && px(r.width) === innerWidth && px(r.height) === innerHeight &&
      cs(frame).borderBottomRightRadius === '0px');
  }
  const { left, right } = parseDecorationLayout(facts.layout);
  const ids = { minimize: 'btn-min', maximize: 'btn-zoom', close: 'btn-close' };
  const shown = (side) => [...document.querySelectorAll(`.wm-buttons.${side} .wm-button`)].filter((b) => !b.hidden).map((b) => b.id);
  expect('buttons-order', shown('left').join() === left.map((n) => ids[n]).join() &&
    shown('right').join() === right.map((n) => ids[n]).join());
  const buttons = [...left, ...right].map((n) => byId(ids[n]));
  expect('buttons-flat', buttons.every((b) => px(rect(b).width) === 24 && px(rect(b).height) === 24 &&
    colour(b, 'backgroundColor') === 'rgba(0, 0, 0, 0)'));
  expect('buttons-names', byId('btn-close').getAttribute('aria-label') === 'Close window' &&
    byId('btn-min').getAttribute('aria-label') === 'Minimize window' &&
    byId('btn-zoom').getAttribute('aria-label') === maximizeLook(facts.maximized === true).name);
  expect('lights-gone', document.querySelector('.lights').hidden);
  const corner = document.querySelector('.resize-edge.southeast');
  const edge = document.querySelector('.resize-edge.east');
  expect('resize-edges', !!corner && cs(corner).cursor === 'se-resize' && cs(edge).cursor === 'e-resize' &&
    (root.classList.contains('maximized') || document.elementFromPoint(innerWidth - 2, innerHeight - 2) === corner));
  const row = byId('menu-row');
  expect('menu-row', !facts.menuBar || (!!row && row.previousElementSibling === document.querySelector('.titlebar') &&
    px(rect(row).height) === 28));
}

// The live regions, the toast's place and the confirmation dialog over a real overlay.
export async function smokeA11y(details) {
  const { expect, done } = checklist(details, 'a11yFailed');
  const polite = byId('sr-polite');
  const alert = byId('sr-alert');
  expect('regions', polite.getAttribute('aria-live') === 'polite' && alert.getAttribute('aria-live') === 'assertive' &&
    polite.getBoundingClientRect().width <= 1);

  toast('Self-test toast');
  await sleep(120);
  const t = byId('toast');
  const tr = rect(t);
  expect('toast', t.parentElement === byId('frame') && getComputedStyle(t).zIndex === '12' &&
    Math.abs(innerHeight - tr.bottom - 40) <= 2 && Math.abs(tr.left + tr.width / 2 - innerWidth / 2) <= 2 &&
    polite.textContent === 'Self-test toast');
  toast('Self-test toast');
  const emptied = polite.textContent === '';
  await sleep(120);
  expect('toast-twice', emptied && polite.textContent === 'Self-test toast');
  toast('Self-test error', { error: true });
  await sleep(120);
  expect('toast-error', t.classList.contains('error') && alert.textContent === 'Self-test error');
  t.hidden = true;

  // A confirmation asked while another overlay is open shows above it, Cancel focused.
  const help = byId('help');
  help.hidden = false;
  const answer = askConfirm({ title: 'Self-test?', body: 'Checking the dialog.', items: ['vim', 'vim', 'less'], ok: 'Quit' });
  const again = askConfirm({ title: 'Another?' });
  await sleep(50);
  const cancel = byId('confirm-cancel');
  const centre = rect(byId('confirm').querySelector('.dialog'));
  expect('confirm-top', document.elementFromPoint(centre.left + 10, centre.top + 10).closest('#confirm') !== null);
  expect('confirm-focus', document.activeElement === cancel);
  expect('confirm-items', byId('confirm-list').children.length === 2 && again === answer);
  byId('confirm').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  expect('confirm-escape', (await answer) === false && byId('confirm').hidden);
  help.hidden = true;

  return done();
}
