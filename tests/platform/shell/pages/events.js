(async () => {
  await window.otShell.event.listen('ping', () => T.invoke('got_ping'));
  await T.invoke('ready');
})().catch((e) => T.done(false, String(e)));
