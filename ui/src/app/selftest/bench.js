// The page's output benchmark, a self-test plan of its own (bench, bench-full); bench/page_bench.js
// runs it and judges the figures.

import { invoke, messageOf, sleep } from '../env.js';
import { setFocus } from '../focus.js';
import { activeTab, renderer } from '../model.js';
import { dropClearedLines, fontStack, terminalOptions } from '../terminal-options.js';
import { shellUp, typeInto, waitFor } from './support.js';

// Every volume through the whole app path (shell, PTY, reader, bridge, widget) from two producers
// (cat of a file, yes through head), each followed by the same bytes written straight into a
// second widget, in rounds; the typing latency at the page; Ctrl-C in the middle of floods. The
// runner samples memory between the marks this plan reports and judges the figures.

const MiB = 1024 * 1024;
const TEXT = 'ombrel-bench-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKL';
// What a "yes" line of TEXT becomes on the terminal: the PTY turns its newline into CR LF.
const LINE = Uint8Array.from(TEXT + '\r\n', (c) => c.charCodeAt(0));
const FILE_LINE = LINE.length - 1;
// The payload is framed by two private OSC sequences printed by the shell, so the count and the
// checksum cover exactly the producer's bytes, never the echo or the prompt.
const START = [0x1b, 0x5d, 0x37, 0x33, 0x33, 0x38, 0x3b, 0x53, 0x07];  // ESC ] 7338;S BEL

// Counts and checksums (FNV-1a) the payload of everything the widget parsed, and counts the
// bytes that are not where the repeating line puts them (a lost or reordered piece).
function payloadMeter() {
  const m = { state: 0, matched: 0, bytes: 0, hash: 0x811c9dc5, misplaced: 0 };
  m.feed = (data) => {
    const bytes = typeof data === 'string' ? new TextEncoder().encode(data) : data;
    let { state, matched, hash, bytes: count, misplaced } = m;
    for (let i = 0; i < bytes.length; i++) {
      const b = bytes[i];
      if (state === 1) {
        if (b === 0x1b) { state = 2; break; }
        hash = Math.imul(hash ^ b, 16777619);
        if (b !== LINE[count % LINE.length]) misplaced++;
        count++;
      } else if (state === 0) {
        matched = b === START[matched] ? matched + 1 : (b === START[0] ? 1 : 0);
        if (matched === START.length) state = 1;
      }
    }
    Object.assign(m, { state, matched, hash, bytes: count, misplaced });
  };
  m.sum = () => (m.hash >>> 0).toString(16).padStart(8, '0');
  return m;
}

// The payload's bytes from offset `at`, `n` long, as a view of one repeating buffer.
function payloadSlicer(maxChunk) {
  const lines = Math.ceil(maxChunk / LINE.length) + 2;
  const period = new Uint8Array(lines * LINE.length);
  for (let i = 0; i < lines; i++) period.set(LINE, i * LINE.length);
  return (at, n) => period.subarray(at % LINE.length, (at % LINE.length) + n);
}

// Nearest rank: the smallest value with at least q of the list at or below it, so the 95th
// percentile of 20 samples is the 19th, not the slowest.
const quantile = (list, q) => {
  if (!list.length) return null;
  const v = [...list].sort((a, b) => a - b);
  const rank = Math.min(v.length, Math.max(1, Math.ceil(q * v.length)));
  return Math.round(v[rank - 1] * 100) / 100;
};

