// The page's output benchmark, a self-test plan of its own (bench, bench-full); bench/page_bench.js
// runs it and judges the figures.

import { invoke, messageOf, sleep } from '../env.js';
import { setFocus } from '../focus.js';
import { activeTab, renderer } from '../model.js';
import { fontStack, terminalOptions } from '../terminal-options.js';
import { shellUp, typeInto, waitFor } from './support.js';

// The same bytes through the whole app path (shell, PTY, reader, bridge, widget) and written
// straight into a second widget; the typing latency at the page; and a flood that must arrive
// whole and stop at once on Ctrl-C. The runner samples memory and judges the figures.

export async function bench(full) {
  const MiB = 1024 * 1024;
  const sizes = full ? { output: 64 * MiB, flood: 256 * MiB } : { output: 8 * MiB, flood: 32 * MiB };
  const LINE = 64;  // "yes" lines of 63 characters and a newline; the PTY adds a CR to each
  const text = 'ombrel-bench-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKL';
  const result = { full, sizes };
  let report;
  try {
    await sleep(800);
    const tab = activeTab();
    const pane = tab && tab.focus;
    if (!pane || !(await shellUp(pane))) throw new Error('no shell to measure');
    setFocus(pane, true);
    let prompts = 0;
    pane.term.parser.registerOscHandler(133, (data) => {
      if (data === 'A' || data.startsWith('A;')) prompts++;
      return false;
    });
    const promptAfter = async (count, ms) => waitFor(() => prompts > count, ms, 2);
    const run = async (line, ms) => {
      const before = prompts;
      await typeInto(pane, line + '\r');
      return promptAfter(before, ms);
    };
    await promptAfter(0, 10000);
    // Files made by the shell itself, so the producer is plain cat.
    if (!(await run(`ot_out=$(mktemp); ot_flood=$(mktemp); yes '${text}' | head -c ${sizes.output} > "$ot_out"; ` +
      `yes '${text}' | head -c ${sizes.flood} > "$ot_flood"; clear`, 120000))) throw new Error('no files to read');
    await sleep(300);

    // 1. Throughput through the app, chunks kept for the direct write.
    const chunks = [];
    let parsed = 0;
    pane.tap = (data) => { parsed += data.length; chunks.push(data); };
    const expected = sizes.output + sizes.output / LINE;
    let t0 = performance.now();
    if (!(await run('cat "$ot_out"', 300000))) throw new Error('the output run did not end');
    const appMs = performance.now() - t0;
    pane.tap = null;
    result.appParsed = parsed;
    result.appWhole = parsed >= expected;
    result.chunks = chunks.length;
    result.meanChunk = Math.round(parsed / Math.max(1, chunks.length));

    // 2. The same chunks straight into a second widget of the same size.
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
    t0 = performance.now();
    // Paced like the channel: xterm.js drops input beyond its own buffer's limit.
    await new Promise((resolve) => {
      let next = 0;
      let inFlight = 0;
      const pump = () => {
        while (next < chunks.length && inFlight < 256 * 1024) {
          const chunk = chunks[next++];
          inFlight += chunk.length;
          direct.write(chunk, () => {
            inFlight -= chunk.length;
            if (next >= chunks.length && inFlight === 0) resolve(); else pump();
          });
        }
      };
      if (chunks.length) pump(); else resolve();
    });
    const directMs = performance.now() - t0;
    direct.dispose();
    host.remove();
    chunks.length = 0;
    const rate = (ms) => Math.round((sizes.output / MiB) / (ms / 1000) * 10) / 10;
    Object.assign(result, {
      appMs: Math.round(appMs), directMs: Math.round(directMs),
      appMiBs: rate(appMs), directMiBs: rate(directMs),
      ratio: Math.round((directMs / appMs) * 100) / 100,
    });
    await run('clear', 10000);
    await sleep(300);

    // 3. Keystroke to echo at the page: a key through the widget, until its echo is parsed.
    const times = [];
    let echoed = null;
    pane.tap = () => { if (echoed) echoed(); };
    for (let i = 0; i < 500; i++) {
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
    times.sort((a, b) => a - b);
    const at = (q) => Math.round(times[Math.min(times.length - 1, Math.floor(q * times.length))] * 100) / 100;
    Object.assign(result, { keys: times.length, echoMedianMs: at(0.5), echoP99Ms: at(0.99) });
    await run('clear', 10000);

    // 4. The flood: whole, with the memory sampled by the runner between the marks.
    await sleep(1000);
    result.idleFrom = Date.now() - 1000;
    result.idleTo = Date.now();
    parsed = 0;
    pane.tap = (data) => { parsed += data.length; };
    result.floodFrom = Date.now();
    const floodExpected = sizes.flood + sizes.flood / LINE;
    t0 = performance.now();
    if (!(await run('cat "$ot_flood"', 600000))) throw new Error('the flood did not end');
    result.floodTo = Date.now();
    result.floodMs = Math.round(performance.now() - t0);
    pane.tap = null;
    result.floodParsed = parsed;
    result.floodWhole = parsed >= floodExpected && parsed < floodExpected + 65536;
    await run('clear', 10000);

    // 5. Ctrl-C in the middle of a flood brings the prompt back.
    const before = prompts;
    await typeInto(pane, 'cat "$ot_flood"\r');
    await sleep(full ? 1500 : 400);
    const streaming = prompts === before;
    t0 = performance.now();
    await typeInto(pane, '\x03');
    const back = await promptAfter(before, 10000);
    result.ctrlCMs = back ? Math.round(performance.now() - t0) : null;
    result.ctrlCStreaming = streaming;
    await run('rm -f "$ot_out" "$ot_flood"; clear', 10000);
    result.rendererName = renderer();
    report = { ok: result.appWhole && result.floodWhole && result.ctrlCMs !== null, bench: result };
  } catch (e) {
    report = { ok: false, error: messageOf(e), bench: result };
  }
  await invoke('smoke_report', { report: JSON.stringify(report) });
}
