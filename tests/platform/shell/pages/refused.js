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
  // The desktop's facts the page draws its frame by, at once and when asked; an edge or a button
  // the shell doesn't know, or a menu row without a place, is refused.
  let told = null;
  window.otShell.desktop.onWindowFacts((facts) => { told = facts; });
  T.eq(told && typeof told.layout, 'string', 'facts at once');
  const facts = await T.invoke('plugin:window|facts');
  T.eq([typeof facts.layout, facts.composited, facts.maximized], ['string', false, false], 'facts asked for');
  await T.rejects(win.startResizeDragging('Up'), /invalid args/, 'an unknown edge');
  await T.rejects(T.invoke('plugin:window|titlebar_click', { button: 'left' }), /invalid args/, 'an unknown button');
  await T.rejects(win.setMenuRow({ top: 'x', height: 27 }), /invalid args/, 'a row without a place');
});
