#!/usr/bin/env node
// audit_panel_bench.js [--short] [--rows=N] [--db=PATH] <ombrel-terminal> <audit_query_bench>:
// the Audit log panel's search in the real app, run under a display (tests/with_xvfb). Fills an
// audit.db with audit_query_bench (1,000,000 rows; --db keeps it at PATH and reuses it), starts
// the app on it in its audit-bench self-test plan, which types and pastes searches into the open
// panel, and prints, for each tab and search, the ms from the paste or the last key to the frame
// that draws the rows (median, and the slowest of the repeats), beside the query's round trip
// from the page and a redraw of the same rows. Exits 1 when the plan fails; the 100 ms target is
// reported, not judged, since it depends on the machine.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const args = process.argv.slice(2);
const flag = (name) => {
  const at = args.findIndex((a) => a === name || a.startsWith(`${name}=`));
  if (at < 0) return undefined;
  const [arg] = args.splice(at, 1);
  return arg.includes('=') ? arg.slice(name.length + 1) : true;
};
const short = flag('--short') === true;
const rows = Number(flag('--rows') || (short ? 20000 : 1000000));
const kept = flag('--db');
const [program, filler] = args;
if (!program || !filler) {
  console.error('usage: audit_panel_bench.js [--short] [--rows=N] [--db=PATH] <ombrel-terminal> <audit_query_bench>');
  process.exit(2);
}
const TARGET_MS = 100;

const work = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'ot-audit-panel-'));
const db = kept ? path.resolve(kept) : path.join(work, 'audit.db');
if (!fs.existsSync(db)) {
  // The filler builds the store as the app would, its search index included; it times no query.
  const made = spawnSync(filler, [`--rows=${rows}`, '--reps=1', `--keep=${db}`, '--only=(none)'],
    { stdio: ['ignore', 'inherit', 'inherit'] });
  if (made.status !== 0) {
    console.error(`audit_panel_bench: ${filler} failed (${made.status})`);
    process.exit(1);
  }
}

const data = path.join(work, 'data');
const home = path.join(work, 'home');
fs.mkdirSync(data, { recursive: true });
fs.mkdirSync(home);
fs.writeFileSync(path.join(data, 'settings.json'),
  '{\n  "terms_accepted": {\n    "at": 1,\n    "version": "2026-12-04"\n  }\n}');
const env = {
  ...process.env, HOME: home, OT_DATA_DIR: data, OT_AUDIT_DB: db,
  OT_SMOKE: short ? 'audit-bench-short' : 'audit-bench',
};
const load = os.loadavg().map((l) => l.toFixed(1)).join(' ');
const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
let out = '';
let err = '';
child.stdout.on('data', (d) => { out += d; });
child.stderr.on('data', (d) => { err += d; });
const limit = setTimeout(() => child.kill('SIGKILL'), (short ? 240 : 1500) * 1000);

child.on('exit', (code) => {
  clearTimeout(limit);
  fs.rmSync(work, { recursive: true, force: true });
  const line = out.split('\n').find((l) => l.startsWith('SMOKE '));
  if (!line) {
    console.error(`audit_panel_bench: no report (exit ${code}); standard error follows\n${err.slice(-4000)}`);
    process.exit(1);
  }
  const report = JSON.parse(line.slice(6));
  const b = report.bench || {};
  const cases = b.cases || [];
  const modes = ['pasted', 'typed', 'typed slowly'].filter((m) => cases.some((c) => c[m]));
  const cell = (m) => (m ? `${m.drawn} (${m.most}), in the table ${m.table}, answered ${m.answered}` : '–');
  const table = [
    `| tab | search | matching | ${modes.map((m) => `${m}: drawn, median (slowest), and in the table`).join(' | ')} | query round trip | redraw (rows built, laid out) |`,
    `|---|---|---|${modes.map(() => '---|').join('')}---|---|`,
    ...cases.map((c) => `| ${c.kind} | \`${c.text}\` | ${(c.total || 0).toLocaleString('en')} | ` +
      `${modes.map((m) => cell(c[m])).join(' | ')} | ${c.query} | ${c.redraw} (${c.build}, ${c.layout}) |`),
  ];
  console.log(`audit.db ${db === path.join(work, 'audit.db') ? `of ${rows} rows` : db}; ` +
    `${b.reps} repeat(s) a case; load at the start ${load}, at the end ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log('ms from the paste or the last key to the frame that draws the rows');
  console.log(table.join('\n'));
  if (process.env.OT_BENCH_CALLS) for (const c of cases) for (const m of modes) console.log(c.kind, c.text, m, JSON.stringify(c[m]));
  const drawnAll = cases.flatMap((c) => modes.map((m) => c[m] && c[m].drawn)).filter(Number.isFinite);
  if (drawnAll.length) {
    const slowest = Math.max(...drawnAll);
    console.log(`slowest median: ${slowest} ms (target ${TARGET_MS} ms)`);
  }
  if (!report.ok) {
    console.error(`audit_panel_bench: ${report.error || 'the plan failed'}`);
    process.exit(1);
  }
});
