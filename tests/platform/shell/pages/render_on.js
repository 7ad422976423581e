// With a GPU (here: the override saying so) pages get WebGL for the terminal widget.
T.run(async () => {
  T.eq(document.createElement('canvas').getContext('webgl2') !== null, true, 'WebGL 2');
});
