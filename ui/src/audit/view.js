// The panel as its parts see it: its elements once built (ui), and drawing it again, closing it
// and filling its session list, which the footer and the poll ask for. panel.js, which owns the
// parts, attaches itself as it loads, so no part imports the panel.

export const ui = { overlay: null };

const panel = { render: () => {}, closePanel: () => {}, updateSessions: () => {} };

export const attachPanel = (own) => { Object.assign(panel, own); };
export const render = () => panel.render();
export const closePanel = () => panel.closePanel();
export const updateSessions = (sessions) => panel.updateSessions(sessions);
