// The About panel chosen from the second window's menu belongs to that window, not to none.
window.addEventListener('load', () => {
  const label = window.otShell.window.getCurrentWindow().label;
  if (label !== 'term-2') return;
  T.run(async () => {
    T.eq(await T.invoke('about_owner'), 'term-2', 'the About panel\'s window');
  });
});
