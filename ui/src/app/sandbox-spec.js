// A session's sandbox as the page keeps it: a light sandbox or a Linux VM, normalised from
// whatever a saved snapshot, Recent, an agent or the sandbox dialog hands over, so the rest of
// the page and pty_spawn only ever see well-formed specs; and the one-line summary of each.
// No DOM, so tests import it as it is.

import { uuid } from './model.js';
import { platformText } from '../shared/platform.js';

export const HOMES = ['read', 'pick', 'write'];

// The folder hint under the home choice.
export const SB_HINT = {
  read: 'Folders added here can be changed. Untick "can change" to keep one read-only.',
  pick: 'Only these folders are usable. Tick "can change" to allow edits.',
  write: 'Optional: folders added here become read-only inside the sandbox.',
};

const VM_ID = /^[A-Za-z0-9-]{8,40}$/;

const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

// The whole part of a number (or of a number's text); 0 and anything else take the default.
function wholeIn(value, lo, hi, fallback) {
  const n = typeof value === 'number' || typeof value === 'string' ? Math.trunc(Number(value)) : NaN;
  if (!Number.isFinite(n) || n === 0) return fallback;
  return Math.min(hi, Math.max(lo, n));
}

// Folders named for the sandbox: absolute paths only, each with its write flag, at most `max`.
function sharesOf(list, max) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const share of list) {
    if (out.length >= max) break;
    if (!isObject(share) || typeof share.path !== 'string' || !share.path.startsWith('/')) continue;
    out.push({ path: share.path, rw: !!share.rw });
  }
  return out;
}

// Specs saved before `home` existed keep their rights: wholeHome decides, then hideRest.
export function homeMode(spec) {
  const sb = isObject(spec) ? spec : {};
  if (typeof sb.home === 'string') return HOMES.includes(sb.home) ? sb.home : 'read';
  if (sb.wholeHome === true) return 'write';
  if (sb.wholeHome === false || sb.hideRest === true) return 'pick';
  return 'read';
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
  if (value.kind !== 'light') return null;
  const home = homeMode(value);
  const given = value.id === undefined || value.id === null ? '' : String(value.id);
  return {
    kind: 'light',
    id: (given || uuid()).slice(0, 48),
    home,
    // Written for readers older than `home`.
    wholeHome: home === 'write',
    hideRest: home === 'pick' && value.hideRest === true,
    shares: sharesOf(value.shares, 64),
    network: value.network !== false,
    protectSecrets: value.protectSecrets !== false,
    keychain: !!value.keychain,
  };
}

// ---- What the window knows of each VM's state, from the core's vm-state events ----

const STATE_TEXT = {
  downloading: 'downloading Debian…', creating: 'creating…', booting: 'starting…', resuming: 'resuming…',
  saved: 'saved', stopped: 'stopped', error: 'error',
};

// VM id → the short state text the summaries end with; lives as long as the page.
export const vmState = new Map();

// Notes a VM's state; answers whether what the summaries show changed.
export function noteVmState(id, state) {
  const text = Object.prototype.hasOwnProperty.call(STATE_TEXT, state) ? STATE_TEXT[state] : null;
  const before = vmState.has(id) ? vmState.get(id) : null;
  if (text) vmState.set(id, text); else vmState.delete(id);
  return before !== text;
}

// ---- The one-line summary ----

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

function lightFiles(sb) {
  const shares = Array.isArray(sb.shares) ? sb.shares : [];
  const home = homeMode(sb);
  if (home === 'write') return 'home read & write (risky)';
  if (home === 'pick') {
    const files = shares.length ? plural(shares.length, 'folder') : 'no folders';
    return sb.hideRest ? `${files}, rest hidden` : files;
  }
  const editable = shares.filter((s) => s && s.rw).length;
  return editable ? `home read-only, ${plural(editable, 'editable folder')}` : 'home read-only';
}

export function sandboxSummary(sb) {
  if (!isObject(sb)) return '';
  const net = sb.network === false ? 'offline' : 'internet on';
  if (sb.kind === 'vm') {
    const shares = Array.isArray(sb.shares) ? sb.shares.length : 0;
    const parts = ['Linux VM', `${sb.cpus} CPUs · ${sb.memoryGB} GB`,
      shares ? plural(shares, 'shared folder') : 'no shared folders', net];
    const state = vmState.get(sb.id);
    if (state) parts.push(state);
    return parts.join(' · ');
  }
  const parts = ['light sandbox', lightFiles(sb), net, sb.protectSecrets === false ? 'secrets visible' : 'secrets protected'];
  if (sb.keychain) parts.push(platformText('sandbox.keychainAllowed'));
  return parts.join(' · ');
}
