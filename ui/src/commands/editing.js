// Changing bindings: judging a proposed binding (its rules, conflicts and costs), saving a whole
// set of overrides through the core (keys_set), and exporting and importing them.

import { invoke, isObject, messageOf, own } from './env.js';
import {
  canonical, format, isFunctionKey, isMouseOrWheel, isPrintableStep, modNames, parse, shellCost,
} from './grammar.js';
import {
  adopt, canonicalList, defaultsOf, fixedOf, get, globalsIn, globalsOf, nextTicket, state, userBindings, userIn,
} from './table.js';
import { platformText } from '../shared/platform.js';

function reservedFor(binding) {
  for (const r of state.table.reserved) {
    if (typeof r.keys === 'string' && canonical(r.keys) === binding) return r;
  }
  return null;
}

const title = (id) => (get(id) ? get(id).title || id : id);

// The rules a binding must pass whatever the person has now: an error text, or null.
function ruleError(id, binding, steps, global) {
  const shown = format(steps);
  for (const command of state.table.commands) {
    if (!fixedOf(command.id).includes(binding)) continue;
    return command.id === id ? `${shown} is already ${command.title}.`
      : platformText('keys.fixed', { shown, title: command.title });
  }
  if (binding === 'Alt+Cmd+H') return `${shown} is Hide Others in the Ombrel Terminal menu. It can't be changed.`;
  if (global) {
    const step = steps[0];
    if (steps.length > 1 || isMouseOrWheel(step.key) || step.mods.includes('Fn')) {
      return 'A global hotkey must be one key with modifiers: no chord, mouse button, wheel or fn.';
    }
    if (!step.mods.some((m) => m === 'Cmd' || m === 'Ctrl' || m === 'Alt') && !isFunctionKey(step.key)) {
      const [a, b, c] = modNames(['Cmd', 'Ctrl', 'Alt']);
      return `A global hotkey needs ${a}, ${b} or ${c} (or an F-key), or it would take that key from every app.`;
    }
    const r = reservedFor(binding);
    if (r) return platformText('keys.reservedGlobal', { shown, why: r.why });
  } else if (steps[0].mods.length === 0 && steps[0].key.startsWith('Wheel')) {
    return `The wheel needs a modifier (for example ${platformText('keys.wheelExample')}), or it would stop scrolling.`;
  }
  return null;
}

function conflictsWith(id, binding, global) {
  const first = binding.split(' ')[0];
  const single = !binding.includes(' ');
  const out = [];
  for (const command of state.table.commands) {
    const lists = [];
    if (!(command.id === id && !global) && !command.globalOnly) lists.push([userBindings(command.id), false]);
    if (!(command.id === id && global)) lists.push([globalsOf(command.id), true]);
    for (const [list, hot] of lists) {
      for (const other of list) {
        let clash = other === binding;
        if (!clash && !global && !hot) {
          clash = single ? other.split(' ')[0] === binding && other.includes(' ') : other === first;
        }
        if (clash) out.push({ id: command.id, title: command.title, binding: other, global: hot });
      }
    }
  }
  return out;
}

// Judges a proposed binding for a command: {binding, error}, or
// {binding, conflicts, cost, confirm, note, printable}.
export function check(id, text, options) {
  const { global = false, recorded: wasRecorded = false } = options || {};
  const binding = canonical(text);
  if (binding === null) {
    return {
      binding: null,
      error: `“${String(text == null ? '' : text)}” isn't a key binding. Examples: Shift+Cmd+D, Cmd+K Cmd+T, Alt+MouseMiddle, Cmd+WheelUp.`,
    };
  }
  const steps = parse(binding);
  const shown = format(steps);
  let error = null;
  if (!get(id)) error = `unknown command “${id}”`;
  if (!error) {
    const fixed = state.table.commands.find((c) => fixedOf(c.id).includes(binding));
    if (!fixed) {
      if (global && globalsOf(id).includes(binding)) error = `${shown} is already a global hotkey for ${title(id)}.`;
      else if (!global && userBindings(id).includes(binding)) error = `${shown} is already bound to ${title(id)}.`;
    }
  }
  if (!error) error = ruleError(id, binding, steps, global);
  if (error) return { binding, error };

  const confirm = [];
  let note = null;
  let cost = null;
  let printable = false;
  if (!global) {
    const r = reservedFor(binding);
    if (r && wasRecorded) {
      note = platformText('keys.reservedFree', { shown, why: r.why });
    } else if (r) {
      confirm.push(platformText('keys.reservedConfirm', { shown, why: r.why }));
    }
    cost = shellCost(steps);
    printable = isPrintableStep(steps[0]);
    if (printable) {
      confirm.push(`${shown} types a character. Bound to a command, it won't type anything in the terminal or anywhere else.`);
    }
  }
  return { binding, conflicts: conflictsWith(id, binding, global), cost, confirm, note, printable };
}

export function conflictText(conflicts) {
  return (Array.isArray(conflicts) ? conflicts : []).map((c) => (c.global
    ? `${format(c.binding)} is already the global hotkey for ${title(c.id)}`
    : `${format(c.binding)} is already ${title(c.id)}`)).join('; ');
}

const copyOverrides = (o) => ({
  bindings: Object.fromEntries(Object.entries(o.bindings || {}).map(([k, v]) => [k, Array.isArray(v) ? [...v] : v])),
  global: Object.fromEntries(Object.entries(o.global || {}).map(([k, v]) => [k, Array.isArray(v) ? [...v] : v])),
});

