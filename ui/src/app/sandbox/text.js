// What the Linux VM parts of the window say: a VM's row in Options, sizes in decimal units, the
// keep-or-delete question and checkpoint names as the core will take them. Text only, no DOM,
// so tests import it as it is.

import { ago, plural } from '../recent/text.js';

const UNITS = ['bytes', 'KB', 'MB', 'GB', 'TB'];

// Decimal units, one decimal below 10 and none above; plain bytes are whole.
export function sizeText(bytes) {
  let n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) n = 0;
  let unit = 0;
  while (n >= 1000 && unit < UNITS.length - 1) {
    n /= 1000;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(n)} bytes`;
  return `${n < 10 ? n.toFixed(1) : Math.round(n)} ${UNITS[unit]}`;
}

export const vmName = (vm) => (typeof vm.name === 'string' && vm.name ? vm.name : `VM ${String(vm.id).slice(0, 8)}`);

const STATE_WORDS = { running: 'running', saved: 'saved (resumes where it was)' };
const PILLS = { running: 'Running', saved: 'Saved' };

// "about <size> · last used <when> · <state>[ · <n> checkpoints]", measured against now (ms).
export function vmLine(vm, now) {
  const used = Number.isFinite(vm.last_used) ? ago(now - vm.last_used) : 'never';
  const state = vm.open ? 'open in a session' : STATE_WORDS[vm.state] || 'stopped';
  const n = Number(vm.checkpoints) || 0;
  return `about ${sizeText(vm.bytes)} · last used ${used} · ${state}${n > 0 ? ` · ${plural(n, 'checkpoint')}` : ''}`;
}

// The pill's word and whether it reads as good news.
export function vmPill(vm) {
  if (vm.open) return { text: 'Open', good: true };
  return { text: PILLS[vm.state] || 'Stopped', good: vm.state === 'running' };
}

// The question before VM sessions close, for one or n of them.
export function askVmText(n) {
  if (n > 1) {
    return {
      title: `Close ${n} Linux VM sessions?`,
      body: 'Keep them to resume later exactly where they were, or delete them and everything inside (your shared folders aren’t touched).',
      del: 'Delete VMs', keep: 'Keep VMs',
    };
  }
  return {
    title: 'Close this Linux VM session?',
    body: 'Keep it to resume later exactly where it was, or delete it and everything inside (your shared folders aren’t touched).',
    del: 'Delete VM', keep: 'Keep VM', hint: 'Snapshot and stop it; reopen it from Recent to resume',
  };
}

const two = (n) => String(n).padStart(2, '0');

// A checkpoint's name as typed, made safe: each run of other characters one "-", at most 48;
// nothing left names it after the UTC time.
export function checkpointName(typed, date = new Date()) {
  const name = String(typed || '').trim().replace(/[^A-Za-z0-9_-]+/g, '-').slice(0, 48);
  if (name) return name;
  return `checkpoint-${date.getUTCFullYear()}-${two(date.getUTCMonth() + 1)}-${two(date.getUTCDate())}-` +
    `${two(date.getUTCHours())}-${two(date.getUTCMinutes())}`;
}
