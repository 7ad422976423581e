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

  // A theme's font as the font rules allow it (fonts.js, loaded first); anything else leaves the
  // theme without one.
  const checkedFont = (font) => (window.OTFonts && typeof window.OTFonts.themeFont === 'function'
    ? window.OTFonts.themeFont(font) : null);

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

  // The self-test of the person's themes, on the run's throwaway themes folder through
  // user_themes_smoke. Every step polls every 100 ms for at most 6 seconds.
  async function smoke(ctx) {
    const out = {};
    const call = (op, folder = '', text = '') => invoke('user_themes_smoke', { op, folder, text });
    const poll = async (test) => {
      const end = Date.now() + 6000;
      for (;;) {
        let value = false;
        try { value = test(); } catch (e) { value = false; }
        if (value) return true;
        if (Date.now() > end) return false;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    };
    const has = (key) => Object.prototype.hasOwnProperty.call(table(), key);
    const theme = (bg) => JSON.stringify({ format: 1, name: 'Smoke Theme', base: 'kelp', palette: { bg }, terminal: { brightRed: '#ff0102' } });
    const bad = "theme ‘smoke-bad’: palette.red isn't a colour";
    try {
      out.example = await poll(() => state.themes.some((t) => t && t.name === 'Example' && has(t.id) && table()[t.id].group === 'Your themes'));
      const again = await call('first_run');
      out.firstRunOnce = again.ran === false && again.example === true && again.readme === true;
      await call('write', 'smoke-theme', theme('#102030'));
      out.appeared = await poll(() => has('user:smoke-theme'));
      const T = ctx && ctx.themes;
      if (T) {
        const pane = T.pane();
        pane.theme = 'user:smoke-theme';
        T.paintPane(pane);
        T.openPicker(pane);
        const rows = T.pickerState().rows;
        out.listedLast = rows.length > 0 && rows[rows.length - 1].key === 'user:smoke-theme';
        T.closePicker(false);
        const colours = () => pane.term.options.theme || {};
        out.applied = colours().background === '#102030' && colours().brightRed === '#ff0102' && pane.el.classList.contains('own-theme');
        // Timed from the saved file: the hook's own round trip is no part of the reload.
        await call('write', 'smoke-theme', theme('#203040'));
        const saved = Date.now();
        const seen = await poll(() => colours().background === '#203040');
        out.editMs = Date.now() - saved;
        out.edited = seen && out.editMs < 2500;
        await call('write', 'smoke-bad', JSON.stringify({ format: 1, name: 'Smoke Bad', base: 'kelp', palette: { red: 'nope' } }));
        out.badReported = (await poll(() => state.problems.some((p) => p && p.text === bad))) &&
          !Object.values(table()).some((t) => t && t.folder === 'smoke-bad');
        const box = document.createElement('div');
        appearance.render(box);
        out.badShown = box.textContent.includes(bad);
        await call('remove', 'smoke-theme');
        out.fellBack = (await poll(() => !has('user:smoke-theme') && !pane.el.classList.contains('own-theme'))) &&
          pane.theme === 'user:smoke-theme';
      }
      await call('remove', 'example');
      const after = await call('first_run');
      out.exampleStaysGone = after.ran === false && after.example === false;
    } catch (e) {
      out.error = e && typeof e === 'object' && 'message' in e ? e.message : String(e);
    }
    try { await call('remove', 'smoke-bad'); await call('remove', 'smoke-theme'); } catch (e) { /* already gone */ }
    const steps = ['example', 'firstRunOnce', 'appeared', 'listedLast', 'applied', 'edited', 'badReported', 'badShown', 'fellBack', 'exampleStaysGone'];
    out.ok = !out.error && steps.every((k) => out[k] === true);
    return out;
  }

  window.OTUserThemes = {
    smoke,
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
