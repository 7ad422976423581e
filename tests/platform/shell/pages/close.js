// Closing the only window through the page's window handle ends the event loop by itself.
window.addEventListener('load', () => {
  window.otShell.window.getCurrentWindow().close()
    .catch((e) => T.done(false, String(e)));
});
