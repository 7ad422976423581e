// The window's chrome: the title bar's lights and chips, the sidebar's buttons, the shortcuts
// list's ways out, and the marks for a blurred or full-screen window.

import { appWindow, byId, root } from './env.js';
import { followPanels } from './keyboard.js';
import { sessions } from './hooks.js';
import { runCommand } from './registry.js';
import { wireWindowFrame } from './window-frame.js';

const on = (id, type, fn) => {
  const el = byId(id);
  if (el) el.addEventListener(type, fn);
};

export function wireChrome() {
  on('btn-close', 'click', () => sessions.requestCloseWindow());
  on('btn-min', 'click', () => runCommand('minimize'));
  on('btn-zoom', 'click', () => runCommand('zoomWindow'));
  on('btn-new-tab', 'click', () => runCommand('newTab'));
  on('btn-new-sandbox', 'click', () => runCommand('newSandbox'));
  on('btn-theme', 'click', () => runCommand('themePicker'));
  on('btn-audit', 'click', () => runCommand('audit'));
  on('btn-help', 'click', () => runCommand('help'));
  wireWindowFrame();

  const help = byId('help');
  if (help) {
    help.addEventListener('mousedown', (e) => { if (e.target === help) help.hidden = true; });
    window.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && !help.hidden) { help.hidden = true; e.preventDefault(); }
    });
  }

  // A press on a panel's or picker's text rather than on one of its controls would hand the
  // keyboard to the page's body, out of the panel's reach: Escape and Tab would stop working in it,
  // and closing it would no longer give the keyboard back. The panel itself takes the focus instead.
  document.addEventListener('mousedown', (e) => {
    const panel = e.target instanceof Element ? e.target.closest('[role="dialog"], [role="alertdialog"]') : null;
    if (panel && !panel.hasAttribute('tabindex')) panel.tabIndex = -1;
  }, true);

  followPanels();

  // The page's own menus stand in for the browser's everywhere.
  document.addEventListener('contextmenu', (e) => e.preventDefault());

  const blurred = (off) => document.body.classList.toggle('window-blurred', off);
  window.addEventListener('blur', () => blurred(true));
  window.addEventListener('focus', () => blurred(false));
  blurred(!document.hasFocus());

  const checkFullscreen = () => {
    appWindow.isFullscreen().then((full) => full === true, () => false)
      .then((full) => root.classList.toggle('fullscreen', full));
  };
  window.addEventListener('resize', checkFullscreen);
  checkFullscreen();
}
