// The Audit log's page side, served as /audit.js and published as window.OTAudit: the panel
// over the audit log and the command log, its title-bar button and command, Options › Audit log,
// and the self-test. It only shows what the core recorded and asks it to switch collectors.
import { setHome } from './audit/format.js';
import { closePanel, openPanel, togglePanel } from './audit/panel.js';
import { bench } from './audit/bench.js';
import { renderSection } from './audit/section.js';
import { smoke, smokePrecise } from './audit/selftest.js';

setHome(window.__OT_HOME__);

window.OTAudit = Object.freeze({ open: openPanel, close: closePanel, smoke, smokePrecise, bench });

// The title bar's #btn-audit runs the same command (the window's chrome wires it).
const C = window.OTCommands;
if (C && typeof C.implement === 'function') C.implement({ audit: () => togglePanel() });
const O = window.OTOptions;
if (O && typeof O.addSection === 'function') O.addSection({ id: 'audit', title: 'Audit log', render: renderSection });
