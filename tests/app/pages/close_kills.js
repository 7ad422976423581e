// Closing the window ends its terminal's program; the last window gone, the app saves and ends.
(async () => {
  await T.invoke('spawn_child');
  await window.otShell.window.getCurrentWindow().close();
})();
