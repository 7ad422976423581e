// Drawing in software, the engine offers pages no WebGL: the terminal widget keeps its DOM
// renderer, and the page files that only draw with WebGL are answered empty.
T.run(async () => {
  T.eq(document.createElement('canvas').getContext('webgl2'), null, 'WebGL 2');
  T.eq(document.createElement('canvas').getContext('webgl'), null, 'WebGL');
  T.eq(window.webglOnlyRan, undefined, 'the WebGL-only script ran');
});
