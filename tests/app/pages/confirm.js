// A terminal runs a program, so the quit command asks this page first; the page agrees.
(async () => {
  await window.otShell.event.listen('cmd', (e) => {
    if (e.payload !== 'confirmQuit') return;
    T.invoke('note_confirm').then(() => T.invoke('quit_app'));
  });
  await T.invoke('spawn_child');
  await T.invoke('quit_command');
})();
