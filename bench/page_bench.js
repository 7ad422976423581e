#!/usr/bin/env node
// page_bench.js [--full] <ombrel-terminal>: the page's output benchmark, run under a display
// (tests/with_xvfb). Starts the app in its "bench" self-test plan with a fresh data folder and the
// terms accepted, samples the resident memory of the app and its web processes every 100 ms, and
// prints the page's figures with the memory growth of the flood. Exits 1 when the output did not
// arrive whole, Ctrl-C did not bring the prompt back, or the app process's memory grew by more
// than 150 MiB (the web process's growth is reported: most of it is its script heap's slack);
// the speed targets are reported, not judged, since they depend on the machine.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const args = process.argv.slice(2);
const full = args[0] === '--full';
if (full) args.shift();
const program = args[0];
if (!program) {
  console.error('usage: page_bench.js [--full] <ombrel-terminal>');
  process.exit(2);
}

const work = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'ot-bench-'));
const data = path.join(work, 'data');
fs.mkdirSync(data, { recursive: true });
fs.writeFileSync(path.join(data, 'settings.json'),
  '{\n  "terms_accepted": {\n    "at": 1,\n    "version": "2026-12-04"\n  }\n}');

const PAGE = 4096;
// Resident bytes of a process and every process below it.
function residentTree(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch (e) { /* gone meanwhile */ }
  }
  let total = 0;
  let own = 0;
  const walk = (pid) => {
    try {
      const pages = Number(fs.readFileSync(`/proc/${pid}/statm`, 'utf8').split(' ')[1]) * PAGE;
      total += pages;
      if (pid === root) own = pages;
    } catch (e) { /* gone meanwhile */ }
    for (const child of children.get(pid) || []) walk(child);
  };
  walk(root);
  return { total, own };
}

// A home of its own: the shell reads no one's own start-up files.
const home = path.join(work, 'home');
fs.mkdirSync(home);
const env = { ...process.env, HOME: home, OT_SMOKE: full ? 'bench-full' : 'bench', OT_DATA_DIR: data };
const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
let out = '';
let err = '';
child.stdout.on('data', (d) => { out += d; });
child.stderr.on('data', (d) => { err += d; });
const samples = [];
const sampler = setInterval(() => {
  samples.push({ at: Date.now(), ...residentTree(child.pid) });
}, 100);
const limit = setTimeout(() => child.kill('SIGKILL'), (full ? 1500 : 400) * 1000);

child.on('exit', (code) => {
  clearInterval(sampler);
  clearTimeout(limit);
  fs.rmSync(work, { recursive: true, force: true });
  const line = out.split('\n').find((l) => l.startsWith('SMOKE '));
  if (!line) {
    console.error(`page_bench: no report (exit ${code}); standard error follows\n${err.slice(-4000)}`);
    process.exit(1);
  }
  const report = JSON.parse(line.slice(6));
  const b = report.bench || {};
  const MiB = 1024 * 1024;
  const within = (from, to) => samples.filter((s) => s.at >= from && s.at <= to);
  const idle = within(b.idleFrom, b.idleTo);
  const flood = within(b.floodFrom, b.floodTo);
  const peak = (list, key) => list.reduce((m, s) => Math.max(m, s[key]), 0);
  const median = (list, key) => {
    const v = list.map((s) => s[key]).sort((x, y) => x - y);
    return v.length ? v[Math.floor(v.length / 2)] : 0;
  };
  const memory = idle.length && flood.length ? {
    idleMiB: Math.round(median(idle, 'total') / MiB), peakMiB: Math.round(peak(flood, 'total') / MiB),
    growthMiB: Math.round((peak(flood, 'total') - median(idle, 'total')) / MiB),
    coreGrowthMiB: Math.round((peak(flood, 'own') - median(idle, 'own')) / MiB),
  } : null;
  const figures = {
    output: `${b.sizes ? b.sizes.output / MiB : '?'} MiB: app ${b.appMiBs} MiB/s, direct ${b.directMiBs} MiB/s, ratio ${b.ratio} (mean chunk ${b.meanChunk} bytes)`,
    echo: `${b.keys} keys: median ${b.echoMedianMs} ms, 99th percentile ${b.echoP99Ms} ms`,
    flood: `${b.sizes ? b.sizes.flood / MiB : '?'} MiB in ${b.floodMs} ms, whole: ${b.floodWhole}`,
    memory: memory ? `app process grew ${memory.coreGrowthMiB} MiB; with its web processes idle ${memory.idleMiB} MiB, ` +
      `peak ${memory.peakMiB} MiB, growth ${memory.growthMiB} MiB` : 'not sampled',
    ctrlC: `prompt back ${b.ctrlCMs} ms after Ctrl-C (still streaming: ${b.ctrlCStreaming})`,
    renderer: b.rendererName,
  };
  console.log(JSON.stringify({ ok: report.ok, error: report.error, figures }, null, 2));
  const failures = [];
  if (!report.ok) failures.push(report.error || 'the page reported a failure');
  if (!memory) failures.push('no memory samples');
  else if (memory.coreGrowthMiB > 150) failures.push(`the app's memory grew by ${memory.coreGrowthMiB} MiB`);
  if (failures.length) {
    console.error(`page_bench: ${failures.join('; ')}`);
    process.exit(1);
  }
  process.exit(code === 0 ? 0 : 1);
});
