// Options through the real bridge: a change answers the whole store, reaches every listening
// window as options-changed, and a refused change leaves the store as it was.
T.run(async () => {
  const events = [];
  await window.otShell.event.listen('options-changed', (e) => events.push(e.payload));
  T.eq(await T.invoke('options_get'), {}, 'a fresh store');
  T.eq(await T.invoke('options_set', { key: 'scrollback', value: 2000 }), { scrollback: 2000 },
    'reply to a change');
  T.eq(await T.invoke('options_set', { key: 'font_ligatures', value: true }),
    { font_ligatures: true, scrollback: 2000 }, 'second change');
  await T.rejects(T.invoke('options_set', { key: 'scrollback', value: 999 }), /./, 'below range');
  await T.rejects(T.invoke('options_set', { key: 'nope', value: 1 }), /nope/, 'unknown key');
  await T.rejects(T.invoke('options_set',
    { key: 'terms_accepted', value: { version: '2026-12-04', at: 1 } }), /./, 'terms record');
  await T.rejects(T.invoke('options_set', { key: 'scrollback' }),
    /^invalid args `value` for command `options_set`: /, 'missing value');
  T.eq(await T.invoke('options_get'), { font_ligatures: true, scrollback: 2000 }, 'stored');
  await T.sleep(200);
  T.eq(events, [{ key: 'scrollback', value: 2000 }, { key: 'font_ligatures', value: true }],
    'events');
});
