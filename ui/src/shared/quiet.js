// Panels that open by themselves (the Permissions panel at start, What's new, an agent's request)
// show without taking the keyboard: the person may be typing into a terminal, and a Space or
// Return meant for the shell must never press a button they didn't see coming. Such a panel is
// marked quiet; the keyboard code treats a quiet panel as absent, so keys stay with the terminal
// and a terminal still takes the keyboard when it comes. A press inside the panel, or its own
// command, makes it an ordinary panel that holds the keyboard.

export const kQuietAttribute = 'data-ot-quiet';

export const isQuiet = (node) => !!(node && node.closest && node.closest(`[${kQuietAttribute}]`));

const watched = new WeakSet();

export function showQuietly(overlay) {
  overlay.setAttribute(kQuietAttribute, '');
  if (watched.has(overlay)) return;
  watched.add(overlay);
  overlay.addEventListener('focusin', () => overlay.removeAttribute(kQuietAttribute));
}

export const showLoudly = (overlay) => overlay.removeAttribute(kQuietAttribute);

export const shownQuietly = (overlay) => !!overlay && overlay.hasAttribute(kQuietAttribute);
