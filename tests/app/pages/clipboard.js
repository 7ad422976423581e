T.run(async () => {
  await T.invoke('clipboard_write', { text: 'abc' });
  T.eq(await T.invoke('clipboard_read'), 'abc', 'read back');
  T.eq(await T.invoke('system_clipboard'), 'abc', 'on the desktop clipboard');
  await T.invoke('clipboard_write', { text: 'ünï\ncode' });
  T.eq(await T.invoke('clipboard_read'), 'ünï\ncode', 'non-ASCII text');
  // The PRIMARY selection is the other one of the desktop's two, each with its own text.
  T.eq(await T.invoke('clipboard_read', { primary: true }), 'selected outside', 'PRIMARY read');
  await T.invoke('clipboard_write', { text: 'two\nlines', primary: true });
  T.eq(await T.invoke('system_clipboard', { primary: true }), 'two\nlines', 'on the desktop PRIMARY');
  T.eq(await T.invoke('clipboard_read', { primary: true }), 'two\nlines', 'PRIMARY read back');
  T.eq(await T.invoke('clipboard_read', { primary: false }), 'ünï\ncode', 'the clipboard kept its text');
});
