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
