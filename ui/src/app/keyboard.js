// Where the keyboard goes back to: the focused pane's widget, unless a question, a panel or a
// dialog holds it. Every layer above gives the keyboard back through here; the confirmation
// question says while it is open.

import { nextFrame } from './env.js';
import { focusedPane } from './model.js';
import { isQuiet, kHoldingOverlays } from '../shared/quiet.js';

let asking = false;   // the frame's confirmation question is on screen

export const questionOpen = () => asking;
export const setQuestionOpen = (open) => { asking = !!open; };

// A panel, sheet, dialog or picker that holds the keyboard while it shows. A card that only
// offers something (aria-modal false) leaves the keyboard where it is, and so does a panel that
// opened by itself until the person reaches into it.
const PANELS = '.overlay:not([hidden]), dialog[open], [aria-modal="true"], ' +
  '[role="dialog"]:not([aria-modal="false"]), [role="alertdialog"]:not([aria-modal="false"])';
// Every panel hides by its hidden attribute, or leaves the document.
const shown = (el) => el.isConnected && !el.closest('[hidden]');
const holdsKeyboard = (el) => shown(el) && !isQuiet(el);
export const panelShown = (doc = document) => questionOpen() || [...doc.querySelectorAll(PANELS)].some(holdsKeyboard);

// The focused pane's widget takes the keyboard, unless a dialog or a panel is up and holds it.
export function focusWidgetNow() {
  if (questionOpen()) return;
  const pane = focusedPane();
  if (pane && pane.opened && !pane.dead && !document.querySelector(kHoldingOverlays)) pane.term.focus();
}

// The keyboard is nowhere: on the page's body, or on a control that went away or was hidden
// with the panel it was in.
function keyboardLost(doc) {
  const el = doc.activeElement;
  if (!el || el === doc.body || el === doc.documentElement) return true;
  return !shown(el);
}

// Whatever closes a panel (its buttons, Escape, a press outside it, its command again) and
// however it was opened, the keyboard goes back to the session's focused pane once no panel is
// left and the keyboard is nowhere: a panel opened before any terminal could take the keyboard
// (the Permissions panel at start) has nothing of its own to give it back to. Watched in one
// place, so no panel's own closing has to remember it.
export function followPanels() {
  const doc = document;
  if (typeof MutationObserver !== 'function' || !doc.body) return;
  const check = () => {
    // A page being torn down still reports its last changes.
    if (globalThis.document !== doc) return;
    if (keyboardLost(doc) && !panelShown(doc)) focusWidgetNow();
  };
  const observer = new MutationObserver(check);
  observer.observe(doc.documentElement, { subtree: true, attributes: true, attributeFilter: ['hidden', 'open'] });
  // Panels made afresh each time are taken out of the document when they close; the terminals'
  // rows, deeper down, change at every frame and are left out.
  for (const holder of [doc.body, doc.getElementById('frame')]) {
    if (holder) observer.observe(holder, { childList: true });
  }
  // A press on a panel's backdrop closes it in its mousedown, and the press then hands the
  // keyboard to the body: looked at again once the press is through.
  doc.addEventListener('focusout', (e) => { if (!e.relatedTarget) setTimeout(check, 0); }, true);
}

// At once, so no key typed meanwhile lands nowhere (a render detaches the element that had the
// keyboard), and again once the frame is drawn, after whatever else the frame moved.
export function focusWidgetSoon() {
  focusWidgetNow();
  nextFrame().then(focusWidgetNow);
}
