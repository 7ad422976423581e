#!/usr/bin/env node
// desktop_bench.js [--full] [--rounds=N] <ombrel-terminal> <desktop_probe> [<engine_floor> <xterm.js>]:
// the app beside a reference terminal (xfce4-terminal, when installed) on one display (run under
// tests/with_xvfb), in alternating rounds, each terminal with a private HOME whose shell draws a
// known prompt. Measures exec to prompt on screen, idle CPU of the process tree, its memory idle
// and after a large `cat`, keystroke to pixel on screen and, in the full form, idle CPU again with
// more panes and windows; then, in a start of its own, new windows in the running terminal to
// their prompts on screen (by its key, and by a second start that hands over) and the tree's PSS
// per extra window. Prints min/median/max per figure and the ratio of the medians. With
// engine_floor, each round also starts the web engine alone with the prompt's block, and with
// xterm.js written the prompt, for exec to prompt only: what the engine takes before the app's
// page does anything of its own.
// Only reports: the figures depend on the machine, so none of them fails the run.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync, execFileSync } = require('node:child_process');

const args = process.argv.slice(2);
const full = args[0] === '--full';
if (full) args.shift();
let rounds = full ? 5 : 1;
if (/^--rounds=\d+$/.test(args[0] || '')) rounds = Number(args.shift().slice(9));
const [program, probe, floor, xtermScript] = args;
if (!program || !probe || (floor && !xtermScript)) {
  console.error('usage: desktop_bench.js [--full] [--rounds=N] <ombrel-terminal> <desktop_probe> [<engine_floor> <xterm.js>]');
  process.exit(2);
}
const keyCount = full ? 100 : 20;
const catMiB = full ? 64 : 8;
const idleSeconds = 10;
const settleSeconds = 10;  // what a window does on coming to the front is over by then
const afterCatSeconds = 10;
const extraWindows = full ? 4 : 2;  // through each way of asking
const windowSettleMs = 3000;
const windowGapMs = 500;
// A window opened now and then, as a person does: long enough after the last one that a terminal
// that makes its next window ahead while quiet has done so, even on a loaded machine.
const windowPauseMs = 6000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const work = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'ot-desk-'));
const PAGE = 4096;
const TICK = Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100;

// ---- the process tree from /proc ----

function descendants(root) {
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
  const out = [];
  const walk = (pid) => { out.push(pid); for (const c of children.get(pid) || []) walk(c); };
  walk(root);
  return out;
}

function cpuTicks(root) {
  let ticks = 0;
  for (const pid of descendants(root)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]);  // utime, stime
    } catch (e) { /* gone meanwhile */ }
  }
  return ticks;
}

function memory(root) {
  let rss = 0;
  let pss = 0;
  for (const pid of descendants(root)) {
    try {
      rss += Number(fs.readFileSync(`/proc/${pid}/statm`, 'utf8').split(' ')[1]) * PAGE;
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) pss += Number(m[1]) * 1024;
    } catch (e) { /* gone meanwhile */ }
  }
  return { rss: rss / 1048576, pss: pss / 1048576 };
}

// The terminal first, so it ends its own web processes and shells; a web process stopped
// beside it would be taken for a crash and its page reloaded while the terminal quits.
async function stopTree(root) {
  const all = descendants(root);
  try { process.kill(root, 'SIGTERM'); } catch (e) { /* gone */ }
  for (let i = 0; i < 30 && fs.existsSync(`/proc/${root}/stat`); i++) await sleep(100);
  for (const pid of all) { try { process.kill(pid, 'SIGTERM'); } catch (e) { /* gone */ } }
  for (let i = 0; i < 30 && all.some((p) => fs.existsSync(`/proc/${p}/stat`)); i++) await sleep(100);
  for (const pid of all) { try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ } }
}

// ---- the terminals ----

// The prompt: six cells with an exact background the probe looks for, then a space.
const bashrc = "PS1='\\[\\e[48;2;255;0;255m\\]      \\[\\e[0m\\] '\nunset PROMPT_COMMAND\n";
function makeHome(name) {
  const home = path.join(work, name);
  fs.mkdirSync(home, { recursive: true });
  fs.writeFileSync(path.join(home, '.bashrc'), bashrc);
  fs.writeFileSync(path.join(home, '.bash_profile'), '. ~/.bashrc\n');
  return home;
}

function which(name) {
  const r = spawnSync('sh', ['-c', `command -v ${name}`]);
  return r.status === 0 ? r.stdout.toString().trim() : null;
}

