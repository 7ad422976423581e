// The Audit log panel's search, timed as a person meets it: the text pasted or typed into the
// search field of the open panel, up to the frame that draws the matching rows. Run only in the
// audit-bench self-test plan (bench/audit_panel_bench.js), on whatever audit.db the app opened.

import { changeTab, closePanel, openPanel } from './panel.js';
import { invoke, messageOf } from './env.js';
import { state } from './state.js';
import { render, ui } from './view.js';
import { lastQuery } from './refresh.js';

const SEARCHES = ['github', 'git e', 'e', 'ls', 'curl api 443', 'zqxj'];
const KINDS = ['connections', 'processes', 'files', 'security'];
// A quick typist's pace, and one slow enough that each part of the word is searched on its own.
const TYPING = { typed: 90, 'typed slowly': 250 };
const BOUND_MS = 20000;

const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
// After the frame that follows: the rows put in the table have been laid out and drawn.
const drawn = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves when the table holds the rows of `text` on the shown tab: the moment they went in, and
// whether rows out of sight were held back.
function rowsOf(text) {
  return new Promise((resolve, reject) => {
    const shown = () => {
      try { return state.kind && JSON.parse(state.sig).text === text; } catch { return false; }
    };
    const watch = new MutationObserver(() => {
      if (!shown()) return;
      watch.disconnect();
      clearTimeout(bound);
      resolve({ at: performance.now(), held: !!ui.tbody.querySelector('tr.audit-rest') });
    });
    const bound = setTimeout(() => {
      watch.disconnect();
      reject(new Error(`no rows for "${text}" within ${BOUND_MS} ms`));
    }, BOUND_MS);
    watch.observe(ui.tbody, { childList: true });
  });
}

// The field's text changed as a paste or a key changes it: the panel hears the same event.
function put(text, inputType) {
  ui.search.value = text;
  ui.search.dispatchEvent(new InputEvent('input', { bubbles: true, inputType, data: text }));
}

async function clear() {
  if (ui.search.value === '' && state.text === '') return;
  const shown = rowsOf('');
  put('', 'deleteContentBackward');
  await shown;
  await drawn();
}

// One search from an empty field: ms to the rows in the table and to the frame that shows them.
async function once(text, mode) {
  await clear();
  const shown = rowsOf(text);
  let start;
  if (mode === 'pasted') {
    start = performance.now();
    put(text, 'insertFromPaste');
  } else {
    for (let i = 1; i <= text.length; i++) {
      if (i > 1) await pause(TYPING[mode]);
      start = performance.now();
      put(text.slice(0, i), 'insertText');
    }
  }
  const { at: inTable, held } = await shown;
  await drawn();
  const drawnAt = performance.now();
  if (held) await stillHeld();
  const asked = lastQuery.text === text ? lastQuery.asked - start : null;
  const answered = lastQuery.text === text ? lastQuery.answered - start : null;
  return { table: inTable - start, drawn: drawnAt - start, held, rows: state.rows.length, total: state.total, asked, answered };
}

// Rows held back stay so while nothing scrolls: drawn in the frames after the search's own, they
// would cost the next key typed a frame of their own.
async function stillHeld() {
  for (let i = 0; i < 3; i++) await drawn();
  if (!ui.tbody.querySelector('tr.audit-rest')) throw new Error('the rows out of sight were drawn without a scroll');
}

// ...and a scroll to the end of the drawn rows brings them.
async function scrolledIn() {
  ui.wrap.scrollTop = ui.wrap.scrollHeight;
  for (let i = 0; i < 50 && ui.tbody.querySelector('tr.audit-rest'); i++) await drawn();
  const count = ui.tbody.querySelectorAll('tr[data-id]').length;
  ui.wrap.scrollTop = 0;
  await drawn();
  if (count !== state.rows.length) throw new Error(`a scroll to the end drew ${count} of ${state.rows.length} rows`);
}

const median = (list) => {
  const v = [...list].sort((a, b) => a - b);
  return v.length ? Math.round(v[Math.floor((v.length - 1) / 2)] * 10) / 10 : null;
};
const most = (list) => (list.length ? Math.round(Math.max(...list) * 10) / 10 : null);

// The parts on their own, for where the time goes: the query's round trip from the page with the
// panel's filter, and drawing the same rows again.
async function parts(text) {
  const filter = { ...JSON.parse(state.sig), text };
  const ipc = [];
  for (let i = 0; i < 3; i++) {
    const t = performance.now();
    await invoke('audit_query', { filter });
    ipc.push(performance.now() - t);
  }
  const draw = [];
  const build = [];
  const layout = [];
  for (let i = 0; i < 3; i++) {
    await frame();
    const t = performance.now();
    render();
    const built = performance.now();
    void ui.table.offsetHeight;
    layout.push(performance.now() - built);
    build.push(built - t);
    await drawn();
    draw.push(performance.now() - t);
  }
  return { query: median(ipc), redraw: median(draw), build: median(build), layout: median(layout) };
}

export async function bench(opts = {}) {
  const reps = Math.max(1, opts.reps || 3);
  const kinds = opts.kinds || KINDS;
  const searches = opts.searches || SEARCHES;
  const modes = opts.modes || ['pasted', ...Object.keys(TYPING)];
  const result = { reps, cases: [] };
  try {
    await openPanel();
    for (const kind of kinds) {
      await changeTab(kind);
      await drawn();
      for (const text of searches) {
        const c = { kind, text };
        let scrolled = false;
        for (const mode of modes) {
          const runs = [];
          for (let i = 0; i < reps; i++) runs.push(await once(text, mode));
          c[mode] = {
            table: median(runs.map((r) => r.table)), drawn: median(runs.map((r) => r.drawn)), most: most(runs.map((r) => r.drawn)),
            asked: median(runs.map((r) => r.asked)), answered: median(runs.map((r) => r.answered)),
          };
          c.rows = runs[0].rows;
          if (runs[0].held && !scrolled) {
            await scrolledIn();
            scrolled = true;
          }
          c.total = runs[0].total;
        }
        Object.assign(c, await parts(text));
        result.cases.push(c);
      }
      await clear();
    }
    closePanel();
    result.ok = true;
  } catch (e) {
    result.ok = false;
    result.error = messageOf(e);
    if (state.open) closePanel();
  }
  return result;
}
