T.run(async () => {
  await T.rejects(window.otShell.event.emit('anything', { a: 1 }), /not allowed/, 'emit');
  await T.rejects(T.invoke('plugin:event|emit', { event: 'x' }), /not allowed/, 'raw emit');
  await T.rejects(T.invoke('plugin:window|inner_size'), /not allowed/, 'window size');
  await T.rejects(T.invoke('plugin:dialog|save'), /not allowed/, 'save dialog');
  await T.rejects(T.invoke('plugin:nothing|here'), /not found/, 'unknown built-in');
  const off = await window.otShell.event.listen('some-event', () => {});
  off();
  const win = window.otShell.window.getCurrentWindow();
  T.eq(win.label, 'term-1', 'label');
  T.eq(typeof (await win.isFullscreen()), 'boolean', 'isFullscreen');
});
