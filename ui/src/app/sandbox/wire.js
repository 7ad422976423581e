// Sandbox and Linux VM sessions plugged into the window: the model's seams, the commands that
// open the sandbox dialog, the core's VM states and Options › Linux VMs.

import { toast } from '../frame.js';
import { hooks } from '../hooks.js';
import { activeTab } from '../model.js';
import { registry } from '../registry.js';
import { paintBadge, paintStatus, sandboxBadge, tabSummary } from './badge.js';
import { openSandboxDialog } from './dialog.js';
import { askVmFate, vmEndTerminal, vmGone, wireVmState } from './vm.js';
import { vmOptions } from './vm-options.js';

function sandboxSettings() {
  const tab = activeTab();
  if (tab && tab.sandbox) openSandboxDialog({ mode: 'edit', tab });
  else toast('This session isn’t a sandbox. Start one with New Sandbox Session.');
}

// Options loads after this page file, so the section joins it once the document is ready.
function addVmSection() {
  const options = window.OTOptions;
  if (options && typeof options.addSection === 'function') {
    options.addSection({ id: 'vms', title: 'Linux VMs', render: vmOptions });
  }
}

export function wireSandbox() {
  Object.assign(hooks, {
    sandboxSummary: tabSummary,
    sandboxBadge,
    paintBadge,
    paintStatus,
    askVmFate,
    vmSessionClosed: vmGone,
    vmEndTerminal,
  });
  wireVmState();
  if (window.OTOptions) addVmSection();
  else document.addEventListener('DOMContentLoaded', addVmSection, { once: true });
  const reg = registry();
  if (!reg || typeof reg.implement !== 'function') return;
  reg.implement({
    newSandbox: () => openSandboxDialog({ mode: 'new' }),
    runSandboxed: () => openSandboxDialog({ mode: 'run' }),
    sandboxSettings,
  });
}
