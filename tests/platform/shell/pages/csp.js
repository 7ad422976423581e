T.run(async () => {
  T.eq(window.inlineRan, undefined, 'inline script ran');
  const color = getComputedStyle(document.getElementById('styled')).color;
  T.eq(color, 'rgb(0, 0, 255)', 'inline style');
});
