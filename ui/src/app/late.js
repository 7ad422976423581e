// The page scripts the first terminal doesn't need: the search and serialize add-ons and the
// Audit log, Updates, shells and Key Bindings panels. Fetched and run with the rest of the page,
// their transfer and parsing came before the first prompt; they load once it is drawn, in this
// order.
// A command of theirs asked for sooner (a key, a chip, the menu) loads them first and then runs.

export const LATE_SCRIPTS = [
  'vendor/xterm/addon-search.js', 'vendor/xterm/addon-serialize.js',
  'audit.js', 'updates.js', 'shells.js', 'keybindings.js',
];

let release = null;
const loaded = new Promise((resolve) => { release = resolve; });
let started = false;

// Settles once every late script has run (or failed to load); it never starts them.
export const lateScripts = () => loaded;

// Starts them, once; the answer settles as lateScripts() does.
export function loadLate() {
  if (started) return loaded;
  started = true;
  let left = LATE_SCRIPTS.length;
  const one = () => { if (--left === 0) release(); };
  for (const src of LATE_SCRIPTS) {
    const script = document.createElement('script');
    script.src = src;
    // Run in list order as they arrive, as the deferred ones before them do.
    script.async = false;
    script.addEventListener('load', one, { once: true });
    script.addEventListener('error', () => {
      console.error(`Ombrel: ${src} did not load`);
      one();
    }, { once: true });
    document.head.append(script);
  }
  return loaded;
}
