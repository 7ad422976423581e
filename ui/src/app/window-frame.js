// The window's frame as a Linux desktop has it, from the facts its shell gives: the title bar's
// buttons on the sides the desktop's layout puts them, drawn as the desktop draws them; a square,
// opaque frame where nothing composites; the row below the title bar where the window's menu bar
// lies; and resize handles on every edge and corner. The Mac's traffic lights stay where no
// facts come.

import { appWindow, byId, root, shell, svgIcon } from './env.js';

const BUTTONS = {
  minimize: { id: 'btn-min', name: 'Minimize window', icon: 'M4 11.5h8' },
  maximize: { id: 'btn-zoom', name: 'Maximize window', icon: 'M4.5 4.5h7v7h-7z' },
  close: { id: 'btn-close', name: 'Close window', icon: 'M4.5 4.5l7 7M11.5 4.5l-7 7' },
};
const RESTORE = { name: 'Restore window', icon: 'M4.5 6.5h5v5h-5zM6.5 6.5v-2h5v5h-2' };

// The toolkit's "left:right" decoration layout as the buttons drawn on each side, in order;
// names this title bar draws no button for (menu, icon, appmenu, spacer) are passed over, and a
// name given twice counts once, where it first stands.
export function parseDecorationLayout(text) {
  const seen = new Set();
  const side = (part) => String(part || '').split(',').map((name) => name.trim())
    .filter((name) => Object.prototype.hasOwnProperty.call(BUTTONS, name) && !seen.has(name) && seen.add(name));
  const [left, right] = String(text == null ? '' : text).split(':');
  return { left: side(left), right: side(right) };
}

// The accessible name and icon of the maximize button in the window's state.
export const maximizeLook = (maximized) => (maximized ? RESTORE : BUTTONS.maximize);

const EDGES = ['North', 'South', 'East', 'West', 'NorthEast', 'NorthWest', 'SouthEast', 'SouthWest'];
const MENU_ROW_HEIGHT = 28;

const state = { facts: null, sides: null };

const setIcon = (button, d) => button.replaceChildren(svgIcon(d));

// The buttons leave the traffic lights for the sides of the title bar: the left ones before the
// brand, the right ones after the chips; a button the layout leaves out is not shown.
function placeButtons(facts) {
  const titlebar = document.querySelector('.titlebar');
  if (!titlebar) return;
  const { left, right } = parseDecorationLayout(facts.layout);
  const key = `${left}:${right}`;
  if (state.sides !== key) {
    state.sides = key;
    const lights = titlebar.querySelector('.lights');
    if (lights) lights.hidden = true;
    const box = (side) => {
      let el = titlebar.querySelector(`.wm-buttons.${side}`);
      if (!el) {
        el = document.createElement('div');
        el.className = `wm-buttons ${side}`;
        if (side === 'left') titlebar.prepend(el);
        else titlebar.append(el);
      }
      return el;
    };
    const sides = { left: box('left'), right: box('right') };
    for (const [name, spec] of Object.entries(BUTTONS)) {
      const button = byId(spec.id);
      if (!button) continue;
      button.className = `wm-button ${name}`;
      const where = left.includes(name) ? 'left' : right.includes(name) ? 'right' : null;
      button.hidden = !where;
      if (!where && lights) lights.append(button);
      if (name !== 'maximize') {
        button.setAttribute('aria-label', spec.name);
        button.title = spec.name;
        setIcon(button, spec.icon);
      }
    }
    // The order within a side is the layout's.
    for (const side of ['left', 'right']) {
      for (const name of side === 'left' ? left : right) sides[side].append(byId(BUTTONS[name].id));
      sides[side].hidden = sides[side].children.length === 0;
    }
  }
  const zoom = byId('btn-zoom');
  if (zoom) {
    const look = maximizeLook(facts.maximized === true);
    if (zoom.getAttribute('aria-label') !== look.name) {
      zoom.setAttribute('aria-label', look.name);
      zoom.title = look.name;
      setIcon(zoom, look.icon);
    }
  }
}

// The menu bar lies over this row, the words in the theme's colours.
const menuRow = { el: null, sent: '' };
function followMenuRow(facts) {
  const titlebar = document.querySelector('.titlebar');
  root.classList.toggle('with-menu-row', !!(facts.menuBar && titlebar));
  if (!facts.menuBar || !titlebar) {
    if (menuRow.el) { menuRow.el.remove(); menuRow.el = null; menuRow.sent = ''; }
    return;
  }
  if (!menuRow.el) {
    const el = document.createElement('div');
    el.id = 'menu-row';
    el.className = 'menu-row';
    // Its empty part moves the window, as the title bar above it does.
    el.setAttribute('data-ot-drag-region', '');
    el.style.height = `${MENU_ROW_HEIGHT}px`;
    titlebar.after(el);
    menuRow.el = el;
  }
  sendMenuRow();
}

function sendMenuRow() {
  if (!menuRow.el || typeof appWindow.setMenuRow !== 'function') return;
  const style = getComputedStyle(root);
  const row = {
    top: Math.round(menuRow.el.getBoundingClientRect().top),
    height: MENU_ROW_HEIGHT - 1,  // above the row's bottom line
    color: style.getPropertyValue('--text-dim').trim(),
    accent: style.getPropertyValue('--accent').trim(),
  };
  const text = JSON.stringify(row);
  if (text === menuRow.sent) return;
  menuRow.sent = text;
  appWindow.setMenuRow(row).catch(() => {});
}

// Edges that resize the window through the desktop's own drag, each showing its resize cursor.
function buildEdges() {
  if (byId('resize-edges')) return;
  const box = document.createElement('div');
  box.id = 'resize-edges';
  box.className = 'resize-edges';
  box.setAttribute('aria-hidden', 'true');
  for (const direction of EDGES) {
    const edge = document.createElement('div');
    edge.className = `resize-edge ${direction.toLowerCase()}`;
    edge.dataset.direction = direction;
    edge.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      if (typeof appWindow.startResizeDragging === 'function') appWindow.startResizeDragging(direction).catch(() => {});
    });
    box.append(edge);
  }
  document.body.append(box);
}

function applyFacts(facts) {
  state.facts = facts;
  root.classList.add('desktop-frame');
  // Without a compositor a transparent corner would show black: the frame fills the window.
  root.classList.toggle('solid-frame', facts.composited !== true);
  root.classList.toggle('maximized', facts.maximized === true);
  placeButtons(facts);
  followMenuRow(facts);
  buildEdges();
}

// Nothing changes where the shell gives no facts: the Mac's frame and lights stay as they are.
export function wireWindowFrame() {
  const desktop = shell && shell.desktop;
  if (!desktop || typeof desktop.onWindowFacts !== 'function') return;
  desktop.onWindowFacts(applyFacts);
  // The row moves with the frame (full screen drops its border) and its words with the theme.
  window.addEventListener('resize', () => sendMenuRow());
  new MutationObserver(() => sendMenuRow()).observe(root, { attributes: true, attributeFilter: ['style', 'class'] });
}

export const windowFacts = () => state.facts;
