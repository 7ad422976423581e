// The window's side of the command registry (window.OTCommands, owned by commands.js): running
// a command by its id, its shortcut in texts and tooltips, and the status bar's hints. Each
// works without the registry too, as the page does before commands.js is there.

export const registry = () => window.OTCommands || null;

export function runCommand(id) {
  const reg = registry();
  if (reg && typeof reg.run === 'function') return reg.run(id);
  return false;
}

export const shortcutOf = (id) => {
  const reg = registry();
  return (reg && typeof reg.shortcut === 'function' && reg.shortcut(id)) || '';
};
// "Text (⌘D)" when the command has a shortcut.
export function withKey(text, id) {
  const keys = shortcutOf(id);
  return keys ? `${text} (${keys})` : text;
}
export function decorate(el, id, text) {
  const reg = registry();
  if (reg && typeof reg.decorate === 'function') reg.decorate(el, id, text);
  else { el.title = text; el.setAttribute('aria-label', text); }
}

// Status-bar hints follow the bindings; a command without one shows no hint.
export function paintHints() {
  const reg = registry();
  if (reg && typeof reg.refreshHints === 'function') {
    reg.refreshHints();
    return;
  }
  for (const kbd of document.querySelectorAll('kbd[data-cmd-keys]')) {
    const keys = reg && typeof reg.shortcut === 'function' ? reg.shortcut(kbd.dataset.cmdKeys) || '' : '';
    kbd.textContent = keys;
    const hint = kbd.closest('.hint') || kbd;
    hint.hidden = !keys;
  }
}