const terminals = [{
  name: 'Ombrel Terminal',
  command(home) {
    const data = path.join(home, 'data');
    fs.mkdirSync(data, { recursive: true });
    fs.writeFileSync(path.join(data, 'settings.json'), this.settings ||
      '{\n  "terms_accepted": {\n    "at": 1,\n    "version": "2026-12-04"\n  }\n}');
    return { argv: [program], env: { OT_DATA_DIR: data } };
  },
  // A build's first start shows its permissions over the terminal; every round starts with the
  // settings a first start left, as a person's second start would.
  async warmUp() {
    const home = makeHome('warm-up');
    const { argv, env: extra } = this.command(home);
    let pid = 0;
    await runProbe(['launch', '30000', ...argv], { ...process.env, ...extra, HOME: home, SHELL: '/bin/bash' },
      (line) => { if (line.startsWith('pid ')) pid = Number(line.split(' ')[1]); });
    if (pid) await stopTree(pid);
    try { this.settings = fs.readFileSync(path.join(home, 'data', 'settings.json'), 'utf8'); } catch (e) { /* defaults */ }
  },
  // Four splits give the first window five panes; then a second window with its own terminal.
  layout: ['super+d', 'super+shift+d', 'super+d', 'super+shift+d', 'super+n'],
  newWindowKey: 'ctrl+shift+n',
  // A second start with the same data folder hands over to the running app.
  handsOver: true,
}];
const reference = which('xfce4-terminal');
if (reference) {
  terminals.push({
    name: 'xfce4-terminal',
    command() { return { argv: [reference, '--disable-server'], env: {} }; },
    newWindowKey: 'ctrl+shift+n',
    // Without a window manager its windows all open at the screen's corner, over each other.
    newWindowsStack: true,
  });
} else {
  console.log('desktop_bench: xfce4-terminal is not installed; measuring the app alone');
}
if (floor) {
  terminals.push({ name: 'engine alone', promptOnly: true, command() { return { argv: [floor], env: {} }; } });
  terminals.push({
    name: 'engine with xterm.js', promptOnly: true,
    command() { return { argv: [floor, xtermScript], env: {} }; },
  });
}

const catFile = path.join(work, 'cat.txt');
{
  const line = 'the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ\n';
  const block = Buffer.from(line.repeat(Math.ceil(1048576 / line.length))).subarray(0, 1048576);
  const fd = fs.openSync(catFile, 'w');
  for (let i = 0; i < catMiB; i++) fs.writeSync(fd, block);
  fs.closeSync(fd);
}

function runProbe(probeArgs, env, onLine) {
  return new Promise((resolve) => {
    const child = spawn(probe, probeArgs, { env, stdio: ['ignore', 'pipe', 'inherit'] });
    let buffer = '';
    child.stdout.on('data', (d) => {
      buffer += d;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) { onLine(buffer.slice(0, nl)); buffer = buffer.slice(nl + 1); }
    });
    child.on('exit', (code) => resolve(code));
  });
}

// Idle CPU over the same span as for one terminal, once the terminal's own keys made more panes
// and windows; the window that opened last keeps the keyboard.
async function idleWithLayout(layout, pid, env, result) {
  const windows = () => new Set(spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { env })
    .stdout.toString().split('\n').filter(Boolean));
  const before = windows();
  for (const keys of layout) {
    spawnSync('xdotool', ['key', keys], { env });
    await sleep(1500);
  }
  const opened = [...windows()].filter((w) => !before.has(w));
  if (opened.length) spawnSync('xdotool', ['windowfocus', '--sync', opened[opened.length - 1]], { env, timeout: 5000 });
  await sleep(settleSeconds * 1000);
  const t0 = cpuTicks(pid);
  const w0 = process.hrtime.bigint();
  await sleep(idleSeconds * 1000);
  const wall = Number(process.hrtime.bigint() - w0) / 1e9;
  result.idleCpuLayout = ((cpuTicks(pid) - t0) / TICK / wall) * 100;
  result.layoutWindows = opened.length;
}

