// What the window calls its terminals and sessions: folders short under the home folder, the
// running program, a pane's label and a session's title and name. Text only, no DOM.

import { isVm, liveFocus, tabs } from './model.js';

let homeFolder = null;

// The person's home folder, as the shell tells the page; anything but an absolute path is none.
export function setHome(home) {
  homeFolder = typeof home === 'string' && home.startsWith('/') ? (home.replace(/\/+$/, '') || '/') : null;
}

// A folder under the home folder as "~/…"; the home folder itself as "~".
export function homeShort(path) {
  if (typeof path !== 'string' || !path) return '';
  if (homeFolder && homeFolder !== '/') {
    if (path === homeFolder || path === homeFolder + '/') return '~';
    if (path.startsWith(homeFolder + '/')) return '~' + path.slice(homeFolder.length);
  }
  return path;
}
export function lastFolder(path) {
  const short = homeShort(path);
  if (!short) return '';
  if (short === '~' || short === '/') return short;
  const parts = short.replace(/\/+$/, '').split('/');
  return parts[parts.length - 1] || '/';
}

// The shell the core starts in new terminals, by name, as it says (the `shell` option, else the
// login shell); until it said, the platform's usual one. Also whether our integration runs in it,
// which marks its prompts.
let startShell = null;
let startShellMarks = false;
export function setStartShell(path, integrated) {
  const name = typeof path === 'string' ? path.slice(path.lastIndexOf('/') + 1).replace(/^-+/, '') : '';
  startShell = name || null;
  startShellMarks = integrated === true;
}
export const shellName = () => startShell || 'zsh';
export const shellMarksPrompts = () => startShellMarks;

// What a new pane runs until its terminal reports its process: the shell, except in a VM, whose
// guest shell the core doesn't choose.
export const firstProcess = (tab) => (isVm(tab) ? null : shellName());

export function proc(pane) {
  const p = pane.info.process;
  if (isVm(pane.tab) && (!p || p === 'ombrel-terminal' || p === 'ssh')) return 'Linux VM';
  return p || shellName();
}
export const label = (pane) => pane.name || pane.title || proc(pane);

export function tabTitle(tab) {
  if (tab.name) return tab.name;
  const pane = liveFocus(tab);
  if (pane) {
    const folder = lastFolder(pane.info.cwd);
    return folder ? `${label(pane)} · ${folder}` : label(pane);
  }
  return tab.root ? 'shell' : 'empty';
}

export const sessionName = (tab) => tab.name || `Session ${tabs().indexOf(tab) + 1}`;
