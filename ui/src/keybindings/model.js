// What the Key Bindings panel shows, worked out from the command registry alone (no DOM, so the
// tests import it): categories and their numbered sets, search, the composed names and lines.

import { platformText } from '../shared/platform.js';

const NUMBERED = /^(.*\D)(\d+)$/;

// The numbered sets among commands in order: three or more in a row whose titles are one text
// followed by numbers counting up by one. [{key, title, ids}]
export function numberedSets(commands) {
  const sets = [];
  let run = [];
  const flush = () => {
    if (run.length >= 3) {
      const [first, last] = [run[0], run[run.length - 1]];
      sets.push({ key: first.c.id, title: `${first.text}${first.n}–${last.n}`, ids: run.map((r) => r.c.id) });
    }
    run = [];
  };
  for (const c of commands) {
    const m = NUMBERED.exec(String(c.title || ''));
    const entry = m ? { c, text: m[1], n: Number(m[2]) } : null;
    const prev = run[run.length - 1];
    if (entry && prev && prev.text === entry.text && prev.n + 1 === entry.n) {
      run.push(entry);
      continue;
    }
    flush();
    if (entry) run = [entry];
  }
  flush();
  return sets;
}

export const commandsIn = (C, category) => C.list().filter((c) => c.category === category);

// A category's rows in table order, each numbered set folded into one group.
export function itemsOf(C, category) {
  const commands = commandsIn(C, category);
  const sets = numberedSets(commands);
  const setOf = new Map();
  for (const s of sets) for (const id of s.ids) setOf.set(id, s);
  const items = [];
  for (const c of commands) {
    const s = setOf.get(c.id);
    if (!s) items.push({ kind: 'row', id: c.id });
    else if (s.ids[0] === c.id) items.push({ kind: 'group', ...s });
  }
  return items;
}

export function groupsOf(C, category) {
  const categories = category ? [category] : C.categories();
  return categories.flatMap((cat) => numberedSets(commandsIn(C, cat)));
}

const bindingTexts = (C, id) => [...C.bindingsOf(id), ...C.globalsOf(id)];

// Every word of the search in the command's words and binding forms, or the search itself a
// binding the command has (or the first step of one of its chords).
export function matches(C, command, search) {
  const text = String(search || '').trim();
  if (!text) return true;
  const bindings = bindingTexts(C, command.id);
  const hay = [command.title, command.category, command.id,
    ...bindings.flatMap((b) => [b, C.format(b), C.spoken(b)])].join(' ').toLowerCase();
  if (text.toLowerCase().split(/\s+/).every((w) => hay.includes(w))) return true;
  const wanted = C.canonical(text);
  if (wanted === null) return false;
  return bindings.some((b) => b === wanted || b.split(' ')[0] === wanted && b.includes(' '));
}

const spokenList = (C, list) => list.map((b) => C.spoken(b)).join(' or ');

// "<title>: <bindings>[; global hotkey …| (global hotkey only)][, changed]"
export function rowName(C, id) {
  const c = C.get(id);
  const hot = C.globalsOf(id);
  let name;
  if (c.globalOnly) {
    name = `${c.title}: ${hot.length ? spokenList(C, hot) : 'no shortcut'} (global hotkey only)`;
  } else {
    const all = C.bindingsOf(id);
    name = `${c.title}: ${all.length ? spokenList(C, all) : 'no shortcut'}`;
    if (hot.length) name += `; global hotkey ${spokenList(C, hot)}`;
  }
  if (C.isModified(id)) name += ', changed';
  return name;
}

export function groupName(C, group) {
  let name = `${group.title}, ${group.ids.length} commands`;
  const first = C.bindingsOf(group.ids[0])[0];
  const last = C.bindingsOf(group.ids[group.ids.length - 1])[0];
  if (first && last) name += `, ${C.spoken(first)} to ${C.spoken(last)}`;
  return name;
}

export const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

export function countLine(C) {
  const changed = C.list().filter((c) => C.isModified(c.id)).length;
  const line = changed ? `${plural(changed, 'command', 'commands')} changed` : 'All defaults';
  return C.info().globalsEnabled === false ? `${line} · global hotkeys are off in test runs` : line;
}

export function problemLine(C) {
  const parts = [];
  const error = C.info().error;
  if (error) parts.push(String(error));
  const title = (id) => (C.get(id) ? C.get(id).title : id);
  for (const clash of C.clashes()) {
    const shown = C.format(clash.binding);
    if (clash.prefix) parts.push(`${shown} is both a shortcut (${title(clash.ids[0])}) and the start of a chord; the chord wins.`);
    else parts.push(`${shown} is bound to both ${title(clash.ids[0])} and ${title(clash.ids[1])}; ${title(clash.ids[0])} wins.`);
  }
  return parts.join(' ');
}

// The Options › Keys line.
export function optionsLine(C) {
  const changed = C.list().filter((c) => C.isModified(c.id)).length;
  const hot = C.list().filter((c) => C.globalsOf(c.id).length).length;
  let line = changed ? `${plural(changed, 'command', 'commands')} with your own bindings` : 'Every command has its default bindings';
  if (hot) line += `, ${plural(hot, 'global hotkey', 'global hotkeys')}`;
  return `${line}.`;
}

// The Keyboard Shortcuts list: [{title, rows: [{caps: [binding…], text}]}] plus the last section.
// A function, so the link's modifier is written the way the system shows it.
export const gestures = () => [
  ['Drag a divider', 'Resize terminals (double-click to even out)'],
  ['Drag a title bar', 'Move a terminal beside another, swap them, or give it a whole side (Esc cancels)'],
  ['Click a swatch', 'Give that terminal its own theme'],
  ['Right-click', 'Copy, paste, find, splits and more'],
  ['Drop files', 'Type their paths'],
  [platformText('keys.linkClick'), 'Open a link'],
];

export function helpSections(C) {
  const sections = [];
  for (const category of C.categories()) {
    const rows = commandsIn(C, category)
      .filter((c) => !c.globalOnly && C.bindingsOf(c.id).length)
      .map((c) => ({ bindings: C.bindingsOf(c.id).slice(0, 2), text: c.title }));
    if (rows.length) sections.push({ title: category, rows });
  }
  const hot = C.list().filter((c) => C.globalsOf(c.id).length)
    .map((c) => ({ bindings: [C.globalsOf(c.id)[0]], text: `${c.title} (from any app)` }));
  sections.push({
    title: hot.length ? 'Mouse and global hotkeys' : 'Mouse',
    rows: [...hot, ...gestures().map(([gesture, text]) => ({ gesture, text }))],
  });
  return sections;
}
