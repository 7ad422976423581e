const timer = setTimeout(() => T.done(false, 'no keydown'), 10000);
document.addEventListener('keydown', (e) => {
  if (e.key !== 'k') return;
  clearTimeout(timer);
  T.done(e.metaKey === true, `metaKey ${e.metaKey}`);
});
window.addEventListener('load', () => T.invoke('synth_super_key'));
