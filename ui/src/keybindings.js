// The Key Bindings panel, served as /keybindings.js and published as window.OTKeys: the page's
// editor for bindings over the command registry, the Keyboard Shortcuts list (`help`) and the
// Key bindings section of Options › Keys. Loaded last, after the Options panel.
import { registry } from './keybindings/env.js';
import { groupsOf } from './keybindings/model.js';
import { closePanel, openPanel, render, select, setChords } from './keybindings/panel.js';
import { propose } from './keybindings/record.js';
import { importText, showFile } from './keybindings/actions.js';
import { optionsSection, prepareHelp, refreshHelp, renderHelp, toggleHelp } from './keybindings/help.js';
import { state } from './keybindings/state.js';

const toggle = () => (state.open ? closePanel() : openPanel());

window.OTKeys = Object.freeze({
  open: (category) => openPanel(category),
  close: closePanel,
  toggle,
  isOpen: () => state.open,
  renderHelp,
  toggleHelp,
  importText,
  showFile,
  select,
  category: () => (state.open ? state.category : null),
  groups: (category) => groupsOf(registry(), category),
  chords: (on) => (on === undefined ? state.chords : setChords(on)),
  propose: (id, text, options) => propose(id, text, options),
});

const C = registry();
if (C) {
  if (typeof C.implement === 'function') C.implement({ keybindings: toggle, help: () => toggleHelp() });
  if (typeof C.onChange === 'function') C.onChange(() => { render(); refreshHelp(); });
  Promise.resolve(C.ready).then(() => prepareHelp(), () => {});
}
const options = window.OTOptions;
if (options && typeof options.addSection === 'function') options.addSection(optionsSection(() => openPanel()));
