// A self-test run keeps its own clipboard and selection: the desktop's texts stay as they were.
T.run(async () => {
  await T.invoke('clipboard_write', { text: 'abc' });
  T.eq(await T.invoke('clipboard_read'), 'abc', 'read back');
  T.eq(await T.invoke('system_clipboard'), 'outside', 'desktop clipboard untouched');
  T.eq(await T.invoke('clipboard_read', { primary: true }), null, 'a private PRIMARY starts empty');
  await T.invoke('clipboard_write', { text: 'sel', primary: true });
  T.eq(await T.invoke('clipboard_read', { primary: true }), 'sel', 'PRIMARY read back');
  T.eq(await T.invoke('clipboard_read'), 'abc', 'the private clipboard kept its text');
  T.eq(await T.invoke('system_clipboard', { primary: true }), 'selected outside', 'desktop PRIMARY untouched');
});
