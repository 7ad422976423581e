// The person's own themes: the core's list (user_themes_list, then every user-themes event)
// merged into the page's theme table under "user:" keys, beside the built-in themes of
// themes.js, which are never touched. Publishes OTUserThemes; calls OTThemesChanged after every
// merge so the window repaints. Names and paths are only ever set as text.
(function () {
  'use strict';
  const shell = window.otShell;
  const invoke = shell.core.invoke;

  const READY_WAIT_MS = 1500;
  const USER_KEY = /^user:[a-z0-9-]{1,64}$/;

  let state = { dir: '', themes: [], problems: [] };
  const subscribers = new Set();

  const isUserKey = (key) => typeof key === 'string' && USER_KEY.test(key);
  const table = () => {
    if (!window.OT_THEMES || typeof window.OT_THEMES !== 'object') window.OT_THEMES = {};
    return window.OT_THEMES;
  };

  // A theme font as the font rules allow it; anything else leaves the theme without one.
  function checkedFont(font) {
    if (!font || typeof font !== 'object' || Array.isArray(font)) return null;
    const out = {};
    if (typeof font.family === 'string' && font.family.length >= 1 && font.family.length <= 64) {
      out.family = font.family;
    }
    if (typeof font.size === 'number' && font.size >= 8 && font.size <= 32 && font.size * 2 === Math.floor(font.size * 2)) {
      out.size = font.size;
    }
    return Object.keys(out).length ? out : null;
  }

  function merge(list) {
    if (!list || typeof list !== 'object' || !Array.isArray(list.themes)) return false;
    const themes = table();
    for (const key of Object.keys(themes)) if (isUserKey(key)) delete themes[key];
    for (const t of list.themes) {
      if (!t || typeof t !== 'object' || !isUserKey(t.id)) continue;
      if (!t.css || typeof t.css !== 'object' || !t.term || typeof t.term !== 'object' || !Array.isArray(t.swatch)) continue;
      const entry = {
        name: String(t.name),
        group: 'Your themes',
        dark: t.dark === true,
        css: t.css,
        term: t.term,
        swatch: t.swatch,
        user: true,
        folder: typeof t.folder === 'string' ? t.folder : '',
      };
      const font = checkedFont(t.font);
      if (font) entry.font = font;
      themes[t.id] = entry;
    }
    state = {
      dir: typeof list.dir === 'string' ? list.dir : String(list.dir == null ? '' : list.dir),
      themes: list.themes,
      problems: Array.isArray(list.problems) ? list.problems : [],
    };
    for (const fn of Array.from(subscribers)) {
      try { fn(state); } catch (e) { /* one subscriber's fault stays its own */ }
    }
    return true;
  }

  const changed = () => {
    if (typeof window.OTThemesChanged === 'function') {
      try { window.OTThemesChanged(); } catch (e) { console.error('Ombrel: repainting themes failed', e); }
    }
  };

  // The first list; a slow answer never holds the window up, and still repaints when it comes.
  const first = invoke('user_themes_list').then((list) => { if (merge(list)) changed(); }).catch(() => {});
  const ready = Promise.race([first, new Promise((resolve) => setTimeout(resolve, READY_WAIT_MS))]);

  try {
    shell.event.listen('user-themes', (event) => { if (merge(event && event.payload)) changed(); }).catch(() => {});
  } catch (e) { /* no events: the first list stays */ }

  async function openThemesFolder() {
    try {
      await invoke('user_themes_open');
    } catch (e) {
      const text = `Couldn't open the themes folder: ${e && typeof e === 'object' && 'message' in e ? e.message : String(e)}`;
      if (typeof window.OTAnnounce === 'function') window.OTAnnounce(text, true);
      return text;
    }
    return null;
  }

  if (window.OTCommands && typeof window.OTCommands.implement === 'function') {
    window.OTCommands.implement({ openThemesFolder: () => { openThemesFolder(); } });
  }

  // Options › Appearance: the themes folder, what loaded and what was skipped, as text only.
  function node(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  const appearance = {
    id: 'appearance',
    title: 'Appearance',
    render(content) {
      content.append(node('p', 'opt-help', 'Your own themes: one folder each in the themes folder. Copy “example” to start.'));
      const row = node('div', 'opt-row user-themes-row');
      const button = node('button', 'btn user-themes-open', 'Open Themes Folder');
      button.type = 'button';
      button.addEventListener('click', () => { openThemesFolder(); });
      const C = window.OTCommands;
      if (C && typeof C.decorate === 'function') C.decorate(button, 'openThemesFolder', 'Open Themes Folder');
      row.append(button, node('span', 'user-themes-dir', state.dir));
      content.append(row);
      const more = node('details', 'opt-more');
      more.append(node('summary', '', 'More'),
        node('p', 'opt-help', 'Each theme is a folder with a theme.json in it. Copy example to start, and see the README.md there. Saved changes show within a second in every terminal using the theme.'));
      content.append(more);
      const names = state.themes.map((t) => String(t && t.name));
      content.append(node('p', 'opt-help user-themes-loaded',
        names.length ? `Loaded (${names.length}): ${names.join(', ')}` : 'No themes of your own loaded yet.'));
      const errors = state.problems.filter((p) => p && p.error === true);
      const notes = state.problems.filter((p) => p && p.error === false);
      if (errors.length) {
        const box = node('div', 'opt-status user-themes-problems');
        box.setAttribute('role', 'status');
        box.append(node('p', '', errors.length === 1 ? 'One theme problem, so that theme was skipped:' : 'Theme problems; those themes were skipped:'));
        const ul = node('ul');
        for (const p of errors) ul.append(node('li', '', String(p.text)));
        box.append(ul);
        content.append(box);
      }
      if (notes.length) {
        const box = node('div', 'opt-help user-themes-notes');
        box.append(node('p', '', 'Ignored:'));
        const ul = node('ul');
        for (const p of notes) ul.append(node('li', '', String(p.text)));
        box.append(ul);
        content.append(box);
      }
    },
  };
  const addAppearance = () => {
    const options = window.OTOptions;
    if (options && typeof options.addSection === 'function') options.addSection(appearance);
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', addAppearance, { once: true });
  else addAppearance();
  subscribers.add(addAppearance);

  window.OTUserThemes = {
    ready,
    state: () => state,
    isUserKey,
    onChange(fn) {
      if (typeof fn !== 'function') return () => {};
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    openThemesFolder,
    merge,
  };
})();
