#!/usr/bin/env node
// page_bench.js [--full] <ombrel-terminal>: the page's output benchmark, run under a display
// (tests/with_xvfb). Starts the app in its "bench" self-test plan with a fresh data folder and the
// terms accepted, samples the resident memory of the app and its web processes (each summed over
// its process tree) every 100 ms, and prints one row per volume and producer, min/median/max over
// the rounds, with the memory peaks of the app runs. Exits 1 when output did not arrive whole and
// in order, Ctrl-C did not bring the prompt back, or the app process's memory grew by more than
// 150 MiB; the speed targets are reported, not judged, since they depend on the machine.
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
// Resident bytes of a process and every process below it, and the CPU time (in clock ticks) of
// the app process, of its web processes and of their main threads, where the page's script, the
// widget's parser and its DOM renderer run.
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
  const ticks = (file) => {
    const stat = fs.readFileSync(file, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')), cpu: Number(fields[11]) + Number(fields[12]) };
  };
  let total = 0;
  let own = 0;
  let appCpu = 0;
  let webCpu = 0;
  let webMainCpu = 0;
  const walk = (pid) => {
    try {
      const pages = Number(fs.readFileSync(`/proc/${pid}/statm`, 'utf8').split(' ')[1]) * PAGE;
      total += pages;
      const t = ticks(`/proc/${pid}/stat`);
      if (pid === root) {
        own = pages;
        appCpu = t.cpu;
      } else if (t.comm.startsWith('WebKitWebProces')) {
        webCpu += t.cpu;
        webMainCpu += ticks(`/proc/${pid}/task/${pid}/stat`).cpu;
      }
    } catch (e) { /* gone meanwhile */ }
    for (const child of children.get(pid) || []) walk(child);
  };
  walk(root);
  return { total, own, appCpu, webCpu, webMainCpu };
}
const TICK_MS = 10;  // USER_HZ is 100 on Linux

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
const limit = setTimeout(() => child.kill('SIGKILL'), (full ? 2400 : 400) * 1000);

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
  const web = (s) => s.total - s.own;
  const median = (list) => {
    const v = [...list].sort((x, y) => x - y);
    return v.length ? v[Math.floor(v.length / 2)] : NaN;
  };
  const mib = (bytes) => Math.round(bytes / MiB);
  // Memory over the idle second before a run: the peak during it, and what is left 3 s after.
  const memory = (run) => {
    const idle = within(run.idleFrom, run.from);
    const flood = within(run.from, run.to);
    const after = within(run.to + 2500, run.after);
    if (!idle.length || !flood.length) return null;
    const idleWeb = median(idle.map(web));
    const idleOwn = median(idle.map((s) => s.own));
    return {
      webIdle: mib(idleWeb),
      webPeak: mib(Math.max(...flood.map(web)) - idleWeb),
      webAfter: after.length ? mib(web(after[after.length - 1]) - idleWeb) : NaN,
      appPeak: mib(Math.max(...flood.map((s) => s.own)) - idleOwn),
    };
  };
  // The share of one core each part used over a window: the web process's main thread idles
  // for whatever part of a flood it waits on output to arrive.
  const cpu = (from, to) => {
    const span = within(from, to);
    if (span.length < 2) return null;
    const a = span[0];
    const z = span[span.length - 1];
    const share = (key) => Math.round(((z[key] - a[key]) * TICK_MS * 100) / Math.max(1, z.at - a.at));
    return { webMain: share('webMainCpu'), web: share('webCpu'), app: share('appCpu'), ms: z.at - a.at };
  };
  const spread = (values) => {
    const v = values.filter((x) => Number.isFinite(x)).sort((x, y) => x - y);
    if (!v.length) return '-';
    const m = v[Math.floor(v.length / 2)];
    return v.length === 1 ? `${m}` : `${v[0]} / ${m} / ${v[v.length - 1]}`;
  };
  const runs = (b.runs || []).map((r) => ({
    ...r, memory: memory(r), appCpu: cpu(r.from, r.to), directCpu: cpu(r.directFrom, r.directTo),
  }));
  // Main-thread time per MiB on each path: what the app path spends beyond the direct write is
  // the transport's share (delivery script, decoding, credit), the rest the widget's own work.
  const mainMsPerMiB = (c, r) => (c ? Math.round((c.webMain * c.ms) / 100 / r.volumeMiB) : NaN);
  const perMiB = (n, r) => (Number.isFinite(n) ? Math.round((n / r.volumeMiB) * 10) / 10 : NaN);
  const rows = [];
  for (const r of runs) {
    let row = rows.find((x) => x.volumeMiB === r.volumeMiB && x.producer === r.producer);
    if (!row) rows.push(row = { volumeMiB: r.volumeMiB, producer: r.producer, runs: [] });
    row.runs.push(r);
  }
  const table = ['| MiB | producer | app MiB/s | direct MiB/s | ratio | web RSS peak / after 3 s (MiB over idle) | app RSS peak | ' +
    'web main thread busy, app / direct (%) | its ms per MiB, app / direct | frames drawn per MiB, app / direct | ' +
    'messages / widget writes per MiB, app | app process CPU (%) | whole |',
  '|---|---|---|---|---|---|---|---|---|---|---|---|---|'];
  let coreGrowth = 0;
  for (const row of rows) {
    const mem = row.runs.map((r) => r.memory).filter(Boolean);
    coreGrowth = Math.max(coreGrowth, ...mem.map((m) => m.appPeak));
    table.push(`| ${row.volumeMiB} | ${row.producer} | ${spread(row.runs.map((r) => r.appMiBs))} | ` +
      `${spread(row.runs.map((r) => r.directMiBs))} | ${spread(row.runs.map((r) => r.ratio))} | ` +
      `${spread(mem.map((m) => m.webPeak))} / ${spread(mem.map((m) => m.webAfter))} | ` +
      `${spread(mem.map((m) => m.appPeak))} | ` +
      `${spread(row.runs.map((r) => r.appCpu && r.appCpu.webMain))} / ${spread(row.runs.map((r) => r.directCpu && r.directCpu.webMain))} | ` +
      `${spread(row.runs.map((r) => mainMsPerMiB(r.appCpu, r)))} / ${spread(row.runs.map((r) => mainMsPerMiB(r.directCpu, r)))} | ` +
      `${spread(row.runs.map((r) => perMiB(r.appFrames, r)))} / ${spread(row.runs.map((r) => perMiB(r.directFrames, r)))} | ` +
      `${spread(row.runs.map((r) => perMiB(r.chunks, r)))} / ${spread(row.runs.map((r) => perMiB(r.appWrites, r)))} | ` +
      `${spread(row.runs.map((r) => r.appCpu && r.appCpu.app))} | ${row.runs.every((r) => r.whole) ? 'yes' : 'NO'} |`);
  }
  const summary = {
    ok: report.ok, error: report.error, renderer: b.rendererName,
    rounds: b.plan && b.plan.rounds,
    echo: `${b.keys} keys: median ${b.echoMedianMs} ms, 95th ${b.echoP95Ms} ms, 99th ${b.echoP99Ms} ms`,
    ctrlC: `prompt back after Ctrl-C: median ${b.ctrlCMedianMs} ms, 95th ${b.ctrlCP95Ms} ms, ` +
      `max ${b.ctrlCMaxMs} ms (streaming each time: ${b.ctrlCStreaming}); parsed meanwhile: median ` +
      `${b.ctrlCTailKiB && b.ctrlCTailKiB[0]} KiB, most ${b.ctrlCTailKiB && b.ctrlCTailKiB[1]} KiB, in ` +
      `${b.ctrlCFrames && b.ctrlCFrames[0]} / ${b.ctrlCFrames && b.ctrlCFrames[1]} frames; each: ${b.ctrlCMs}; ` +
      `until the frame that shows it: median / 95th / max ${(b.ctrlCShownMs || []).join(' / ')} ms ` +
      `(${b.ctrlCShownCount} of ${b.ctrlCMs && b.ctrlCMs.length} drawn)`,
    webIdleMiB: spread(runs.map((r) => r.memory && r.memory.webIdle)),
    runs: runs.map((r) => ({ round: r.round, MiB: r.volumeMiB, producer: r.producer, app: r.appMiBs,
      direct: r.directMiBs, ratio: r.ratio, meanChunk: r.meanChunk, bytes: r.appBytes, sum: r.appSum,
      whole: r.whole, memory: r.memory, appCpu: r.appCpu, directCpu: r.directCpu,
      frames: { app: r.appFrames, direct: r.directFrames },
      // Per MiB: the channel's messages (one delivery each during a flood) and the widget's writes.
      perMiB: { messages: perMiB(r.chunks, r), appWrites: perMiB(r.appWrites, r), directWrites: perMiB(r.directWrites, r) },
      // Wall-clock marks (ms since the epoch) for lining a profile up with the runs.
      marks: { app: [r.from, r.to], direct: [r.directFrom, r.directTo] } })),
  };
  console.log(JSON.stringify(summary, null, 2));
  // The slowest Ctrl-Cs' timelines (see the plan for their letters), to tell where the time went.
  const slowest = [...(b.ctrlCTraces || [])].sort((x, y) => y.ms - x.ms).slice(0, 3);
  for (const t of slowest) console.log(`ctrl-c ${t.ms} ms: ${t.trace}`);
  console.log(`(figures: min / median / max over ${summary.rounds} round(s))\n${table.join('\n')}`);
  const failures = [];
  if (!report.ok) failures.push(report.error || 'the page reported a failure');
  if (!runs.length || runs.some((r) => !r.memory)) failures.push('no memory samples');
  else if (coreGrowth > 150) failures.push(`the app's memory grew by ${coreGrowth} MiB`);
  if (failures.length) {
    console.error(`page_bench: ${failures.join('; ')}`);
    process.exit(1);
  }
  process.exit(code === 0 ? 0 : 1);
});
