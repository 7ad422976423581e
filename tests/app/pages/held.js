// The terms sheet's agreement, played: the host opens the held windows and checks them.
window.addEventListener('load', () => T.invoke('accept'));
