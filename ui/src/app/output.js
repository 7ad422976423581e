// A pane's paced output channel: output from the core to the widget, with the credit that paces
// the core. During a flood the widget is handed what arrived in one lump at most every
// `OUTPUT_LUMP_MS`, so it parses large lumps rather than one message at a time, and draws at most
// one frame every `OUTPUT_FRAME_MS`; output after a quiet spell, such as a key's echo, goes to the
// widget at once and is drawn at the next frame, and so is the prompt after a flood. A key
// typed during a flood (a Ctrl-C, most often) hurries the rest: what waits goes at once (one
// write, or two where it crosses from one reused slab to the next), and what arrives while the
// widget is idle is parsed within the task that delivered it, so the widget parses it without
// lump waits or a frame first and the prompt shows.

import { shell } from './env.js';

// Bytes received and not yet parsed: up to the high mark, a message's credit goes back as soon
// as it arrives, so the core's next batch is on its way while the widget parses; above it the
// credit waits until the widget is down to the low mark. With the core's window they bound what
// is still to parse when a Ctrl-C stops the producer.
export const OUTPUT_HIGH = 256 * 1024;
export const OUTPUT_LOW = 128 * 1024;
// The shortest time between two lumps while output keeps coming: a frame of the widget costs
// about as much as parsing a few hundred KiB, so fewer, larger lumps leave more time to parse.
export const OUTPUT_LUMP_MS = 50;
// A lump at least this large means a stream is flowing; after smaller output nothing waits.
export const OUTPUT_STREAM = 16 * 1024;
// How long a key keeps the output hurrying: what the core had read when a Ctrl-C stopped the
// producer arrives within a few round trips.
export const OUTPUT_HURRY_MS = 500;

// While a key hurries a flood's output, the widget draws no frame until it has parsed what was in
// flight and the output pauses for a frame's time, or at most this long: each frame in between
// costs as much as parsing a few hundred KiB and shows output nobody reads, while the prompt a
// Ctrl-C brings back waits behind it.
export const OUTPUT_HOLD_MS = 150;
const HOLD_QUIET_MS = 16;
// A write this small with nothing behind it is a flood's tail, not its body (the core's batches of
// a flood are many KiB): the echo of a Ctrl-C, the prompt after it. The frames go as soon as it is
// parsed, and what the shell sends right after it is parsed before that frame is drawn.
const HOLD_TAIL = 1024;
// During a flood the widget draws at most one frame in this time. xterm.js draws after every
// stretch of parsing it yields from, and in the engine's software path each frame costs about as
// much as parsing a few hundred KiB: at 30 to 40 frames a second a flood spent a third of the
// page's thread drawing lines nobody can read at that speed. Twenty a second still shows it move.
export const OUTPUT_FRAME_MS = 50;

// xterm.js pauses its renderer itself while the widget is out of view and draws it whole when it
// comes back; the same switch holds the rows here. The scrollbar's and the selection's updates ask
// for a frame of their own at every scroll, so they wait too and catch up when the frames are let
// go. Its public interface offers none of this; without these parts the widget draws as before.
// The two stand-ins are put in place once per widget and stay: a property added and deleted at
// every hold, twenty times a second in a flood, changes the objects' shape each time, and the
// script engine's caches over xterm.js's code, which every widget of the page shares, go slow.
const switches = new WeakMap();

