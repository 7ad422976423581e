// With a GPU (here: the override saying so) pages get WebGL for the terminal widget, and the
// files that draw with it.
T.run(async () => {
  T.eq(document.createElement('canvas').getContext('webgl2') !== null, true, 'WebGL 2');
  T.eq(window.webglOnlyRan, true, 'the WebGL-only script ran');
});
