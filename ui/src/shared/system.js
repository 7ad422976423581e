// Which system the page runs on, as its shell says: it decides how keys are written and which
// words name the system's places. A Mac build's shell says "mac"; this one's says "linux".

export function platformName() {
  const shell = typeof window === 'undefined' ? null : window.otShell;
  const named = shell && shell.desktop && shell.desktop.platform;
  return named === 'mac' ? 'mac' : 'linux';
}

export const isMac = () => platformName() === 'mac';
