// The Options panel: a frame of tabs, a search field and the sections the page's features add
// with OTOptions.addSection. Sections render afresh on every opening; values live in the core's
// options store and change one at a time through options_set. Also the Sessions section.
(function () {
  'use strict';
  const invoke = window.otShell.core.invoke;
  const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? e.message : String(e));
  const announce = (text) => { if (typeof window.OTAnnounce === 'function') window.OTAnnounce(text); };
  const toastError = (text) => { if (typeof window.OTToast === 'function') window.OTToast(text, { error: true }); };

  const icon = (paths) => `<svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">${paths}</svg>`;
  const TABS = [
    { id: 'general', title: 'General', icon: icon('<circle cx="8" cy="8" r="2.2"/><path d="M8 1.8v2M8 12.2v2M1.8 8h2M12.2 8h2M3.6 3.6L5 5M11 11l1.4 1.4M3.6 12.4L5 11M11 5l1.4-1.4"/>') },
    { id: 'terminals', title: 'Terminals', icon: icon('<rect x="1.8" y="2.8" width="12.4" height="10.4" rx="1.6"/><path d="M4.5 6.3l2 1.7-2 1.7M8 10.2h3.5"/>') },
    { id: 'keys', title: 'Keys', icon: icon('<rect x="1.5" y="4" width="13" height="8" rx="1.5"/><path d="M4 6.7h1M7 6.7h1M10 6.7h1M5 9.3h6"/>') },
    { id: 'privacy', title: 'Privacy & Audit', icon: icon('<path d="M8 1.8l5 2v4c0 3-2.2 5.3-5 6.4-2.8-1.1-5-3.4-5-6.4v-4z"/><path d="M5.8 8l1.6 1.6L10.4 6.6"/>') },
    { id: 'sandboxes', title: 'Sandboxes', icon: icon('<rect x="2" y="2" width="12" height="12" rx="2"/><path d="M2 6h12M6 6v8"/>') },
  ];
  const TAB_IDS = TABS.map((t) => t.id);
  // Where a section goes when it names no known tab, and the order within each tab.
  const HOME = [
    ['appearance', 'general'], ['ghostty', 'general'], ['updates', 'general'],
    ['font', 'terminals'], ['shell', 'terminals'], ['sessions', 'terminals'], ['terminals', 'terminals'],
    ['restore', 'terminals'], ['scrollback', 'terminals'],
    ['keys', 'keys'], ['keybindings', 'keys'],
    ['audit', 'privacy'], ['permissions', 'privacy'], ['privacy', 'privacy'],
    ['vms', 'sandboxes'], ['sandbox', 'sandboxes'], ['sandboxes', 'sandboxes'],
  ];
  const HOME_TAB = new Map(HOME);
  const HOME_RANK = new Map(HOME.map(([id], i) => [id, i]));
  const TAB_KEY = 'ot.optionsTab';

  const sections = [];   // in the order they were added
  const state = {
    open: false, tab: null, generation: 0, cleanups: [], before: null, ui: null,
  };

  const storage = {
    get() { try { return window.localStorage.getItem(TAB_KEY); } catch (e) { return null; } },
    set(v) { try { window.localStorage.setItem(TAB_KEY, v); } catch (e) { /* this run only */ } },
  };

  const tabFor = (section) => (TAB_IDS.includes(section.tab) ? section.tab : HOME_TAB.get(section.id) || 'general');

  const ordered = () => sections
    .map((section, added) => ({ section, added }))
    .sort((a, b) => {
      const ra = HOME_RANK.has(a.section.id) ? HOME_RANK.get(a.section.id) : HOME.length;
      const rb = HOME_RANK.has(b.section.id) ? HOME_RANK.get(b.section.id) : HOME.length;
      return ra - rb || a.added - b.added;
    })
    .map((x) => x.section);

  const shownTabs = () => TAB_IDS.filter((id) => sections.some((s) => tabFor(s) === id));

  const el = (tag, attrs, text) => {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === true) node.setAttribute(k, '');
      else if (v !== false && v !== undefined && v !== null) node.setAttribute(k, v);
    }
    if (text !== undefined) node.textContent = text;
    return node;
  };

  // ---- The panel's frame ----

  function build() {
    if (state.ui) return state.ui;
    const overlay = el('div', { id: 'options', class: 'overlay opt-overlay' });
    overlay.hidden = true;
    const dialog = el('div', { class: 'dialog opt-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'opt-title' });
    const head = el('div', { class: 'opt-head' });
    const title = el('h2', { id: 'opt-title' }, 'Options');
    const closeButton = el('button', { type: 'button', class: 'opt-close', 'aria-label': 'Close options' }, '×');
    head.append(title, closeButton);
    const layout = el('div', { class: 'opt-layout' });
    const side = el('div', { class: 'opt-side' });
    const search = el('input', { id: 'opt-search', type: 'search', placeholder: 'Search', 'aria-label': 'Search options', autocomplete: 'off', spellcheck: 'false' });
    const tabList = el('div', { class: 'opt-tabs', role: 'tablist', 'aria-orientation': 'vertical', 'aria-label': 'Options' });
    side.append(search, tabList);
    const main = el('div', { class: 'opt-main' });
    const results = el('div', { id: 'opt-results', class: 'opt-results', role: 'region', 'aria-label': 'Search results' });
    results.hidden = true;
    const empty = el('p', { class: 'opt-empty' }, 'Nothing to set yet.');
    empty.hidden = true;
    main.append(results, empty);
    layout.append(side, main);
    const status = el('div', { class: 'sr-only', role: 'status', 'aria-live': 'polite' });
    dialog.append(head, layout, status);
    overlay.append(dialog);
    (document.getElementById('frame') || document.body).append(overlay);

    closeButton.addEventListener('click', () => close());
    overlay.addEventListener('mousedown', (e) => { if (e.target === overlay) close(); });
    overlay.addEventListener('keydown', onKey);
    search.addEventListener('input', () => runSearch());
    state.ui = { overlay, dialog, closeButton, search, tabList, main, results, empty, status, buttons: {}, panels: {} };
    return state.ui;
  }

  function buildTabs() {
    const ui = state.ui;
    ui.tabList.innerHTML = '';
    for (const panel of Object.values(ui.panels)) panel.remove();
    ui.buttons = {};
    ui.panels = {};
    const shown = shownTabs();
    for (const tab of TABS.filter((t) => shown.includes(t.id))) {
      const button = el('button', {
        type: 'button', id: `opt-tab-${tab.id}`, class: 'opt-tab', role: 'tab',
        'aria-controls': `opt-panel-${tab.id}`, 'aria-selected': 'false', tabindex: '-1',
      });
      button.innerHTML = tab.icon;
      button.append(el('span', {}, tab.title));
      button.addEventListener('click', () => select(tab.id));
      ui.tabList.append(button);
      const panel = el('div', { id: `opt-panel-${tab.id}`, class: 'opt-panel', role: 'tabpanel', 'aria-labelledby': `opt-tab-${tab.id}` });
      panel.hidden = true;
      ui.main.append(panel);
      ui.buttons[tab.id] = button;
      ui.panels[tab.id] = panel;
    }
    ui.empty.hidden = shown.length > 0;
  }

  function select(id) {
    const ui = state.ui;
    if (!ui) return;
    if (!ui.panels[id]) {
      const remembered = storage.get();
      id = ui.panels[remembered] ? remembered : shownTabs()[0];
    }
    if (!id) return;
    const changed = id !== state.tab;
    state.tab = id;
    storage.set(id);
    if (ui.search.value) {
      ui.search.value = '';
      endSearch();
    }
    for (const [tabId, button] of Object.entries(ui.buttons)) {
      const on = tabId === id;
      button.setAttribute('aria-selected', on ? 'true' : 'false');
      button.tabIndex = on ? 0 : -1;
      ui.panels[tabId].hidden = !on;
    }
    if (changed) ui.main.scrollTop = 0;
  }

  function runCleanups() {
    const cleanups = state.cleanups;
    state.cleanups = [];
    for (const fn of cleanups) {
      try { fn(); } catch (e) { /* a section's clean-up failing leaves the others to run */ }
    }
  }

  async function renderAll(tab) {
    const ui = state.ui;
    const generation = ++state.generation;
    runCleanups();
    buildTabs();
    select(tab || state.tab);
    for (const section of ordered()) {
      if (generation !== state.generation || !state.open) return;
      const panel = ui.panels[tabFor(section)];
      const wrap = el('section', { id: `opt-${section.id}`, class: 'opt-section', 'aria-labelledby': `opt-${section.id}-h` });
      const heading = el('h3', { id: `opt-${section.id}-h`, class: 'opt-section-title' }, section.title || section.id);
      const content = el('div', { class: 'opt-section-body' });
      wrap.append(heading, content);
      panel.append(wrap);
      try {
        const cleanup = await section.render(content);
        if (typeof cleanup === 'function') {
          if (generation === state.generation && state.open) state.cleanups.push(cleanup);
          else cleanup();
        }
      } catch (e) {
        content.textContent = 'Couldn\'t load: ' + messageOf(e);
      }
    }
    if (generation === state.generation && state.open && ui.search.value.trim()) runSearch();
  }

  // The tab and section an open request names: a section id, a tab id, or the remembered tab.
  function target(id) {
    const section = sections.find((s) => s.id === id);
    if (section) return { tab: tabFor(section), section: id };
    if (TAB_IDS.includes(id)) return { tab: id, section: null };
    return { tab: storage.get(), section: null };
  }

  function reveal(where) {
    const ui = state.ui;
    const wrap = where.section ? document.getElementById(`opt-${where.section}`) : null;
    if (wrap && ui.main.contains(wrap)) {
      ui.main.scrollTop += wrap.getBoundingClientRect().top - ui.main.getBoundingClientRect().top - 4;
      const control = wrap.querySelector('input, button, select');
      if (control) { control.focus(); return; }
    }
    const selected = ui.buttons[state.tab];
    (selected || ui.closeButton).focus();
  }

  function open(id) {
    const ui = build();
    const where = target(id);
    if (state.open) {
      select(where.tab);
      reveal(where);
      return Promise.resolve();
    }
    state.before = document.activeElement;
    state.open = true;
    ui.overlay.hidden = false;
    ui.search.value = '';
    endSearch();
    return renderAll(where.tab).then(() => { if (state.open) reveal(where); });
  }

  function close() {
    if (!state.open) return;
    state.open = false;
    state.ui.overlay.hidden = true;
    state.generation++;
    runCleanups();
    const before = state.before;
    state.before = null;
    if (before && before.isConnected && typeof before.focus === 'function') before.focus();
  }

  function rerender() {
    if (state.open) renderAll(state.tab);
  }

  function addSection(section) {
    if (!section || !section.id || typeof section.render !== 'function') return;
    const at = sections.findIndex((s) => s.id === section.id);
    if (at >= 0) sections[at] = section; else sections.push(section);
    rerender();
  }

  function removeSection(id) {
    const at = sections.findIndex((s) => s.id === id);
    if (at < 0) return;
    sections.splice(at, 1);
    rerender();
  }

  // ---- Keys ----

  const focusables = () => [...state.ui.dialog.querySelectorAll(
    'button, [href], input, select, textarea, summary, [tabindex]')]
    .filter((n) => {
      if (n.disabled || n.tabIndex < 0 || n.closest('[hidden]')) return false;
      const folded = n.closest('details:not([open])');
      return !folded || n === folded.querySelector(':scope > summary');
    });

  function onKey(e) {
    e.stopPropagation();
    const ui = state.ui;
    const active = document.activeElement;
    if (e.key === 'Escape') {
      e.preventDefault();
      if (ui.search.value) {
        ui.search.value = '';
        endSearch();
        ui.search.focus();
      } else {
        close();
      }
      return;
    }
    if (e.key === 'Tab') {
      const list = focusables();
      if (!list.length) return;
      e.preventDefault();
      const at = list.indexOf(active);
      const next = at < 0 ? 0 : (at + (e.shiftKey ? list.length - 1 : 1)) % list.length;
      list[next].focus();
      return;
    }
    if (active && active.getAttribute('role') === 'tab') {
      const ids = Object.keys(ui.buttons);
      const at = ids.indexOf(state.tab);
      let go = null;
      if (e.key === 'ArrowDown') go = ids[(at + 1) % ids.length];
      else if (e.key === 'ArrowUp') go = ids[(at + ids.length - 1) % ids.length];
      else if (e.key === 'Home') go = ids[0];
      else if (e.key === 'End') go = ids[ids.length - 1];
      else if (e.key === 'Enter' || e.key === ' ') go = active.id.replace(/^opt-tab-/, '');
      if (go) {
        e.preventDefault();
        select(go);
        ui.buttons[go].focus();
      }
      return;
    }
    const hits = [...ui.results.querySelectorAll('.opt-hit-button')];
    if (active === ui.search) {
      if (e.key === 'Enter' && hits.length) {
        e.preventDefault();
        hits[0].click();
      } else if (e.key === 'ArrowDown' && ui.search.value && hits.length) {
        e.preventDefault();
        hits[0].focus();
      }
      return;
    }
    const at = hits.indexOf(active);
    if (at >= 0 && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
      e.preventDefault();
      if (e.key === 'ArrowDown') hits[Math.min(at + 1, hits.length - 1)].focus();
      else if (at === 0) ui.search.focus();
      else hits[at - 1].focus();
    }
  }

  // ---- Search ----

  const SKIPPED = 'select, option, textarea, code, .opt-path, .opt-hint, .opt-help';
  const SEARCHED = 'label, legend, summary, button, .btn, [data-opt-label], .perm-name, .vm-name';

  // What a person reads as an element's name: its data-opt-label, else its own words without
  // those of controls, paths, hints, help lines and code.
  function textOf(node) {
    if (node.hasAttribute('data-opt-label')) return node.getAttribute('data-opt-label').replace(/\s+/g, ' ').trim();
    const copy = node.cloneNode(true);
    for (const skipped of copy.querySelectorAll(SKIPPED)) skipped.remove();
    return copy.textContent.replace(/\s+/g, ' ').trim();
  }

  const hiddenWithin = (node, stop) => {
    for (let n = node; n && n !== stop; n = n.parentElement) if (n.hidden) return true;
    return false;
  };

  function findHits(query) {
    const words = query.toLowerCase().split(/\s+/).filter(Boolean);
    const matches = (text) => { const t = text.toLowerCase(); return words.every((w) => t.includes(w)); };
    const byTab = [];
    for (const tabId of Object.keys(state.ui.panels)) {
      const hits = [];
      for (const wrap of state.ui.panels[tabId].querySelectorAll(':scope > .opt-section')) {
        const heading = wrap.querySelector(':scope > .opt-section-title');
        const title = heading ? heading.textContent : '';
        const seen = new Set();
        if (matches(title)) {
          seen.add(title);
          hits.push({ tab: tabId, node: heading, text: title, section: null });
        }
        for (const node of wrap.querySelectorAll(SEARCHED)) {
          if (node.closest(SKIPPED) || hiddenWithin(node, wrap)) continue;
          const text = textOf(node);
          if (!text || seen.has(text) || !matches(text)) continue;
          seen.add(text);
          hits.push({ tab: tabId, node, text, section: title });
        }
      }
      if (hits.length) byTab.push({ tab: tabId, hits });
    }
    return byTab;
  }

  function runSearch() {
    const ui = state.ui;
    const query = ui.search.value.trim();
    if (!query) { endSearch(); return; }
    const byTab = findHits(query);
    for (const panel of Object.values(ui.panels)) panel.hidden = true;
    ui.results.innerHTML = '';
    ui.results.hidden = false;
    ui.main.scrollTop = 0;
    const withHits = new Set(byTab.map((g) => g.tab));
    for (const [tabId, button] of Object.entries(ui.buttons)) button.classList.toggle('dim', !withHits.has(tabId));
    let count = 0;
    for (const group of byTab) {
      const tab = TABS.find((t) => t.id === group.tab);
      ui.results.append(el('h3', { class: 'opt-results-tab' }, tab.title));
      const list = el('ul', { class: 'opt-hit-list' });
      for (const hit of group.hits) {
        count++;
        const button = el('button', { type: 'button', class: 'opt-hit-button' });
        const shown = hit.text.length > 90 ? hit.text.slice(0, 88) + '…' : hit.text;
        button.append(el('span', { class: 'opt-hit-text' }, shown));
        if (hit.section !== null) button.append(el('span', { class: 'opt-hit-section' }, hit.section));
        button.addEventListener('click', () => actOn(hit));
        const item = el('li');
        item.append(button);
        list.append(item);
      }
      ui.results.append(list);
    }
    if (!count) ui.results.append(el('p', { class: 'opt-no-hits' }, `No settings match “${query}”.`));
    ui.status.textContent = count === 0 ? 'No matches' : `${count} ${count === 1 ? 'match' : 'matches'}`;
  }

  function endSearch() {
    const ui = state.ui;
    if (!ui) return;
    ui.results.innerHTML = '';
    ui.results.hidden = true;
    for (const button of Object.values(ui.buttons)) button.classList.remove('dim');
    if (state.tab && ui.panels[state.tab]) ui.panels[state.tab].hidden = false;
  }

  const CONTROL = /^(INPUT|SELECT|TEXTAREA|BUTTON)$/;

  function actOn(hit) {
    const ui = state.ui;
    select(hit.tab);
    const node = hit.node;
    const details = node.closest('details');
    if (details && !details.open && node.tagName !== 'SUMMARY') details.open = true;
    const row = node.closest('.opt-row, .opt-box, li, details, label') || node.closest('.opt-section') || node;
    ui.main.scrollTop += row.getBoundingClientRect().top - ui.main.getBoundingClientRect().top - 40;
    row.classList.add('opt-revealed');
    setTimeout(() => row.classList.remove('opt-revealed'), 1400);
    let focus = null;
    if (CONTROL.test(node.tagName)) focus = node;
    else if (node.tagName === 'LABEL' && node.htmlFor) focus = document.getElementById(node.htmlFor);
    if (!focus) focus = row.querySelector('input, select, button, summary');
    (focus || ui.buttons[state.tab]).focus();
  }

  // ---- Options store ----

  const get = () => invoke('options_get');
  const set = (key, value) => invoke('options_set', { key, value });

  // ---- Sessions (Options › Terminals › Sessions) ----

  const SCROLLBACK_MIN = 1000;
  const SCROLLBACK_MAX = 250000;
  const SCROLLBACK_DEFAULT = 50000;
  const thousands = (n) => n.toLocaleString('en-US');

  function scrollbackRule(value) {
    if (typeof value !== 'number') return SCROLLBACK_DEFAULT;
    const n = Math.round(value);
    if (!Number.isFinite(n) || n <= 0) return SCROLLBACK_DEFAULT;
    return Math.min(SCROLLBACK_MAX, Math.max(SCROLLBACK_MIN, n));
  }

  const EXPIRY = [
    [0, 'Never (keep them)'], [1, 'After 1 day'], [7, 'After 7 days'],
    [30, 'After 30 days'], [90, 'After 90 days'], [365, 'After a year'],
  ];

  const row = (labelText, forId) => {
    const node = el('div', { class: 'opt-row' });
    const label = el('label', { class: 'opt-label', for: forId }, labelText);
    const control = el('div', { class: 'opt-control' });
    node.append(label, control);
    return { node, control };
  };
  const help = (text) => el('p', { class: 'opt-help' }, text);

  async function renderSessions(content) {
    let options = {};
    try {
      const answer = await get();
      if (answer && typeof answer === 'object' && !Array.isArray(answer)) options = answer;
    } catch (e) { /* shown with the defaults */ }

    // Forget closed sessions.
    const expiry = row('Forget closed sessions', 'opt-recent-expire');
    const select = el('select', { id: 'opt-recent-expire' });
    const days = typeof options.recent_expire_days === 'number' ? options.recent_expire_days : 0;
    const choices = EXPIRY.slice();
    if (!choices.some(([d]) => d === days)) choices.push([days, `After ${thousands(days)} days`]);
    for (const [d, label] of choices) select.append(el('option', { value: String(d) }, label));
    select.value = String(days);
    select.addEventListener('change', async () => {
      const value = Number(select.value);
      try {
        await set('recent_expire_days', value);
        const label = choices.find(([d]) => d === value)[1];
        announce(value === 0 ? 'Closed sessions are kept.'
          : `Closed sessions older than ${label.replace(/^After /, '')} will be forgotten.`);
      } catch (e) {
        toastError(messageOf(e));
      }
    });
    expiry.control.append(select);
    content.append(expiry.node, help('Closed sessions wait in Recent until you remove them. Turn this on to forget old ones automatically. Linux VM sessions stay while their VM exists.'));

    // Restore terminal contents.
    const restore = row('Restore terminal contents', 'opt-restore-contents');
    const toggle = el('input', { id: 'opt-restore-contents', type: 'checkbox', role: 'switch', class: 'opt-switch' });
    toggle.checked = options.restore_contents !== false;
    toggle.addEventListener('change', async () => {
      const on = toggle.checked;
      try {
        await set('restore_contents', on);
        announce(on ? 'Terminal contents will come back after a restart.'
          : 'Terminal contents are no longer kept. Everything saved was deleted.');
      } catch (e) {
        toggle.checked = !on;
        toastError(messageOf(e));
      }
    });
    restore.control.append(toggle);
    content.append(restore.node, help('Text from your terminals comes back after a restart. Not for sandbox sessions or Claude Code, which resumes on its own.'));

    // Scrollback.
    const scroll = row('Scrollback', 'opt-scrollback');
    const field = el('input', {
      id: 'opt-scrollback', type: 'number', class: 'opt-number',
      min: String(SCROLLBACK_MIN), max: String(SCROLLBACK_MAX), step: '1000',
      'aria-describedby': 'opt-scrollback-note opt-scrollback-help',
    });
    field.value = String(scrollbackRule(options.scrollback));
    const presets = el('div', { class: 'opt-presets' });
    const note = el('p', { id: 'opt-scrollback-note', class: 'opt-note', 'aria-live': 'polite' });
    note.hidden = true;
    const store = async (value) => {
      const n = scrollbackRule(value);
      try {
        await set('scrollback', n);
        field.value = String(n);
        note.hidden = true;
        announce(`Scrollback: ${thousands(n)} lines.`);
      } catch (e) {
        toastError(messageOf(e));
      }
    };
    field.addEventListener('input', () => {
      const raw = field.value.trim();
      const v = raw === '' ? NaN : Number(raw);
      if (Number.isFinite(v) && (v < SCROLLBACK_MIN || v > SCROLLBACK_MAX)) {
        note.textContent = `Scrollback is between ${thousands(SCROLLBACK_MIN)} and ${thousands(SCROLLBACK_MAX)} lines: ${thousands(scrollbackRule(v))} will be used.`;
        note.hidden = false;
      } else {
        note.hidden = true;
      }
    });
    field.addEventListener('change', () => store(Number(field.value.trim() === '' ? NaN : field.value)));
    for (const n of [10000, 50000, 100000]) {
      const preset = el('button', { type: 'button', class: 'btn opt-preset' }, `${thousands(n)} lines`);
      preset.addEventListener('click', () => store(n));
      presets.append(preset);
    }
    scroll.control.append(field, el('span', { class: 'opt-hint' }, 'lines'), presets);
    content.append(scroll.node, note, el('p', { id: 'opt-scrollback-help', class: 'opt-help' },
      'Lines each terminal keeps and brings back (1,000 to 250,000). A long scrollback uses more memory per terminal.'));
  }

  window.OTOptions = Object.freeze({
    addSection,
    removeSection,
    open,
    close,
    isOpen: () => state.open,
    tab: () => (state.open ? state.tab : null),
    tabOf: (id) => {
      const section = sections.find((s) => s.id === id);
      return section ? tabFor(section) : HOME_TAB.get(id) || null;
    },
    tabs: () => TABS.map(({ id, title }) => ({ id, title })),
    sectionIds: () => ordered().map((s) => s.id),
    get,
    set,
    scrollbackRule,
  });

  addSection({ id: 'sessions', title: 'Sessions', render: renderSessions });

  const toggle = () => (state.open ? close() : open());
  const commands = window.OTCommands;
  if (commands && typeof commands.implement === 'function') commands.implement({ options: toggle });
})();
