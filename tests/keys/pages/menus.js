// The window's real menu bar: its six menus and their accelerator labels, Copy and Paste through
// the web view, a page command reaching the page as `cmd`, and a hand edit of keybindings.json
// reaching keys_get within one poll of the watcher and then the menu's labels.
const invoke = (cmd, args) => window.otShell.core.invoke(cmd, args);
const listen = (name, cb) => window.otShell.event.listen(name, cb);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// In place of the app's page, which says so once its first prompt is drawn: its window shows.
window.otShell.window.drawn();

async function until(what, test, limitMs = 5000) {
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

const itemsOf = (menus, title) => menus.find((m) => m.title === title).items;

async function run() {
  let menus = await invoke('menu_dump');
  eq(menus.map((m) => m.title), ['Ombrel Terminal', 'Shell', 'Edit', 'View', 'Terminal', 'Window'],
    'menu titles');
  eq(itemsOf(menus, 'Edit'),
    ['Copy | Ctrl+Shift+C', 'Paste | Ctrl+Shift+V', 'Select All | Ctrl+Shift+A', '-', 'Find… | Ctrl+Shift+F', 'Clear Pane | Ctrl+Shift+K'],
    'Edit menu');
  eq(itemsOf(menus, 'Window'), ['Minimize | Ctrl+Shift+M', 'Maximize', '-', 'Close Window | Ctrl+Shift+Alt+Q'],
    'Window menu');
  eq(itemsOf(menus, 'Ombrel Terminal').slice(-3), ['Hide Ombrel Terminal | Ctrl+Shift+H', '-', 'Quit Ombrel Terminal | Ctrl+Shift+Q'],
    'no Hide Others or Show All');
  eq(itemsOf(menus, 'Ombrel Terminal').slice(0, 4),
    ['About Ombrel Terminal', '-', 'Options… | Ctrl+Shift+,', 'Key Bindings… | Ctrl+Shift+Alt+,'], 'app menu');
  eq(itemsOf(menus, 'View').at(-1), 'Toggle Full Screen | F11', 'View menu');
  eq(itemsOf(menus, 'Terminal').at(-1), 'Session 9 | Alt+9', 'Terminal menu');
  eq(itemsOf(menus, 'Shell')[7], 'Split Right | Ctrl+Shift+D', 'Shell menu');

  const src = document.getElementById('src');
  const dst = document.getElementById('dst');
  src.focus();
  src.select();
  await invoke('menu_choose', { menu: 'Edit', item: 'Copy' });
  await until('Edit › Copy', async () => (await invoke('system_clipboard')) === src.value);
  dst.focus();
  await invoke('menu_choose', { menu: 'Edit', item: 'Paste' });
  await until('Edit › Paste', () => dst.value === src.value);

  const commands = [];
  await listen('cmd', (e) => commands.push(e.payload));
  await invoke('menu_choose', { menu: 'Shell', item: 'Split Right' });
  await until('Split Right as cmd', () => commands.includes('split:row'));

  let changed = 0;
  await listen('keys-changed', () => { changed += 1; });
  eq((await invoke('keys_get')).error, null, 'no error before the edit');
  const edited = Date.now();
  await invoke('hand_edit', { text: '{"bindings": {"split:row": ["Cmd+E"], "nope": []}}' });
  const state = await until('the edit in keys_get', async () => {
    const s = await invoke('keys_get');
    return s.error ? s : null;
  });
  const took = Date.now() - edited;
  eq(state.error, 'Left out of keybindings.json: unknown command "nope"', 'the problem');
  if (took > 1500) throw new Error(`keys_get saw the edit after ${took} ms`);
  eq(state.accels['split:row'], 'Cmd+E', 'accelerator in keys_get');
  await until('keys-changed', () => changed > 0);
  menus = await invoke('menu_dump');
  eq(itemsOf(menus, 'Shell')[7], 'Split Right | Super+E', 'Split Right relabelled');
  eq(itemsOf(menus, 'Edit')[0], 'Copy | Ctrl+Shift+C', 'standard items keep their shortcut');
}

window.addEventListener('load', () => {
  run().then(() => invoke('test_done', { ok: true }),
    (e) => invoke('test_done', { ok: false, detail: String((e && e.message) || e) }));
});
