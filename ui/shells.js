// Options › General › Ghostty (what the person's Ghostty setup holds, and importing its theme or
// one of its themes) and Options › Terminals › Shell (the shell new terminals start). Texts that
// come from files (theme names, paths, fonts) are only ever set as text.
(function () {
  'use strict';
  const invoke = window.otShell.core.invoke;

  const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? e.message : String(e));
  const announce = (text, assertive = false) => {
    if (typeof window.OTAnnounce === 'function') {
      try { window.OTAnnounce(text, assertive); } catch (e) { /* spoken nowhere */ }
    }
  };
  function node(tag, attrs = {}, text) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) {
      if (k === 'class') e.className = v;
      else e.setAttribute(k, String(v));
    }
    if (text !== undefined) e.textContent = text;
    return e;
  }
  const row = (labelText, forId) => {
    const r = node('div', { class: 'opt-row' });
    const control = node('div', { class: 'opt-control' });
    r.append(node('label', { class: 'opt-label', for: forId }, labelText), control);
    return { node: r, control };
  };
  const text = (v) => (typeof v === 'string' ? v : '');

  // ---- Ghostty ----

  function ghosttyLine(info) {
    const files = Array.isArray(info.config_files) ? info.config_files : [];
    if (!files.length) return 'No Ghostty config found. You can still import a Ghostty theme by name, if Ghostty is installed.';
    let line = 'Your Ghostty config';
    if (text(info.theme)) line += ` uses the theme “${info.theme}”`;
    else if (info.colours === true) line += ' sets its own colours';
    else line += ' sets no theme';
    if (text(info.font)) line += `, font ${info.font}`;
    return `${line}.`;
  }

  async function importGhostty(what, status) {
    try {
      const reply = await invoke('ghostty_import', { what });
      const names = (Array.isArray(reply && reply.imported) ? reply.imported : []).map((i) => String(i && i.name)).join(', ');
      const warnings = Array.isArray(reply && reply.warnings) ? reply.warnings.map(String) : [];
      status.textContent = `Imported ${names} into your themes.${warnings.length ? ` Notes: ${warnings.join('; ')}` : ''}`;
      announce(`Imported ${names}. It's under Your themes in the theme picker.`);
    } catch (e) {
      status.textContent = `Couldn't import: ${messageOf(e)}`;
      announce(status.textContent, true);
    }
  }

  const ghostty = {
    id: 'ghostty',
    title: 'Ghostty',
    tab: 'general',
    async render(content) {
      let info;
      try {
        info = await invoke('ghostty_info');
      } catch (e) {
        return;
      }
      if (!info || typeof info !== 'object') return;
      content.append(node('p', { class: 'opt-help ghostty-line' }, ghosttyLine(info)));
      const status = node('p', { class: 'opt-status ghostty-status', role: 'status' });
      const hasConfig = Array.isArray(info.config_files) && info.config_files.length > 0;
      if (hasConfig && (text(info.theme) || info.colours === true)) {
        const button = node('button', { type: 'button', class: 'btn ghostty-import-mine' }, 'Import My Ghostty Theme');
        button.addEventListener('click', () => importGhostty(null, status));
        const r = node('div', { class: 'opt-row' });
        r.append(button);
        content.append(r);
      }
      const themes = Array.isArray(info.themes) ? info.themes.filter((t) => typeof t === 'string') : [];
      if (themes.length) {
        const choice = row('Ghostty theme', 'opt-ghostty-theme');
        const select = node('select', { id: 'opt-ghostty-theme' });
        for (const name of themes) select.append(node('option', { value: name }, name));
        if (themes.includes(text(info.theme))) select.value = info.theme;
        const button = node('button', { type: 'button', class: 'btn ghostty-import' }, 'Import');
        button.addEventListener('click', () => importGhostty(select.value, status));
        choice.control.append(select, button);
        content.append(choice.node);
      }
      content.append(status);
    },
  };

  // ---- Shell ----

  const NOTES = {
    zsh: 'zsh: command log, run_command for agents, Claude Code tracking and prompt marks.',
    // Which bash versions this system's words name (the page's platform table).
    get bash() {
      const named = typeof window.OTPlatformText === 'function' ? window.OTPlatformText('shells.bash') : '';
      return `${named || 'bash'}: command log, run_command for agents, Claude Code tracking and prompt marks. It reads your login files (~/.bash_profile, or ~/.bash_login or ~/.profile).`;
    },
    fish: 'fish (3.1 and later): command log, run_command for agents, Claude Code tracking and prompt marks, after your config.fish.',
  };
  const OTHER = 'This shell starts as it is: no command log and no run_command for agents. Prompt marks work if the shell prints OSC 133 itself (nushell does).';
  const baseName = (path) => text(path).split('/').filter(Boolean).pop() || text(path);

  function shellNote(info) {
    const kind = Object.prototype.hasOwnProperty.call(NOTES, info.kind) ? info.kind : null;
    return `New terminals start ${text(info.current)}. ${kind ? NOTES[kind] : OTHER}`;
  }

  const shell = {
    id: 'shell',
    title: 'Shell',
    tab: 'terminals',
    async render(content) {
      let info;
      try {
        info = await invoke('shell_info');
        if (!info || typeof info !== 'object') throw new Error('no answer');
      } catch (e) {
        content.append(node('p', { class: 'opt-help' }, 'Shell settings are unavailable.'));
        return;
      }
      const choice = row('Shell', 'opt-shell-path');
      const select = node('select', { id: 'opt-shell-path' });
      select.append(node('option', { value: '' }, `Login shell (${baseName(info.login)})`));
      const paths = (Array.isArray(info.available) ? info.available : []).map((a) => text(a && a.path)).filter(Boolean);
      for (const path of paths) select.append(node('option', { value: path }, path));
      const setting = text(info.setting);
      if (setting && !paths.includes(setting)) select.append(node('option', { value: setting }, setting));
      select.value = setting;
      choice.control.append(select);
      const note = node('p', { class: 'opt-help shell-note' });
      const warning = node('p', { class: 'opt-status shell-warning', role: 'status' });
      const show = (i) => {
        note.textContent = shellNote(i);
        warning.hidden = i.setting_ok !== false;
        warning.textContent = i.setting_ok === false ? `${text(i.setting)} can't be started, so new terminals use your login shell.` : '';
      };
      show(info);
      content.append(choice.node, note, warning);
      select.addEventListener('change', async () => {
        const value = select.value;
        const options = window.OTOptions;
        try {
          if (options && typeof options.set === 'function') await options.set('shell', value);
          else await invoke('options_set', { key: 'shell', value });
        } catch (e) {
          announce(`Couldn't change the shell: ${messageOf(e)}`, true);
          select.value = setting;
          return;
        }
        try {
          info = await invoke('shell_info');
          if (info && typeof info === 'object') show(info);
        } catch (e) { /* the note stays */ }
        const chosen = value || `your login shell, ${baseName(info && info.login)}`;
        announce(`New terminals will start ${chosen}. Open terminals keep theirs.`);
      });
    },
  };

  // The self-check: the run's own Ghostty setup (in its data folder) imported from Options
  // reaches Your themes. A run whose data folder holds no setup has nothing to import.
  async function smoke() {
    const options = window.OTOptions;
    const checks = {};
    const wait = async (test, ms) => {
      for (let waited = 0; waited < ms; waited += 50) {
        if (test()) return true;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      return test();
    };
    try {
      // Runs without a data folder of their own have no Ghostty setup to import.
      const found = await invoke('ghostty_info');
      if (!found || !Array.isArray(found.config_files) || !found.config_files.length) return { ok: true, skipped: true };
      await options.open('ghostty');
      await wait(() => document.querySelector('.ghostty-import-mine'), 3000);
      const line = document.querySelector('.ghostty-line');
      checks.lineOk = !!line && line.textContent === 'Your Ghostty config uses the theme “Smoke Night”, font JetBrains Mono.';
      // The section may draw again when the new theme arrives, so the spoken result is checked.
      const spoken = [];
      const before = window.OTAnnounce;
      window.OTAnnounce = (text, assertive) => { spoken.push(String(text)); if (before) before(text, assertive); };
      const button = document.querySelector('.ghostty-import-mine');
      if (button) button.click();
      checks.importOk = await wait(() => spoken.includes("Imported Smoke Night. It's under Your themes in the theme picker."), 5000);
      window.OTAnnounce = before;
      if (!checks.importOk) checks.spoken = spoken;
      const themes = () => window.OT_THEMES || {};
      checks.themeOk = await wait(() => {
        const t = themes()['user:ghostty-smoke-night'];
        return !!t && t.group === 'Your themes' && t.font && t.font.family === 'JetBrains Mono' && t.font.size === 13.5;
      }, 6000);
      options.close();
    } catch (e) {
      checks.error = messageOf(e);
    }
    const ok = checks.lineOk === true && checks.importOk === true && checks.themeOk === true;
    return { ok, ...checks };
  }
  window.OTShells = Object.freeze({ smoke });

  const add = () => {
    const options = window.OTOptions;
    if (!options || typeof options.addSection !== 'function') return;
    options.addSection(ghostty);
    options.addSection(shell);
  };
  // Options loads before this file; the check stays for a page without it.
  if (window.OTOptions) add();
  else document.addEventListener('DOMContentLoaded', add, { once: true });
})();