// New windows in a running terminal, each from the request to its prompt on screen: through the
// terminal's own key and through a second start where the terminal hands over, in quick
// succession and now and then; then the whole tree's PSS per extra window, once they are quiet.
async function newWindows(terminal, name, result) {
  const started = await launch(terminal, name);
  const { pid, box, env } = started;
  try {
    if (!box) throw new Error(`${terminal.name}: no prompt on screen within 30 s`);
    await focusPrompt(box, env);
    await sleep(windowSettleMs);
    const before = memory(pid).pss;
    const byKey = [];
    const byKeyPaused = [];
    const byStart = [];
    const byStartPaused = [];
    const ask = async (how, into) => {
      if (terminal.newWindowsStack) {
        const shown = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { env })
          .stdout.toString().split('\n').filter(Boolean);
        shown.forEach((w, k) => spawnSync('xdotool', ['windowmove', '--sync', w, String(640 + 24 * k), String(280 + 24 * k)], { env, timeout: 5000 }));
        if (shown.length) spawnSync('xdotool', ['windowfocus', '--sync', shown[shown.length - 1]], { env, timeout: 5000 });
      }
      await runProbe(['window', '15000', ...how], env, (line) => {
        const f = line.split(' ');
        if (f[0] === 'prompt' && f[1] !== 'none') into.push(Number(f[1]));
      });
      await sleep(windowGapMs);
    };
    for (let i = 0; i < extraWindows; i++) await ask(['key', terminal.newWindowKey], byKey);
    const { argv } = terminal.command(path.join(work, name));
    if (terminal.handsOver) {
      for (let i = 0; i < extraWindows; i++) await ask(['exec', ...argv], byStart);
    }
    // Now and then, alternating the key and a second start where the terminal hands over.
    for (let i = 0; i < extraWindows; i++) {
      await sleep(windowPauseMs);
      if (terminal.handsOver && i % 2) await ask(['exec', ...argv], byStartPaused);
      else await ask(['key', terminal.newWindowKey], byKeyPaused);
    }
    const opened = byKey.length + byKeyPaused.length + byStart.length + byStartPaused.length;
    await sleep(windowSettleMs);
    result.newWindowKey = byKey;
    result.newWindowKeyPaused = byKeyPaused;
    result.newWindowStart = byStart;
    result.newWindowStartPaused = byStartPaused;
    if (opened) result.pssPerWindow = (memory(pid).pss - before) / opened;
  } finally {
    await stopTree(pid);
  }
}

// Starts the terminal with a HOME of its own; its prompt's box is null when none was seen.
async function launch(terminal, name) {
  const home = makeHome(name);
  const { argv, env: extra } = terminal.command(home);
  const env = {
    ...process.env, ...extra, HOME: home, SHELL: '/bin/bash',
    XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
  };
  const started = { pid: 0, box: null, prompt: undefined, env };
  await runProbe(['launch', '30000', ...argv], env, (line) => {
    const f = line.split(' ');
    if (f[0] === 'pid') started.pid = Number(f[1]);
    if (f[0] === 'prompt' && f[1] !== 'none') {
      started.prompt = Number(f[1]);
      started.box = f.slice(2, 6).map(Number);
    }
  });
  if (!started.pid) throw new Error(`${terminal.name} did not start`);
  return started;
}

// Idle as a person leaves it: the window in front with the keyboard, its cursor blinking.
function focusPrompt(box, env) {
  return runProbe(['focus', String(box[0] + box[2] / 2), String(box[1] + box[3] / 2)], env, () => {});
}

async function measure(terminal, round) {
  const result = {};
  const name = `${terminal.name.replace(/\W/g, '')}-${round}`;
  const { pid, box, prompt, env } = await launch(terminal, name);
  result.prompt = prompt;
  try {
    if (!box) throw new Error(`${terminal.name}: no prompt on screen within 30 s`);
    if (terminal.promptOnly) return result;
    await focusPrompt(box, env);
    await sleep(settleSeconds * 1000);
    const t0 = cpuTicks(pid);
    const w0 = process.hrtime.bigint();
    await sleep(idleSeconds * 1000);
    const t1 = cpuTicks(pid);
    const wall = Number(process.hrtime.bigint() - w0) / 1e9;
    result.idleCpu = ((t1 - t0) / TICK / wall) * 100;
    const idle = memory(pid);
    result.rssIdle = idle.rss;
    result.pssIdle = idle.pss;

    const latencies = [];
    await runProbe(['keys', ...box.map(String), String(keyCount)], env, (line) => {
      const f = line.split(' ');
      if (f[0] === 'key') latencies.push(Number(f[1]));
    });
    result.keys = latencies;

    // The probe left the terminal focused; the command is typed like a person would, and its
    // time runs from Return until the shell's next prompt is drawn below the first one.
    spawnSync('xdotool', ['type', '--delay', '5', `cat ${catFile}`], { env });
    await runProbe(['after', String(box[1] + box[3]), '180000'], env, (line) => {
      if (line === 'ready') spawnSync('xdotool', ['key', 'Return'], { env });
      const f = line.split(' ');
      if (f[0] === 'prompt' && f[1] !== 'none') result.catSeconds = Number(f[1]) / 1000;
    });
    if (result.catSeconds === undefined) throw new Error(`${terminal.name}: no prompt after the cat in 180 s`);
    const cat = memory(pid);
    result.rssCat = cat.rss;
    result.pssCat = cat.pss;
    await sleep(afterCatSeconds * 1000);
    const after = memory(pid);
    result.rssAfter = after.rss;
    result.pssAfter = after.pss;
  } catch (e) {
    e.partial = result;  // what was measured before the failing step still counts
    throw e;
  } finally {
    await stopTree(pid);
    // In a start of its own, so it is measured even when a step above failed.
    if (terminal.newWindowKey) {
      await newWindows(terminal, `${name}-windows`, result).catch((e) => console.log(`desktop_bench: ${e.message}`));
    }
  }
  // A start of its own: the cat's terminal saves its 50,000 lines of contents a while after the
  // flood (later the longer its last save took), which would fall in this span or not by chance.
  if (terminal.layout && full) {
    const again = await launch(terminal, `${name}-layout`);
    try {
      if (again.box) {
        await focusPrompt(again.box, again.env);
        await idleWithLayout(terminal.layout, again.pid, again.env, result);
      }
    } finally {
      await stopTree(again.pid);
    }
  }
  return result;
}

