// A self-test run keeps its own clipboard: the desktop's text stays as it was.
T.run(async () => {
  await T.invoke('clipboard_write', { text: 'abc' });
  T.eq(await T.invoke('clipboard_read'), 'abc', 'read back');
  T.eq(await T.invoke('system_clipboard'), 'outside', 'desktop clipboard untouched');
});
