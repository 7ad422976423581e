// The panel as its parts see it: the rows, the recording and the actions draw the panel again and
// move its keyboard focus through these. panel.js, which owns the parts, attaches itself as it
// loads, so no part imports the panel.

const panel = { render: () => {}, focusRow: () => false };

export const attachPanel = (own) => { Object.assign(panel, own); };
export const render = () => panel.render();
export const focusRow = (key) => panel.focusRow(key);