export async function bench(full) {
  const plan = full
    ? { volumes: [8, 64, 256], rounds: 3, ctrlC: 20, keys: 500 }
    : { volumes: [8, 32], rounds: 1, ctrlC: 3, keys: 300 };
  const producers = ['cat', 'yes'];
  const result = { full, plan, runs: [] };
  let report;
  try {
    await sleep(800);
    const tab = activeTab();
    const pane = tab && tab.focus;
    if (!pane || !(await shellUp(pane))) throw new Error('no shell to measure');
    setFocus(pane, true);
    let prompts = 0;
    let promptParsedAt = 0;
    pane.term.parser.registerOscHandler(133, (data) => {
      if (data === 'A' || data.startsWith('A;')) { prompts++; promptParsedAt = performance.now(); }
      return false;
    });
    const promptAfter = async (count, ms) => waitFor(() => prompts > count, ms, 2);
    const run = async (line, ms) => {
      const before = prompts;
      await typeInto(pane, line + '\r');
      return promptAfter(before, ms);
    };
    await promptAfter(0, 10000);
    // Files made by the shell itself, so that producer is plain cat.
    const make = plan.volumes.map((v) => `yes '${TEXT}' | head -c ${v * MiB} > "$ot_dir/${v}"`).join('; ');
    if (!(await run(`ot_dir=$(mktemp -d); ${make}; clear`, 180000))) throw new Error('no files to read');
    await sleep(300);

    const marked = (producer, v) => `printf '\\033]7338;S\\007'; ` +
      (producer === 'cat' ? `cat "$ot_dir/${v}"` : `yes '${TEXT}' | head -c ${v * MiB}`) +
      `; printf '\\033]7338;E\\007'`;

    // The app path: the payload counted and checksummed as the widget parses it; the chunk sizes
    // kept for the direct write.
    const appRun = async (producer, v) => {
      const meter = payloadMeter();
      const sizes = [];
      pane.tap = (data) => { meter.feed(data); sizes.push(data.length); };
      await sleep(1000);
      // Frames the widget drew during the run: their cost is per second rather than per byte.
      let frames = 0;
      const drawn = pane.term.onRender(() => { frames++; });
      // Writes the pane hands its widget: each is a parse of its own before the widget yields.
      let writes = 0;
      const term = pane.term;
      const write = term.write;
      term.write = function (...a) { writes++; return write.apply(this, a); };
      const idleFrom = Date.now() - 1000;
      const from = Date.now();
      const t0 = performance.now();
      const ended = await run(marked(producer, v), 600000);
      const ms = performance.now() - t0;
      const to = Date.now();
      drawn.dispose();
      term.write = write;
      pane.tap = null;
      if (!ended) throw new Error(`the ${v} MiB ${producer} run did not end`);
      // How far memory falls back once the flood is over.
      await sleep(3000);
      await run('clear', 10000);
      return {
        ms, idleFrom, from, to, after: Date.now(), bytes: meter.bytes, sum: meter.sum(), misplaced: meter.misplaced, sizes,
        frames, writes,
      };
    };

    // The same bytes in the same chunks straight into a second widget of the same size, paced
    // as before the transport changed (xterm.js drops input beyond its own buffer's limit). It
    // lives as long as the pane's, so both have filled their scrollback after the first run.
    const host = document.createElement('div');
    const r = pane.host.getBoundingClientRect();
    host.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px;z-index:-1`;
    document.body.append(host);
    const direct = new window.Terminal({
      fontFamily: fontStack(terminalOptions.font.family), fontSize: terminalOptions.font.size,
      lineHeight: terminalOptions.font.lineHeight, scrollback: terminalOptions.scrollback, allowProposedApi: true,
    });
    direct.open(host);
    try { direct.loadAddon(new window.WebglAddon.WebglAddon()); } catch (e) { /* DOM renderer, as the pane */ }
    direct.resize(pane.term.cols, pane.term.rows);
    await sleep(200);
    const directRun = async (payload, sizes) => {
      const slice = payloadSlicer(Math.max(65536, ...sizes));
      const meter = payloadMeter();
      let frames = 0;
      const drawn = direct.onRender(() => { frames++; });
      const from = Date.now();
      const t0 = performance.now();
      await new Promise((resolve) => {
        let at = 0;
        let next = 0;
        let inFlight = 0;
        const pump = () => {
          while (at < payload && inFlight < 256 * 1024) {
            const n = Math.min(payload - at, sizes[next++ % sizes.length] || 65536);
            const chunk = slice(at, n);
            at += n;
            inFlight += n;
            direct.write(chunk, () => {
              meter.feed(chunk);
              inFlight -= n;
              if (at >= payload && inFlight === 0) resolve(); else pump();
            });
          }
        };
        meter.feed(new Uint8Array(START));
        if (payload) pump(); else resolve();
      });
      const ms = performance.now() - t0;
      const to = Date.now();
      drawn.dispose();
      direct.clear();
      dropClearedLines(direct);
      return { ms, bytes: meter.bytes, sum: meter.sum(), from, to, frames };
    };

    for (let round = 1; round <= plan.rounds; round++) {
      for (const v of plan.volumes) {
        for (const producer of producers) {
          const payload = (v * MiB / FILE_LINE) * LINE.length;
          const app = await appRun(producer, v);
          const direct = await directRun(payload, app.sizes);
          await sleep(300);
          const rate = (ms) => Math.round((v / (ms / 1000)) * 10) / 10;
          result.runs.push({
            round, volumeMiB: v, producer,
            appMiBs: rate(app.ms), directMiBs: rate(direct.ms),
            ratio: Math.round((direct.ms / app.ms) * 100) / 100,
            chunks: app.sizes.length, meanChunk: Math.round(app.sizes.reduce((a, b) => a + b, 0) / Math.max(1, app.sizes.length)),
            expectedBytes: payload, appBytes: app.bytes, appSum: app.sum, directSum: direct.sum, misplaced: app.misplaced,
            whole: app.bytes === payload && direct.bytes === payload && app.sum === direct.sum && app.misplaced === 0,
            idleFrom: app.idleFrom, from: app.from, to: app.to, after: app.after, directFrom: direct.from, directTo: direct.to,
            appFrames: app.frames, directFrames: direct.frames, appWrites: app.writes, directWrites: app.sizes.length,
          });
        }
      }
    }

    direct.dispose();
    host.remove();

    // Keystroke to echo at the page: a key through the widget, until its echo is parsed.
    const times = [];
    let echoed = null;
    pane.tap = () => { if (echoed) echoed(); };
    for (let i = 0; i < plan.keys; i++) {
      if (i && i % 50 === 0) {
        await typeInto(pane, '\x15');
        await sleep(30);
      }
      const start = performance.now();
      const seen = new Promise((resolve) => { echoed = resolve; });
      pane.term.input('a', true);
      const got = await Promise.race([seen.then(() => true), sleep(2000).then(() => false)]);
      if (!got) throw new Error('a key was not echoed');
      times.push(performance.now() - start);
      echoed = null;
    }
    pane.tap = null;
    await typeInto(pane, '\x15');
    Object.assign(result, {
      keys: times.length, echoMedianMs: quantile(times, 0.5), echoP95Ms: quantile(times, 0.95),
      echoP99Ms: quantile(times, 0.99),
    });
    await run('clear', 10000);

    // Ctrl-C in the middle of floods brings the prompt back: the time until it does, the key
    // typed into the widget as a person's is. What the widget parsed and drew meanwhile tells
    // where that time went.
    const biggest = plan.volumes[plan.volumes.length - 1];
    const stops = [];
    const shown = [];
    const tails = [];
    const tailFrames = [];
    const traces = [];
    let streamingAll = true;
    for (let i = 0; i < plan.ctrlC; i++) {
      const before = prompts;
      await typeInto(pane, `cat "$ot_dir/${biggest}"\r`);
      await sleep(400 + (i % 5) * 150);
      streamingAll = streamingAll && prompts === before;
      let tail = 0;
      let frames = 0;
      // Its timeline, in ms after the key: k the key handled, aN N bytes arrived, mqN a promise
      // callback queued meanwhile ran N ms late, wN a write of N bytes handed to the widget,
      // psN / pe its parse began / ended (the widget's own parser, where it exposes one), r a
      // frame drawn, P the prompt seen, D the frame that shows it.
      let t0 = 0;
      const trace = [];
      const at = () => Math.round(performance.now() - t0);
      pane.tap = (data) => { tail += data.length; };
      pane.tapArrival = (n) => {
        const t = performance.now();
        trace.push(`a${n}@${at()}`);
        queueMicrotask(() => { const late = performance.now() - t; if (late > 1) trace.push(`mq${Math.round(late)}@${at()}`); });
      };
      const term = pane.term;
      const inputHandler = term._core && term._core._inputHandler;
      const parse = inputHandler && typeof inputHandler.parse === 'function' ? inputHandler.parse : null;
      if (parse) {
        inputHandler.parse = function (data, promiseResult) {
          trace.push(`ps${data.length}@${at()}`);
          const result = parse.call(this, data, promiseResult);
          trace.push(`pe@${at()}`);
          return result;
        };
      }
      term.write = function (data, callback) {
        trace.push(`w${data.length}@${at()}`);
        return Object.getPrototypeOf(term).write.call(term, data, callback);
      };
      // The frame that shows the prompt: the first the widget draws once it parsed it.
      let drawnAt = 0;
      const drawn = pane.term.onRender(() => {
        if (prompts > before && promptParsedAt >= t0) { if (!drawnAt) drawnAt = performance.now(); return; }
        frames++;
        trace.push(`r@${at()}`);
      });
      t0 = performance.now();
      pane.term.input('\x03', true);
      trace.push(`k@${at()}`);
      const back = await promptAfter(before, 10000);
      // When the widget parsed the prompt: the poll that notices it can run late, behind the very
      // frame that shows the prompt.
      const ms = (back ? promptParsedAt : performance.now()) - t0;
      trace.push(`P@${Math.round(ms)}`);
      if (back && await waitFor(() => drawnAt, 2000, 1)) {
        trace.push(`D@${Math.round(drawnAt - t0)}`);
        shown.push(drawnAt - t0);
      }
      drawn.dispose();
      pane.tap = null;
      pane.tapArrival = null;
      delete term.write;
      if (parse) delete inputHandler.parse;
      traces.push({ ms: Math.round(ms), trace: trace.join(' ') });
      if (!back) throw new Error('Ctrl-C did not bring the prompt back');
      stops.push(ms);
      tails.push(tail / 1024);
      tailFrames.push(frames);
      await sleep(200);
    }
    Object.assign(result, {
      ctrlCMedianMs: quantile(stops, 0.5), ctrlCP95Ms: quantile(stops, 0.95), ctrlCMaxMs: quantile(stops, 1),
      ctrlCShownMs: [quantile(shown, 0.5), quantile(shown, 0.95), quantile(shown, 1)], ctrlCShownCount: shown.length,
      ctrlCStreaming: streamingAll, ctrlCTailKiB: [quantile(tails, 0.5), quantile(tails, 1)],
      ctrlCFrames: [quantile(tailFrames, 0.5), quantile(tailFrames, 1)], ctrlCMs: stops.map(Math.round),
      ctrlCTraces: traces,
    });
    await run('rm -rf "$ot_dir"; clear', 10000);
    result.rendererName = renderer();
    report = { ok: result.runs.every((r) => r.whole), bench: result };
    if (!report.ok) report.error = 'some output did not arrive whole and in order';
  } catch (e) {
    report = { ok: false, error: messageOf(e), bench: result };
  }
  await invoke('smoke_report', { report: JSON.stringify(report) });
}
