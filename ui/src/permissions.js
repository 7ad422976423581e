// The permissions panel's page side, served as /permissions.js and published as
// window.OTPermissions {open, close, isOpen}: the panel, Options › Permissions, the
// `permissions` command, the start-up ask and the panel after a VM couldn't be reached. The
// checks are the core's; this only shows them.
import { invoke, listen, options, toast } from './permissions/env.js';
import { close, isOpen, open, toggle } from './permissions/panel.js';
import { renderSection } from './permissions/section.js';
import { opensByItself } from './permissions/rows.js';
import { isMac, platformText } from './shared/platform.js';

window.OTPermissions = Object.freeze({ open, close, isOpen });

const o = options();
if (o && typeof o.addSection === 'function') o.addSection({ id: 'permissions', title: 'Permissions', render: renderSection });
const C = window.OTCommands;
if (C && typeof C.implement === 'function') C.implement({ permissions: toggle });

// Once in the page's life: on a Mac, a VM that runs but can't be reached is most likely Local
// Network, which the panel shows; elsewhere there is no such permission, and only the toast says so.
let vmToldOnce = false;
listen('vm-unreachable', () => {
  if (vmToldOnce) return;
  vmToldOnce = true;
  toast(platformText('vm.unreachable'), true);
  if (isMac()) open({ quiet: true });
});

// A self-test run never gets the panel by itself, but for the plan that opens it as a start
// with a row blocked does: over the first terminal while it is still being made.
const terms = window.OTTerms;
if (window.__OT_SMOKE__ === 'permissions-start' && terms && terms.accepted) {
  Promise.resolve(terms.accepted).then(() => open({ auto: true }), () => {});
} else if (!window.__OT_SMOKE__ && terms && terms.accepted) {
  Promise.resolve(terms.accepted).then(() => invoke('permissions_startup')).then((reply) => {
    if (opensByItself(reply)) open({ checks: reply.checks, auto: true });
  }, () => {});
}
