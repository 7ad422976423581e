// The page's line to the core and the frame's messages, shared by the panels: each is looked up
// when used, so a panel works whatever order the page's scripts load in, and fails with one
// sentence where the shell's interface is absent.

export function invoke(cmd, args) {
  const shell = window.otShell;
  if (!shell || !shell.core) return Promise.reject('no connection to the app');
  try {
    return Promise.resolve(args === undefined ? shell.core.invoke(cmd) : shell.core.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(name, handler) {
  const shell = window.otShell;
  if (!shell || !shell.event) return;
  shell.event.listen(name, (e) => handler(e && e.payload));
}

export const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));

export function toast(text, error) {
  if (typeof window.OTToast === 'function') window.OTToast(text, { error: !!error });
}

export function announce(text, assertive) {
  if (typeof window.OTAnnounce === 'function') window.OTAnnounce(text, { assertive: !!assertive });
}

export function confirm(question) {
  return typeof window.OTConfirm === 'function' ? Promise.resolve(window.OTConfirm(question)) : Promise.resolve(false);
}
