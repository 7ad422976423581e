// What the font picker and the Options section share: the operations the main page script
// attached, the last known list of installed families, and small DOM helpers.

import { BUNDLED, validFamily } from './rules.js';

export const shared = {
  ops: null,           // the main page script's font operations, once attached
  installed: [],       // the last fonts_list answer, checked
  listeners: new Set(),  // refreshed by changed()
};

const invoke = (...args) => window.otShell.core.invoke(...args);

// Asks the core on every call: a font installed since the last one shows up.
export async function listFonts() {
  const answer = await invoke('fonts_list');
  const installed = answer && Array.isArray(answer.installed) ? answer.installed : [];
  const seen = new Set();
  shared.installed = installed.filter((f) => validFamily(f) && f !== BUNDLED && !seen.has(f) && seen.add(f));
  return shared.installed;
}

export function node(tag, attrs = {}, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : String(v));
  }
  if (text !== undefined) e.textContent = text;
  return e;
}

export function announce(text, assertive = false) {
  if (typeof window.OTAnnounce === 'function') {
    try { window.OTAnnounce(text, assertive); } catch (e) { /* spoken nowhere */ }
  }
}

export const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? e.message : String(e));

// A command's first key as the page writes it, '' when it has none or the registry isn't there.
export function keyOf(id) {
  const C = window.OTCommands;
  return (C && typeof C.shortcut === 'function' && C.shortcut(id)) || '';
}

// The zoom keys' sentence, from the commands' current keys; a key that is unbound is left out.
export function zoomKeysText() {
  const bigger = keyOf('font:1');
  const smaller = keyOf('font:-1');
  const reset = keyOf('font:0');
  const zoom = [bigger, smaller].filter(Boolean);
  const parts = [];
  if (zoom.length) parts.push(`${zoom.join(' and ')} zoom${zoom.length === 1 ? 's' : ''} on top of the size`);
  if (reset) parts.push(`${reset} resets`);
  return parts.length ? ` ${parts.join('; ')}.` : '';
}

export const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// Rounded to hundredths; NaN stays NaN.
export const hundredths = (v) => Math.round(Number(v) * 100) / 100;
export const tidySize = (v) => Math.min(32, Math.max(8, Math.round(v * 2) / 2));
export const tidyLine = (v) => Math.min(2, Math.max(1, Math.round(v * 100) / 100));
