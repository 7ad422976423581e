// The SANDBOX badge: in a sandbox session's sidebar row and pane heads a button that opens the
// session's sandbox settings, in the status bar the same mark without the click.

import { svgIcon } from '../env.js';
import { sandboxSummary } from '../sandbox-spec.js';
import { openSandboxDialog } from './dialog.js';

const SHIELD = 'M8 1.8l5 1.9v3.9c0 3.1-2.1 5.6-5 6.6-2.9-1-5-3.5-5-6.6V3.7z';

function shield() {
  const svg = svgIcon(SHIELD);
  svg.setAttribute('class', 'sb-shield');
  return svg;
}

export const tabSummary = (tab) => sandboxSummary(tab && tab.sandbox);

// Its tooltip and accessible name follow the session's spec and its VM's state.
export function paintBadge(badge, tab) {
  const summary = tabSummary(tab);
  const tip = `${summary} (click to view or change)`;
  if (badge.title !== tip) badge.title = tip;
  const name = `Sandbox settings: ${summary}`;
  if (badge.getAttribute('aria-label') !== name) badge.setAttribute('aria-label', name);
}

export function sandboxBadge(tab) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'sandbox-badge';
  b.append(shield(), 'SANDBOX');
  paintBadge(b, tab);
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    openSandboxDialog({ mode: 'edit', tab });
  });
  b.addEventListener('pointerdown', (e) => e.stopPropagation());
  return b;
}

// The status bar's mark and the shown session's summary, or nothing when it isn't walled.
export function paintStatus(place, tab) {
  const walled = !!(tab && tab.sandbox);
  if (place.hidden !== !walled) place.hidden = !walled;
  if (!walled) return;
  let mark = place.querySelector('.sandbox-badge');
  let text = place.querySelector('.status-sandbox-text');
  if (!mark || !text) {
    mark = document.createElement('span');
    mark.className = 'sandbox-badge static';
    mark.setAttribute('aria-hidden', 'true');
    mark.append(shield(), 'SANDBOX');
    text = document.createElement('span');
    text.className = 'status-sandbox-text';
    place.replaceChildren(mark, text);
  }
  const summary = tabSummary(tab);
  if (text.textContent !== summary) text.textContent = summary;
}
