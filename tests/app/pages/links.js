// Only plain web links reach the opener, unchanged; every call answers null.
const cases = [
  ['https://example.com/a/b?q=1&r=%20#frag', true],
  ['http://example.com', true],
  ['http://', true],
  ['HTTPS://example.com', false],
  ['ftp://example.com', false],
  ['javascript:alert(1)', false],
  ['https://exa mple.com', false],
  ['https://example.com/\tx', false],
  ['https://example.com/\nx', false],
  ['https://example.com/\u00a0x', false],
  ['https://example.com/\u2028x', false],
  ['https://example.com/\u3000x', false],
  ['https://example.com/\u0085x', false],
  ['https://example.com/' + 'a'.repeat(4096 - 20), false],
  ['https://example.com/' + 'a'.repeat(4095 - 20), true],
  ['https://exämple.com/ü', true],
];
T.run(async () => {
  for (const [url] of cases) T.eq(await T.invoke('open_url', { url }), null, `reply for ${url}`);
  T.eq(await T.invoke('opened'), cases.filter((c) => c[1]).map((c) => c[0]), 'opened links');
});
