// Panels that open by themselves (the Permissions panel at start, What's new, an agent's request)
// show without taking the keyboard: the person may be typing into a terminal, and a Space or
// Return meant for the shell must never press a button they didn't see coming. Such a panel is
// marked quiet; the keyboard code treats a quiet panel as absent, so keys stay with the terminal
// and a terminal still takes the keyboard when it comes. A press inside the panel, or its own
// command, makes it an ordinary panel that holds the keyboard.

export const kQuietAttribute = 'data-ot-quiet';

export const isQuiet = (node) => !!(node && node.closest && node.closest(`[${kQuietAttribute}]`));

const watched = new WeakSet();

function showQuietly(overlay) {
  overlay.setAttribute(kQuietAttribute, '');
  if (watched.has(overlay)) return;
  watched.add(overlay);
  overlay.addEventListener('focusin', () => overlay.removeAttribute(kQuietAttribute));
}

const showLoudly = (overlay) => overlay.removeAttribute(kQuietAttribute);

export const shownQuietly = (overlay) => !!overlay && overlay.hasAttribute(kQuietAttribute);

// The shown overlays that hold the keyboard, for querySelector.
export const kHoldingOverlays = `.overlay:not([hidden]):not([${kQuietAttribute}])`;

// After an overlay was unhidden: quietly when it came by itself (a quiet one stays quiet, a loud
// one stays loud), else it takes the keyboard into `focus`.
export function takeKeyboardUnlessQuiet(overlay, { quiet, opening, focus }) {
  if (quiet) {
    if (opening) showQuietly(overlay);
  } else {
    showLoudly(overlay);
    focus.focus();
  }
}

// Hides an overlay; the keyboard goes back to `before` only where the overlay had taken it, and
// otherwise stays wherever the person typed meanwhile.
export function hideGivingKeyboardBack(overlay, before) {
  const hadKeyboard = !shownQuietly(overlay);
  overlay.hidden = true;
  showLoudly(overlay);
  if (hadKeyboard && before && before.isConnected && typeof before.focus === 'function') before.focus();
}