function frameSwitch(term) {
  const core = term && term._core;
  const service = core && core._renderService;
  if (!service || typeof service._isPaused !== 'boolean' ||
    typeof service._handleIntersectionChange !== 'function') return null;
  const viewport = core._viewport;
  const selection = core._selectionService;
  const sync = viewport && typeof viewport.queueSync === 'function' ? viewport.queueSync : null;
  const select = selection && typeof selection.refresh === 'function' ? selection.refresh : null;
  let held = false;
  let ydisp;
  // What the widget's own observer last said: a widget hidden while its frames were held (its
  // session switched away in a flood) stays paused when they are let go, until it is shown.
  const change = service._handleIntersectionChange;
  let seen = true;
  service._handleIntersectionChange = function handleIntersectionChange(entry) {
    seen = entry.isIntersecting === undefined ? entry.intersectionRatio !== 0 : !!entry.isIntersecting;
    return held ? undefined : change.call(this, entry);
  };
  if (sync) {
    viewport.queueSync = function queueSync(at) {
      if (!held) return sync.call(this, at);
      if (at !== undefined) ydisp = at;
      return undefined;
    };
  }
  if (select) {
    selection.refresh = function refresh(...args) {
      return held ? undefined : select.apply(this, args);
    };
  }
  const letGo = () => {
    if (!held) return;
    held = false;
    if (select) selection.refresh();
    if (sync) viewport.queueSync(ydisp);
    if (service._isPaused && seen) change.call(service, { isIntersecting: true });
  };
  const debouncer = service._renderDebouncer;
  const win = core._coreBrowserService && core._coreBrowserService.window;
  return {
    // What lets the frames go, or null when they can't be held or already are.
    hold() {
      if (held || service._isPaused) return null;
      held = true;
      ydisp = undefined;
      service._isPaused = true;
      return letGo;
    },
    // A frame the rows asked for before a key's hold would still draw them, the whole window in a
    // flood, while what the key stopped waits behind it: it is dropped, and the rows are drawn
    // whole once the frames are let go. The rows it was for are forgotten with it: the next frame
    // anything else asks for during the hold would draw them (the layer of decorations asks for one
    // when the find bar adds a highlight or a program switches to the alternate screen).
    drop() {
      if (!debouncer || !debouncer._animationFrame || !win || typeof win.cancelAnimationFrame !== 'function') return;
      win.cancelAnimationFrame(debouncer._animationFrame);
      debouncer._animationFrame = undefined;
      debouncer._rowStart = undefined;
      debouncer._rowEnd = undefined;
      service._needsFullRefresh = true;
    },
  };
}
function framesOf(term) {
  if (!term) return null;
  let frames = switches.get(term);
  if (frames === undefined) {
    frames = frameSwitch(term);
    switches.set(term, frames);
  }
  return frames;
}
function holdFrames(term) {
  const frames = framesOf(term);
  return frames ? frames.hold() : null;
}
function dropFrame(term) {
  const frames = framesOf(term);
  if (frames) frames.drop();
}

// Output bytes are copied as they arrive into a few slabs the channel reuses, so a flood leaves no
// garbage here for the engine's collector to hold: a lump is a view of consecutive bytes of one
// slab, and a slab is written over only once the widget parsed every write that views it. The
// first slab is small, since most panes only ever see prompts and echoes.
export const OUTPUT_SLAB = 512 * 1024;
const FIRST_SLAB = 64 * 1024;
const SPARE_SLABS = 1;

export function slabs() {
  let fill = null;
  let spare = [];
  const take = (n) => {
    const i = spare.findIndex((s) => s.bytes.length >= n);
    if (i >= 0) return spare.splice(i, 1)[0];
    return { bytes: new Uint8Array(Math.max(n, fill ? OUTPUT_SLAB : FIRST_SLAB)), at: 0, refs: 0 };
  };
  // Kept for reuse: the largest, never one made for a single outsized message.
  const keep = (slab) => {
    if (slab.bytes.length > OUTPUT_SLAB) return;
    slab.at = 0;
    spare = [...spare, slab].sort((a, b) => b.bytes.length - a.bytes.length).slice(0, SPARE_SLABS);
  };
  return {
    // A copy of `data` and the slab it holds until released.
    copy(data) {
      const n = data.length;
      if (fill && !fill.refs) fill.at = 0;
      if (!fill || fill.at + n > fill.bytes.length) {
        const full = fill;
        fill = take(n);
        if (full && !full.refs) keep(full);
      }
      const view = fill.bytes.subarray(fill.at, fill.at + n);
      view.set(data);
      fill.at += n;
      fill.refs++;
      return { data: view, slab: fill };
    },
    release(slab) {
      if (--slab.refs === 0 && slab !== fill) keep(slab);
    },
  };
}

// Runs of byte parts that lie next to each other in one slab become one view; text stays as it
// came, in its place. Each write keeps the parts it is made of.
function joined(parts) {
  const out = [];
  let last = null;
  for (const p of parts) {
    const next = last && p.slab && last.slab === p.slab &&
      last.data.byteOffset + last.data.length === p.data.byteOffset;
    if (next) {
      last.data = p.slab.bytes.subarray(last.data.byteOffset, p.data.byteOffset + p.data.length);
      last.parts.push(p);
    } else {
      last = { data: p.data, slab: p.slab, parts: [p] };
      out.push(last);
    }
  }
  return out;
}

