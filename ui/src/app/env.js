// What every module of the window's page stands on: the desktop shell's script interface and
// the current window, element look-up, timing, the display's accessibility settings and the
// web view's local storage. Read once, when the page's script runs.

export const shell = window.otShell;
export const invoke = shell.core.invoke;
export const appWindow = shell.window.getCurrentWindow();
export const root = document.documentElement;
export const byId = (id) => document.getElementById(id);
// A 16-unit icon drawn by one path, hidden from screen readers (its button or badge names it).
export function svgIcon(d) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', d);
  svg.append(path);
  return svg;
}
// The window's first view is drawn (its first prompt, or what stands in for it): a window that
// waits for that before it shows, shows.
export const windowDrawn = () => { if (typeof shell.window.drawn === 'function') shell.window.drawn(); };
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? e.message : String(e));

// The system pauses animation frames of hidden windows, so a frame is also over after 50 ms.
export const nextFrame = () => new Promise((resolve) => {
  let done = false;
  const go = () => { if (!done) { done = true; resolve(); } };
  requestAnimationFrame(go);
  setTimeout(go, 50);
});

const media = (query) => { try { return window.matchMedia(query).matches; } catch (e) { return false; } };
export const moreContrast = () => media('(prefers-contrast: more)');
export const reduceMotion = () => media('(prefers-reduced-motion: reduce)');

// The web view's local storage, which may be unavailable.
export const storage = {
  get(key) { try { return window.localStorage.getItem(key); } catch (e) { return null; } },
  set(key, value) { try { window.localStorage.setItem(key, value); } catch (e) { /* kept for this run only */ } },
  remove(key) { try { window.localStorage.removeItem(key); } catch (e) { /* nothing to forget */ } },
};
