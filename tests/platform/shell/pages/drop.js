T.run(async () => {
  const seen = [];
  await window.otShell.webviewWindow.getCurrentWebviewWindow()
    .onDragDropEvent((e) => seen.push(e.payload));
  const drop = (event, x, y, paths) => T.invoke('smoke_drop', { event, x, y, paths });
  await drop('enter', 1, 2, ['/a', '/b c']);
  await drop('over', 3, 4, []);
  await drop('hover', 9, 9, ['/ignored']);
  await drop('drop', 5, 6, []);
  await drop('leave', 0, 0, []);
  await T.sleep(300);
  T.eq(seen, [
    { type: 'enter', paths: ['/a', '/b c'], position: { x: 1, y: 2 } },
    { type: 'over', position: { x: 3, y: 4 } },
    { type: 'drop', paths: [], position: { x: 5, y: 6 } },
    { type: 'leave' },
  ], 'played drops');
});
