// DOM building shared by the page's bundles; esbuild copies it into each one that imports it.

// An element with attributes and text; text always goes in as text, never as markup.
export function el(tag, attrs, text) {
  const node = window.document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === true) node.setAttribute(k, '');
    else if (v !== false && v !== undefined && v !== null) node.setAttribute(k, String(v));
  }
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}
