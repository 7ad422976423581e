T.run(async () => {
  await T.invoke('clipboard_write', { text: 'abc' });
  T.eq(await T.invoke('clipboard_read'), 'abc', 'read back');
  T.eq(await T.invoke('system_clipboard'), 'abc', 'on the desktop clipboard');
  await T.invoke('clipboard_write', { text: 'ünï\ncode' });
  T.eq(await T.invoke('clipboard_read'), 'ünï\ncode', 'non-ASCII text');
});