// Puts one command's list into a set of overrides, keeping only what differs from the defaults.
function putList(next, section, id, list) {
  const clean = canonicalList(list);
  if (section === 'global') {
    if (clean.length) next.global[id] = clean;
    else delete next.global[id];
    return;
  }
  const defaults = defaultsOf(id);
  const same = get(id) && clean.length === defaults.length && clean.every((b, i) => b === defaults[i]);
  if (same) delete next.bindings[id];
  else next.bindings[id] = clean;
}

const listIn = (next, section, id) => (section === 'global' ? globalsIn(next, id) : userIn(next, id));

// Sends a complete set of overrides (only differences are kept) and takes in the answer. A
// refusal rejects with the core's message and leaves the registry as it was.
export async function save(overrides) {
  const given = isObject(overrides) ? overrides : {};
  const next = { bindings: {}, global: {} };
  for (const section of ['bindings', 'global']) {
    const map = isObject(given[section]) ? given[section] : {};
    for (const [id, list] of Object.entries(map)) {
      if (get(id)) putList(next, section, id, list);
      else next[section][id] = list;
    }
  }
  const ticket = nextTicket();
  const answer = await invoke('keys_set', { overrides: next });
  adopt(answer, ticket);
  return answer;
}

// options: {global, replace (the binding it takes the place of)}.
export function addBinding(id, result, options) {
  const { global = false, replace = null } = options || {};
  const checked = typeof result === 'string' ? check(id, result, { global }) : result;
  if (!checked || checked.error || !checked.binding) {
    return Promise.reject(checked && checked.error ? checked.error : 'not a key binding');
  }
  const next = copyOverrides(state.overrides);
  for (const c of checked.conflicts || []) {
    const section = c.global ? 'global' : 'bindings';
    putList(next, section, c.id, listIn(next, section, c.id).filter((b) => b !== c.binding));
  }
  const section = global ? 'global' : 'bindings';
  const list = listIn(next, section, id);
  const at = replace ? list.indexOf(canonical(replace)) : -1;
  if (at >= 0) list[at] = checked.binding;
  else list.push(checked.binding);
  putList(next, section, id, list);
  return save(next);
}

export function removeBinding(id, binding, options) {
  const section = options && options.global ? 'global' : 'bindings';
  const next = copyOverrides(state.overrides);
  const gone = canonical(binding);
  putList(next, section, id, listIn(next, section, id).filter((b) => b !== gone));
  return save(next);
}

// For each default of a command that other commands now hold: {binding, ids}.
export function resetPlan(id) {
  const plan = [];
  for (const binding of defaultsOf(id)) {
    const ids = state.table.commands
      .filter((c) => c.id !== id && !c.globalOnly && userBindings(c.id).includes(binding))
      .map((c) => c.id);
    if (ids.length) plan.push({ binding, ids });
  }
  return plan;
}

export function resetCommand(id) {
  const next = copyOverrides(state.overrides);
  for (const { binding, ids } of resetPlan(id)) {
    for (const other of ids) putList(next, 'bindings', other, listIn(next, 'bindings', other).filter((b) => b !== binding));
  }
  delete next.bindings[id];
  delete next.global[id];
  return save(next);
}

export const resetAll = () => save({ bindings: {}, global: {} });

export const exportText = () => `${JSON.stringify({ bindings: state.overrides.bindings, global: state.overrides.global }, null, 2)}\n`;

const IMPORT_SHAPE = 'Expected an object like {"bindings": {"split:row": ["Cmd+E"]}}.';

// Reads exported or hand-written bindings without saving: {overrides, dropped} or {error}.
export function importText(text) {
  let value;
  try {
    value = JSON.parse(String(text));
  } catch (e) {
    return { error: `That isn't JSON: ${messageOf(e)}` };
  }
  if (!isObject(value)) return { error: IMPORT_SHAPE };
  const sectioned = own(value, 'bindings') || own(value, 'global');
  const sections = sectioned ? { bindings: value.bindings, global: value.global } : { bindings: value, global: undefined };
  for (const s of Object.values(sections)) if (s !== undefined && !isObject(s)) return { error: IMPORT_SHAPE };
  const overrides = { bindings: {}, global: {} };
  const dropped = [];
  for (const section of ['bindings', 'global']) {
    const hot = section === 'global';
    for (const [id, given] of Object.entries(sections[section] || {})) {
      const command = get(id);
      if (!command) { dropped.push(`unknown command “${id}”`); continue; }
      const name = command.title || id;
      if (hot && !command.global) { dropped.push(`${name} can't have a global hotkey`); continue; }
      if (!Array.isArray(given)) { dropped.push(`${name}: not a list`); continue; }
      const list = [];
      for (const element of given.slice(0, 8)) {
        const binding = typeof element === 'string' ? canonical(element) : null;
        if (binding === null) { dropped.push(`${name}: “${String(element)}” isn't a key binding`); continue; }
        // Only the binding's own rules: the person's current hot keys don't stand in the way.
        const error = hot ? ruleError(id, binding, parse(binding), true) : null;
        if (error) { dropped.push(`${name}: ${error}`); continue; }
        if (!list.includes(binding)) list.push(binding);
      }
      if (list.length || (!hot && given.length === 0)) overrides[section][id] = list;
    }
  }
  return { overrides, dropped };
}
