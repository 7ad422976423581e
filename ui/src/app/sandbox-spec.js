// A session's sandbox as the page keeps it: a light sandbox or a Linux VM, normalised from
// whatever a saved snapshot, Recent or the sandbox dialog hands over, so the rest of the page
// and pty_spawn only ever see well-formed specs. No DOM, so tests import it as it is.

import { uuid } from './model.js';

const VM_ID = /^[A-Za-z0-9-]{8,40}$/;

const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

// A whole number within lo..hi; anything that isn't a number takes the default.
function wholeIn(value, lo, hi, fallback) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return fallback;
  return Math.min(hi, Math.max(lo, Math.round(value)));
}

// Folders named for the sandbox: absolute paths only, each with its write flag, at most `max`.
function sharesOf(list, max) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const share of list) {
    if (out.length >= max) break;
    if (!isObject(share) || typeof share.path !== 'string' || !share.path.startsWith('/')) continue;
    out.push({ path: share.path, rw: share.rw === true });
  }
  return out;
}

// Specs saved before `home` existed keep their rights: wholeHome decides, then hideRest.
export function homeMode(spec) {
  if (typeof spec.home === 'string') return spec.home === 'pick' || spec.home === 'write' ? spec.home : 'read';
  if (spec.wholeHome === false) return 'pick';
  if (spec.wholeHome === true) return 'write';
  return spec.hideRest === true ? 'pick' : 'read';
}

// The spec in its normal form, or null for anything that is neither kind.
export function validSandbox(value) {
  if (!isObject(value)) return null;
  if (value.kind === 'vm') {
    return {
      kind: 'vm',
      id: typeof value.id === 'string' && VM_ID.test(value.id) ? value.id : uuid(),
      cpus: wholeIn(value.cpus, 1, 8, 4),
      memoryGB: wholeIn(value.memoryGB, 2, 16, 4),
      shares: sharesOf(value.shares, 16),
      network: value.network !== false,
    };
  }
  if (value.kind === 'light') {
    const spec = {
      kind: 'light',
      id: typeof value.id === 'string' && value.id.length <= 48 ? value.id : uuid(),
      home: homeMode(value),
      hideRest: value.hideRest === true,
      shares: sharesOf(value.shares, 64),
      network: value.network !== false,
      protectSecrets: value.protectSecrets !== false,
      keychain: value.keychain === true,
    };
    if (typeof value.wholeHome === 'boolean') spec.wholeHome = value.wholeHome;
    return spec;
  }
  return null;
}
