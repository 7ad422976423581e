// The command table and the person's bindings: the state the core's answers fill, the bindings
// of each command, and loading them (keys_get). The hints that show the bindings sit above it:
// they are repainted through onAdopted after every answer taken in.

import { invoke, isObject, log, own, toast } from './env.js';
import { canonical } from './grammar.js';

// The command table and the person's bindings as the core last answered, with the lookups
// built from them.
export const state = {
  table: { commands: [], categories: [], reserved: [], menus: [] },
  byId: new Map(),
  overrides: { bindings: {}, global: {} },
  info: { path: null, error: null, accels: {}, globalStatus: {}, globalsEnabled: true },
  single: new Map(),   // step text -> command id
  chords: new Map(),   // first step text -> Map(second step text -> command id)
  clashes: [],
  adopted: 0,          // ticket of the last answer taken in
  tickets: 0,
};
const listeners = new Set();
let adopted = () => {};

// fn runs after every answer taken in, once the listeners have.
export const onAdopted = (fn) => { adopted = typeof fn === 'function' ? fn : () => {}; };

// Each request for the bindings takes a ticket, so an answer that a later one overtook is dropped.
export const nextTicket = () => ++state.tickets;

// Canonical texts of a list, invalid and repeated ones dropped.
export function canonicalList(list) {
  const out = [];
  for (const text of Array.isArray(list) ? list : []) {
    const c = canonical(text);
    if (c !== null && !out.includes(c)) out.push(c);
  }
  return out;
}

export const get = (id) => state.byId.get(id) || null;
export const defaultsOf = (id) => canonicalList(get(id) && get(id).keys);
export const fixedOf = (id) => canonicalList(get(id) && get(id).fixed);
export const userIn = (overrides, id) => (own(overrides.bindings, id) ? canonicalList(overrides.bindings[id]) : defaultsOf(id));
export const globalsIn = (overrides, id) => (own(overrides.global, id) ? canonicalList(overrides.global[id]) : []);
export const userBindings = (id) => userIn(state.overrides, id);
export const globalsOf = (id) => globalsIn(state.overrides, id);
export const bindingsOf = (id) => {
  const all = fixedOf(id);
  for (const b of userBindings(id)) if (!all.includes(b)) all.push(b);
  return all;
};
export const isModified = (id) => own(state.overrides.bindings, id) || own(state.overrides.global, id);

// The lookups of single steps and chords, and the clashes between commands.
function rebuild() {
  const single = new Map();
  const chords = new Map();
  const clashes = [];
  const owner = new Map();
  const claim = (binding, id, matched) => {
    if (owner.has(binding)) {
      if (owner.get(binding) !== id) clashes.push({ binding, ids: [owner.get(binding), id], prefix: false });
      return;
    }
    owner.set(binding, id);
    if (!matched) return;
    const [first, second] = binding.split(' ');
    if (second === undefined) single.set(first, id);
    else {
      if (!chords.has(first)) chords.set(first, new Map());
      chords.get(first).set(second, id);
    }
  };
  for (const command of state.table.commands) {
    // The standard menu item handles a fixed binding; claiming it keeps others off it.
    for (const b of fixedOf(command.id)) claim(b, command.id, false);
    if (command.globalOnly) continue;
    for (const b of userBindings(command.id)) claim(b, command.id, true);
  }
  for (const [first, seconds] of chords) {
    if (!owner.has(first)) continue;
    const ids = [owner.get(first)];
    for (const id of seconds.values()) if (!ids.includes(id)) ids.push(id);
    clashes.push({ binding: first, ids, prefix: true });
  }
  state.single = single;
  state.chords = chords;
  state.clashes = clashes;
}

// Takes in a keys_get or keys_set answer unless a later one was taken already, then tells
// every listener and repaints the hints.
export function adopt(answer, ticket) {
  if (!isObject(answer)) throw new Error('the key bindings answer is not an object');
  if (ticket <= state.adopted) return;
  state.adopted = ticket;
  const table = answer.table;
  if (isObject(table) && Array.isArray(table.commands)) {
    const commands = table.commands.filter((c) => isObject(c) && typeof c.id === 'string');
    state.table = {
      ...table,
      commands,
      categories: Array.isArray(table.categories) ? table.categories : [],
      reserved: Array.isArray(table.reserved) ? table.reserved.filter(isObject) : [],
      menus: Array.isArray(table.menus) ? table.menus : [],
    };
    state.byId = new Map();
    for (const c of commands) if (!state.byId.has(c.id)) state.byId.set(c.id, c);
  }
  const o = isObject(answer.overrides) ? answer.overrides : {};
  state.overrides = {
    bindings: isObject(o.bindings) ? o.bindings : {},
    global: isObject(o.global) ? o.global : {},
  };
  const before = state.info.error;
  state.info = {
    path: typeof answer.path === 'string' ? answer.path : null,
    error: typeof answer.error === 'string' && answer.error ? answer.error : null,
    accels: isObject(answer.accels) ? answer.accels : {},
    globalStatus: isObject(answer.globalStatus) ? answer.globalStatus : {},
    globalsEnabled: answer.globalsEnabled !== false,
  };
  rebuild();
  if (state.info.error && state.info.error !== before) toast(state.info.error, true);
  for (const fn of [...listeners]) {
    try {
      fn();
    } catch (e) {
      log('key bindings:', e);
    }
  }
  adopted();
}

export async function load() {
  const ticket = nextTicket();
  adopt(await invoke('keys_get'), ticket);
}

// A later load that fails keeps what the registry has; the answer says whether it worked.
export const reload = () => load().then(() => true, () => false);

// fn runs after every answer taken in; the answer is a function that stops it.
export function onChange(fn) {
  if (typeof fn !== 'function') return () => {};
  listeners.add(fn);
  return () => { listeners.delete(fn); };
}
