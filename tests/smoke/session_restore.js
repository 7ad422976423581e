// The fixture and the checks of session_restore: writes saved windows and contents files into
// a data folder, and judges session.json and the contents files the run leaves.
'use strict';
const fs = require('fs');
const path = require('path');

// step, the data folder, and the home folder the run's panes start in.
const [, , step, data, home] = process.argv;
const ACCEPTED = { terms_accepted: { at: 1, version: '2026-12-04' } };
const OLD_AT = Date.UTC(2026, 0, 2, 3, 4);
const pane = (cid, extra = {}) => ({ cwd: home || null, name: null, cid, ...extra });
const cid = (n) => `cid-${String(n).padStart(8, '0')}`;

// Window A: an empty session, then the shown one split in two with the focus on the second.
// Window B: a zoomed three-pane session shown (only the zoomed pane starts), and a named one.
const WINDOWS = () => [
  { v: 1, active: 1, tabs: [
    { uid: 'a-empty', name: null, sandbox: null, tree: null, cwd: home, focus: 0, zoomed: -1 },
    { uid: 'a-split', name: 'Work', sandbox: null, tree: { dir: 'row', ratio: 0.4, a: pane(cid(1), { name: 'left' }), b: pane(cid(2)) }, focus: 1, zoomed: -1 },
  ] },
  { v: 1, active: 0, tabs: [
    { uid: 'b-zoom', name: null, sandbox: null,
      tree: { dir: 'col', ratio: 0.5, a: pane(cid(3)), b: { dir: 'row', ratio: 0.7, a: pane(cid(4)), b: pane(cid(5)) } }, focus: 2, zoomed: 1 },
    { uid: 'b-named', name: 'Logs', sandbox: null, tree: pane(cid(6)), focus: 0, zoomed: -1 },
  ] },
];
const STARTED = [cid(1), cid(2), cid(4)];
const oldText = (n) => Array.from({ length: 6 }, (_, i) => `\x1b[3${(i % 6) + 1}mOT_OLD_${n}_${i + 1}\x1b[0m`).join('\r\n') + '\r\n';

const read = (file) => JSON.parse(fs.readFileSync(path.join(data, file), 'utf8'));
const noPty = (v) => JSON.parse(JSON.stringify(v, (k, x) => (k === 'pty' ? undefined : x)));
const same = (a, b) => JSON.stringify(sorted(a)) === JSON.stringify(sorted(b));
function sorted(v) {
  if (Array.isArray(v)) return v.map(sorted);
  if (v && typeof v === 'object') return Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])]));
  return v;
}
const ptys = (node, out = []) => {
  if (!node) return out;
  if (node.dir) { ptys(node.a, out); ptys(node.b, out); } else if (node.pty !== undefined) out.push(node.pty);
  return out;
};

function writeFixture(windows) {
  fs.mkdirSync(path.join(data, 'contents'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(data, 'settings.json'), JSON.stringify(ACCEPTED));
  fs.writeFileSync(path.join(data, 'session.json'), JSON.stringify({ windows: windows.map((state) => ({ frame: null, state })) }, null, 2));
  for (let n = 1; n <= 6; n++) {
    const saved = { v: 1, saved_at: OLD_AT, cols: 90, rows: 20, data: oldText(n) };
    fs.writeFileSync(path.join(data, 'contents', `${cid(n)}.json`), JSON.stringify(saved), { mode: 0o600 });
  }
}

function check() {
  switch (step) {
    case 'fixture':
      writeFixture(WINDOWS());
      return true;
    case 'resaved': {
      // Each page's own save: the same snapshot, with the PTYs of the panes it started.
      const windows = read('session.json').windows;
      const want = WINDOWS();
      return windows.length === 2 && windows.every((w, i) => same(noPty(w.state), want[i]) && ptys(w.state.tabs[w.state.active].tree).length > 0);
    }
    case 'contents': {
      for (let n = 1; n <= 6; n++) {
        const saved = read(`contents/${cid(n)}.json`);
        const text = saved.data;
        const last = text.indexOf(`OT_OLD_${n}_6`);
        const divider = text.indexOf('── restored · ');
        if (STARTED.includes(cid(n))) {
          if (last < 0 || divider < last || !text.includes(`OT_OLD_${n}_1`) || saved.saved_at <= OLD_AT) {
            console.error(`${cid(n)} after the quit: ${JSON.stringify(saved)}`);
            return false;
          }
        } else if (text !== oldText(n) || saved.saved_at !== OLD_AT) {
          console.error(`${cid(n)} changed though its pane never started: ${JSON.stringify(saved)}`);
          return false;
        }
      }
      return true;
    }
    case 'damaged': {
      const windows = WINDOWS();
      windows[0].tabs.splice(1, 0, { uid: 'a-broken', name: 'Broken', tree: { dir: 'row', ratio: 0.5, a: 7, b: null }, focus: 0, zoomed: -1 });
      windows[0].active = 2;
      writeFixture(windows);
      return true;
    }
    case 'skipped': {
      const windows = read('session.json').windows;
      const want = WINDOWS();
      if (windows.length !== 2) return false;
      // The broken session alone is gone; the other window keeps its sessions.
      return same(noPty(windows[0].state), want[0]) && ptys(windows[0].state.tabs[1].tree).length > 0 &&
        same(noPty(windows[1].state).tabs, want[1].tabs);
    }
    case 'copy': {
      const copies = fs.readdirSync(data).filter((f) => /^session\.json\.\d+\.bak$/.test(f));
      if (copies.length !== 1) { console.error(`copies: ${copies}`); return false; }
      const kept = JSON.parse(fs.readFileSync(path.join(data, copies[0]), 'utf8'));
      return kept.windows[0].state.tabs[1].uid === 'a-broken';
    }
    default:
      console.error(`unknown step ${step}`);
      return false;
  }
}

let ok = false;
try { ok = check(); } catch (e) { ok = false; if (step !== 'resaved' && step !== 'skipped') console.error(e); }
process.exit(ok ? 0 : 1);
