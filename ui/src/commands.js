// The page's command registry, served as /commands.js and published as window.OTCommands: the
// one place keys, extra mouse buttons, the wheel and the menu's `cmd` events turn into commands.
// The modules under commands/ hold each part; this entry puts the registry's functions on
// OTCommands, listens to the window and the core, and loads the bindings.
import {
  addBinding, check, conflictText, exportText, importText, removeBinding, resetAll, resetCommand, resetPlan, save,
} from './commands/editing.js';
import { isObject, log, own, shell } from './commands/env.js';
import { handled, stepFromKey } from './commands/events.js';
import {
  clearPending, implementLater, implementations, internals, onCmd, run, setMouseHook, watchInput,
} from './commands/dispatch.js';
import { canonical, caps, format, modNames, parse, shellCost, spoken } from './commands/grammar.js';
import { decorate, hint, refreshHints, shortcut } from './commands/hints.js';
import { onRecordingStart, record, recording, stopRecording } from './commands/recording.js';
import {
  bindingsOf, defaultsOf, fixedOf, get, globalsOf, isModified, load, onAdopted, onChange, reload, state, userBindings,
} from './commands/table.js';

// The parts report up to what sits above them: a new bindings answer repaints the hints, and a
// recording that starts drops a chord half typed.
onAdopted(refreshHints);
onRecordingStart(clearPending);

function register(target, map) {
  if (!isObject(map)) return;
  for (const [id, fn] of Object.entries(map)) {
    if (typeof fn === 'function') target.set(id, fn);
  }
}

const api = {
  parse, canonical, format, spoken, caps, modNames, shellCost, stepFromKey,
  implement: (map) => register(implementations, map),
  internal: (map) => register(internals, map),
  implementLater,
  beforeMouse: setMouseHook,
  run,
  has: (id) => state.byId.has(id),
  implemented: (id) => !!get(id) && (get(id).app === true || implementations.has(id)),
  list: () => [...state.table.commands],
  get,
  categories: () => [...state.table.categories],
  reserved: () => [...state.table.reserved],
  bindingsOf, userBindings, defaultsOf, fixedOf, globalsOf, isModified,
  clashes: () => state.clashes.map((c) => ({ ...c, ids: [...c.ids] })),
  info: () => ({ ...state.info }),
  lookup: (binding) => {
    const c = canonical(binding);
    return (c !== null && state.single.get(c)) || null;
  },
  check, conflictText, addBinding, removeBinding, resetCommand, resetPlan, resetAll, save,
  exportText, importText, record, stopRecording, recording,
  shortcut, hint, decorate, refreshHints, onChange, handled, reload,
};

// The window's input and the core's events reach the registry, and the bindings load.
function connect(target) {
  watchInput();
  if (shell.event && typeof shell.event.listen === 'function') {
    const listen = (name, cb) => {
      try {
        Promise.resolve(shell.event.listen(name, cb)).catch((e) => log(`${name}:`, e));
      } catch (e) {
        log(`${name}:`, e);
      }
    };
    listen('keys-changed', () => { reload(); });
    listen('cmd', (event) => onCmd(event && event.payload));
  }
  const first = load().catch((e) => log('key bindings:', e));
  if (!own(target, 'ready')) target.ready = first;
}

// Page files that ran earlier may have put their own entries here; those stay.
const target = window.OTCommands || {};
for (const [key, value] of Object.entries(api)) if (!own(target, key)) target[key] = value;
window.OTCommands = target;

// Alone (no shell, no window events) the registry is its grammar and table, and nothing loads.
if (shell && typeof window.addEventListener === 'function') connect(target);
else if (!own(target, 'ready')) target.ready = Promise.resolve();
