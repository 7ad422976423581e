// Served as it is only when the run draws with WebGL.
window.webglOnlyRan = true;