// ---- figures ----

function stats(values) {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  // Nearest rank: the smallest value with at least q of them at or below it.
  const at = (q) => v[Math.min(v.length, Math.max(1, Math.ceil(q * v.length))) - 1];
  return { min: v[0], median: at(0.5), p99: at(0.99), max: v[v.length - 1], n: v.length };
}

async function main() {
  for (const t of terminals) if (t.warmUp) await t.warmUp();
  const results = terminals.map(() => []);
  for (let r = 0; r < rounds; r++) {
    for (let i = 0; i < terminals.length; i++) {
      const t = r % 2 ? terminals.length - 1 - i : i;  // alternate who goes first
      try {
        results[t].push(await measure(terminals[t], r));
      } catch (e) {
        console.log(`desktop_bench: ${e.message}`);
        if (e.partial) results[t].push(e.partial);
      }
    }
  }
  const figures = [
    ['exec to prompt on screen, ms', (r) => [r.prompt]],
    [`idle CPU over ${idleSeconds} s, % of one core`, (r) => [r.idleCpu]],
    ['memory idle, tree RSS, MiB', (r) => [r.rssIdle]],
    ['memory idle, tree PSS, MiB', (r) => [r.pssIdle]],
    [`keystroke to pixel, ms (${keyCount} keys a round)`, (r) => r.keys.filter((k) => k >= 0)],
    [`cat of ${catMiB} MiB, Return to the next prompt on screen, s`, (r) => [r.catSeconds]],
    [`memory right after the cat, tree RSS, MiB`, (r) => [r.rssCat]],
    [`memory right after the cat, tree PSS, MiB`, (r) => [r.pssCat]],
    [`memory ${afterCatSeconds} s after the cat, tree RSS, MiB`, (r) => [r.rssAfter]],
    [`memory ${afterCatSeconds} s after the cat, tree PSS, MiB`, (r) => [r.pssAfter]],
    ['new window to prompt on screen, by its key (Ctrl+Shift+N), ms', (r) => r.newWindowKey || []],
    [`new window to prompt on screen, by its key ${windowPauseMs / 1000} s after the last one, ms`, (r) => r.newWindowKeyPaused || []],
    ['new window to prompt on screen, by a second start handing over, ms', (r) => r.newWindowStart || []],
    [`new window to prompt on screen, by a second start ${windowPauseMs / 1000} s after the last one, ms`, (r) => r.newWindowStartPaused || []],
    ['memory per extra window, tree PSS, MiB', (r) => [r.pssPerWindow]],
    [`idle CPU over ${idleSeconds} s with five panes and a second window, % of one core`,
      (r) => (r.layoutWindows ? [r.idleCpuLayout] : [])],
  ];
  const fmt = (s, withP99) => (s ? `${s.min.toFixed(1)} / ${s.median.toFixed(1)}${withP99 ? ` / p99 ${s.p99.toFixed(1)}` : ''} / ${s.max.toFixed(1)}` : '-');
  console.log(`desktop_bench: ${rounds} round(s), ${os.cpus().length} cores, figures min / median / max`);
  console.log(`| figure | ${terminals.map((t) => t.name).join(' | ')} | ratio of medians (the app / xfce4-terminal) |`);
  console.log(`|---|${terminals.map(() => '---').join('|')}|---|`);
  for (const [label, pick] of figures) {
    const s = results.map((rs) => stats(rs.flatMap((r) => { try { return pick(r); } catch (e) { return []; } })));
    const keysRow = label.startsWith('keystroke');
    const ref = reference ? s[1] : null;
    const ratio = s[0] && ref && ref.median > 0 ? (s[0].median / ref.median).toFixed(2) : '-';
    console.log(`| ${label} | ${s.map((x) => fmt(x, keysRow)).join(' | ')} | ${ratio} |`);
  }
  const timeouts = results.map((rs) => rs.reduce((n, r) => n + (r.keys || []).filter((k) => k < 0).length, 0));
  if (timeouts.some((n) => n > 0)) console.log(`keys not seen on screen within 2 s: ${timeouts.join(' / ')}`);
}

main().catch((e) => { console.log(`desktop_bench: ${e.stack}`); }).finally(() => {
  fs.rmSync(work, { recursive: true, force: true });
});
