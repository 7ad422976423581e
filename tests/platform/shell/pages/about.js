// The About panel opens over the window whose menu it was chosen from, and holds up no window;
// chosen again from another window's menu, the one panel moves over that window.
window.addEventListener('load', () => {
  const label = window.otShell.window.getCurrentWindow().label;
  if (label !== 'term-2') return;
  T.run(async () => {
    const panel = (over) => [{ over, modal: false }];
    T.eq(await T.invoke('about_panel'), panel('term-2'), 'from this window');
    T.eq(await T.invoke('about_panel', { label: 'term-1', close: false }), panel('term-1'),
      'from the other window');
    T.eq(await T.invoke('about_panel'), panel('term-2'), 'from this window while it shows');
  });
});