// xterm.js parses the first write after a person's key at once, within the task that writes it,
// and any other write to an idle widget in a task of its own, which the engine runs after its next
// frame; each parse still yields to the engine once it took 12 ms. Its write buffer offers no
// public way to ask for the former.
const WIDGET_SLICE_MS = 12;
function parseNow(term) {
  const buffer = term && term._core && term._core._writeBuffer;
  if (buffer && typeof buffer.handleUserInput === 'function') buffer.handleUserInput();
}

function asData(message) {
  if (message instanceof Uint8Array) return message;
  if (Array.isArray(message)) return Uint8Array.from(message);
  if (message instanceof ArrayBuffer) return new Uint8Array(message);
  return typeof message === 'string' ? message : String(message);
}

// Settles once any terminal of the page has parsed its first output.
let outputShown = null;
const firstOutput = new Promise((resolve) => { outputShown = resolve; });
export const firstOutputShown = () => firstOutput;

// Output arrives as bytes; a flood waits in the core, paced by the credit, rather than piling
// up here.
export function outputChannel(pane) {
  const store = slabs();
  let queued = 0;
  let held = [];
  // Received and not yet handed to the widget, in order.
  let waiting = [];
  let waitingBytes = 0;
  // Writes handed to the widget and not yet parsed.
  let writing = 0;
  let lastLump = 0;
  let lastAt = -Infinity;
  let timer = 0;
  let hurryUntil = -Infinity;
  // Inside the widget's report that a write was parsed, while its parse goes on.
  let parsing = false;
  // Frames held while a key hurries the output: until when at the most, and the timer that
  // lets them go once the output pauses.
  let holdUntil = 0;
  let holdTimer = 0;
  // The output is quiet once nothing arrived for a while the page was free to take it: what comes
  // while the widget parses waits in the engine's queue.
  let arrivedAt = 0;
  let parsedAt = 0;
  let unhold = null;
  let paceTimer = 0;
  const letGo = () => {
    if (holdTimer) clearTimeout(holdTimer);
    holdTimer = 0;
    holdUntil = 0;
    if (paceTimer) clearTimeout(paceTimer);
    paceTimer = 0;
    const go = unhold;
    unhold = null;
    try {
      if (go) go();
    } catch (e) {
      // A widget disposed meanwhile draws nothing more.
    }
  };
  const checkHold = () => {
    holdTimer = 0;
    if (!holdUntil) return;
    const now = Date.now();
    const since = Math.max(arrivedAt, parsedAt);
    const quiet = !writing && !waiting.length && now - since >= HOLD_QUIET_MS;
    if (pane.dead || quiet || now >= holdUntil) { letGo(); return; }
    const due = !writing && !waiting.length ? since + HOLD_QUIET_MS - now : HOLD_QUIET_MS;
    holdTimer = setTimeout(checkHold, Math.max(1, Math.min(due, holdUntil - now)));
  };
  const hold = () => {
    if (!unhold) {
      // A widget out of view draws nothing anyway.
      unhold = holdFrames(pane.term);
      if (!unhold) return;
    }
    dropFrame(pane.term);
    holdUntil = Date.now() + OUTPUT_HOLD_MS;
    if (!holdTimer) holdTimer = setTimeout(checkHold, HOLD_QUIET_MS);
  };
  const release = () => {
    const owed = held;
    held = [];
    for (const finish of owed) finish();
  };
  const dead = () => {
    if (timer) clearTimeout(timer);
    timer = 0;
    letGo();
    waiting = [];
    waitingBytes = 0;
    queued = 0;
    release();
  };
  // A closed pane's widget never reports the rest as parsed.
  pane.dropOutput = dead;

  // A flood's frames: held from a lump of the stream on, let go a frame's time later; the next lump
  // holds them again. A key's hold, once made, decides when they go.
  const pace = () => {
    if (unhold) return;
    unhold = holdFrames(pane.term);
    if (!unhold) return;
    paceTimer = setTimeout(() => {
      paceTimer = 0;
      if (!holdUntil) letGo();
    }, OUTPUT_FRAME_MS);
  };

  const hand = () => {
    timer = 0;
    if (pane.dead) { dead(); return; }
    if (!waiting.length) return;
    // The first lump of a flood is drawn as it comes; so is whatever small output ends one.
    const flooding = lastLump >= OUTPUT_STREAM && Date.now() - lastAt < 2 * OUTPUT_LUMP_MS;
    if (flooding && waitingBytes >= OUTPUT_STREAM) pace();
    else if (paceTimer && !holdUntil) letGo();
    // While a key hurries the output, a write to an idle widget is parsed within this task rather
    // than in one of its own behind the engine's next frame (handed from a parsed callback, it
    // joins the parse under way anyway). A second write of the same lump follows at once only
    // within the widget's own slice, as it would have had both been queued together.
    const now = !parsing && Date.now() < hurryUntil;
    const began = performance.now();
    const parts = waiting;
    waiting = [];
    lastLump = waitingBytes;
    waitingBytes = 0;
    lastAt = Date.now();
    // The benchmark watches what the widget parsed, as it arrived; nothing else taps the stream.
    const tap = pane.tap;
    const writes = joined(parts);
    for (const [i, { data, parts: made }] of writes.entries()) {
      const n = data.length;
      writing++;
      const parsed = () => {
        parsedAt = Date.now();
        if (outputShown) {
          outputShown();
          outputShown = null;
        }
        writing--;
        queued -= n;
        for (const p of made) {
          if (tap) tap(p.data);
          if (p.slab) store.release(p.slab);
        }
        if (held.length && queued <= OUTPUT_LOW) release();
        if (!writing && waiting.length) {
          parsing = true;
          try { next(); } finally { parsing = false; }
        }
        if (holdUntil && n <= HOLD_TAIL && !writing && !waiting.length) letGo();
      };
      if (now && (!i || performance.now() - began < WIDGET_SLICE_MS)) parseNow(pane.term);
      try {
        pane.term.write(data, parsed);
      } catch (e) {
        // A disposed widget parses nothing more.
        dead();
        return;
      }
    }
  };
  // The widget takes the next lump once it parsed the last, and during a flood no sooner than
  // the lump time after it; small output (a prompt after the flood) and a lump that already
  // holds the high mark's worth go at once.
  const next = () => {
    if (writing) return;
    const waits = Date.now() >= hurryUntil && lastLump >= OUTPUT_STREAM && waitingBytes >= OUTPUT_STREAM &&
      waitingBytes < OUTPUT_HIGH;
    const due = waits ? lastAt + OUTPUT_LUMP_MS - Date.now() : 0;
    if (due > 0) {
      if (!timer) timer = setTimeout(hand, due);
      return;
    }
    if (timer) clearTimeout(timer);
    hand();
  };

  // Called once a key went to the shell, so its answer is not behind a lump wait. A flood is on
  // while output waits here or a stream's lump went to the widget within the hurry's time: the
  // page's thread can stall for a tenth of a second or more in a flood, and a key handled right
  // after such a stall comes before the output that waited meanwhile. A hold after the flood's end
  // costs nothing: the key's echo is a tail and lets the frames go.
  pane.outputKeyed = () => {
    if (!queued && !(lastLump >= OUTPUT_STREAM && Date.now() - lastAt < OUTPUT_HURRY_MS)) return;
    hurryUntil = Date.now() + OUTPUT_HURRY_MS;
    hold();
    next();
  };

  const ch = new shell.core.Channel((message, done) => {
    const finish = typeof done === 'function' ? done : () => {};
    if (pane.dead) { dead(); finish(); return; }
    pane.dirty = true;
    pane.outputAt = Date.now();
    arrivedAt = pane.outputAt;
    const data = asData(message);
    // The benchmark times arrivals against the widget's parses and frames after a Ctrl-C.
    if (pane.tapArrival) pane.tapArrival(data.length);
    const part = data instanceof Uint8Array ? store.copy(data) : { data };
    waiting.push(part);
    waitingBytes += data.length;
    queued += data.length;
    if (queued <= OUTPUT_HIGH) finish(); else held.push(finish);
    next();
  });
  ch.paced = true;
  // Bytes are copied into the slabs as they arrive.
  ch.copies = true;
  return ch;
}
