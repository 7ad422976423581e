// System-wide hot keys pressed through the real X keyboard while the page does nothing: a
// newWindow key opens exactly one window (also with Caps Lock or Num Lock on, and when held), a
// newTab key reaches a page as `cmd`, a key another X client took first is refused while the rest
// work, a hand edit that drops a key frees it, and a new keyboard layout moves a key with its hot
// key. Before the terms a hot key only brings the window forward; under Wayland nothing is grabbed
// and each key says why.
const invoke = (cmd, args) => window.otShell.core.invoke(cmd, args);
const listen = (name, cb) => window.otShell.event.listen(name, cb);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// In place of the app's page, which says so once its first prompt is drawn: its window shows.
window.otShell.window.drawn();

async function until(what, test, limitMs = 10000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(25);
  }
}

function eq(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    throw new Error(`${what}: ${JSON.stringify(got)} !== ${JSON.stringify(want)}`);
  }
}

const key = (combo) => invoke('xdotool', { args: ['key', combo] });
const windows = () => invoke('top_windows');

// Writes keybindings.json by hand and waits until the watcher has registered exactly these keys.
async function edit(global, what) {
  await invoke('hand_edit', { text: JSON.stringify({ global }) });
  const want = Object.values(global).flat().sort();
  return until(`${what}: the statuses`, async () => {
    const state = await invoke('keys_get');
    return JSON.stringify(Object.keys(state.globalStatus).sort()) === JSON.stringify(want) && state;
  });
}

// A new window starts a web process of its own, which takes many seconds on a loaded machine.
const WINDOW_MS = 30000;

// Presses a combination and waits until the count of windows settles on the wanted one.
async function pressOpens(combo, want, what) {
  await key(combo);
  await until(`${what}: ${want} windows`, async () => (await windows()) === want, WINDOW_MS);
  await sleep(600);
  eq(await windows(), want, `${what}: no further window`);
}

async function accepted() {
  eq(await invoke('grab', { key: 'ctrl+alt+k' }), 'held', 'the other client takes Ctrl+Alt+K');
  const state = await edit({
    newWindow: ['Ctrl+Alt+N'], newTab: ['Ctrl+Alt+Y'], showOmbrel: ['Ctrl+Alt+K', 'Ctrl+Alt+J'],
  }, 'first edit');
  eq(state.globalsEnabled, true, 'globalsEnabled');
  const status = state.globalStatus;
  eq([status['Ctrl+Alt+N'], status['Ctrl+Alt+Y'], status['Ctrl+Alt+J']], ['ok', 'ok', 'ok'],
    'the free keys are registered');
  if (!/^the desktop refused it \(.+\); another app may use it$/.test(status['Ctrl+Alt+K'])) {
    throw new Error(`a taken key: ${status['Ctrl+Alt+K']}`);
  }

  eq(await windows(), 1, 'one window at start');
  await pressOpens('ctrl+alt+n', 2, 'New Window');
  await key('Caps_Lock');
  await pressOpens('ctrl+alt+n', 3, 'with Caps Lock on');
  await key('Caps_Lock');
  await key('Num_Lock');
  await pressOpens('ctrl+alt+n', 4, 'with Num Lock on');
  await key('Num_Lock');
  // Held past the keyboard's repeat delay: the repeats are no new presses.
  await invoke('xdotool', { args: ['keydown', 'ctrl+alt+n', 'sleep', '1.5', 'keyup', 'ctrl+alt+n'] });
  await until('held: 5 windows', async () => (await windows()) === 5, WINDOW_MS);
  await sleep(600);
  eq(await windows(), 5, 'a held key opens one window');

  // The newest window is the one the key goes to; on a loaded machine its page may not listen yet.
  await until('every page listens', async () => (await invoke('listening')) >= 5, WINDOW_MS);
  await key('ctrl+alt+y');
  const heard = await until('newTab as cmd', async () => {
    const log = await invoke('cmd_log');
    return log.length > 0 && log;
  });
  await sleep(300);
  eq((await invoke('cmd_log')).map((e) => e.id), ['newTab'], 'one newTab reached a page');
  if (!heard[0].window) throw new Error('newTab came without a window');
  eq(await windows(), 5, 'New Session opens no window');

  eq(await invoke('grab', { key: 'ctrl+alt+j' }), 'refused', 'Ctrl+Alt+J is held by the app');
  await invoke('release', { key: 'ctrl+alt+j' });
  await edit({ newWindow: ['Ctrl+Alt+N'], newTab: ['Ctrl+Alt+Y'], showOmbrel: ['Ctrl+Alt+K'] },
    'dropping Ctrl+Alt+J');
  eq(await invoke('grab', { key: 'ctrl+alt+j' }), 'held', 'a dropped hot key is free again');
  await invoke('release', { key: 'ctrl+alt+j' });
  await invoke('release', { key: 'ctrl+alt+k' });

  // A new keyboard layout moves Q to another key (AZERTY): the hot key follows it.
  await edit({ newWindow: ['Ctrl+Alt+Q'] }, 'a hot key on Q');
  await invoke('setxkbmap', { args: ['fr'] });
  await sleep(500);
  await pressOpens('ctrl+alt+q', 6, 'after a keymap change');
  await invoke('setxkbmap', { args: ['us'] });
}

async function beforeTerms() {
  await edit({ newWindow: ['Ctrl+Alt+N'], newTab: ['Ctrl+Alt+Y'] }, 'edit');
  await invoke('hide_all');
  await until('hidden', async () => (await windows()) === 0);
  await pressOpens('ctrl+alt+n', 1, 'New Window before the terms brings the window back');
  await key('ctrl+alt+y');
  await sleep(600);
  eq(await windows(), 1, 'New Session before the terms opens nothing');
  eq(await invoke('cmd_log'), [], 'no page command before the terms');
}

async function wayland() {
  const state = await edit({ newWindow: ['Ctrl+Alt+N'], showOmbrel: ['F5'] }, 'edit');
  eq(state.globalStatus, {
    'Ctrl+Alt+N': 'global hotkeys need an X11 desktop', F5: 'global hotkeys need an X11 desktop',
  }, 'the statuses say why');
  eq(state.globalsEnabled, true, 'globalsEnabled');
  eq(await invoke('grab', { key: 'ctrl+alt+n' }), 'held', 'nothing was grabbed');
  await invoke('release', { key: 'ctrl+alt+n' });
  await edit({ newWindow: ['Ctrl+Alt+M'] }, 'a second edit');
  await key('ctrl+alt+m');
  await sleep(600);
  eq(await windows(), 1, 'a key pressed does nothing');
}

window.addEventListener('DOMContentLoaded', async () => {
  await listen('cmd', (e) => invoke('note_cmd', { id: e.payload }));
  await invoke('note_listening');
  const run = await invoke('role');
  if (!run.driver) return;
  let verdict = { ok: true };
  try {
    if (run.wayland) await wayland();
    else if (run.terms) await accepted();
    else await beforeTerms();
  } catch (e) {
    verdict = { ok: false, detail: String(e && e.message || e) };
  }
  await invoke('test_done', verdict);
});
