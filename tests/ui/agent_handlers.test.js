// What the window does for agents: the `api` requests the core forwards (answered with
// api_reply), their errors, and the tag on a pane an agent drives, in the whole window page.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { booted } = require('./window_page');

async function agentPage() {
  const p = await booted({ handlers: { api_reply: () => null } });
  p.settle = async (ms = 0) => { await p.clock.tick(ms); for (let i = 0; i < 5; i++) await Promise.resolve(); };
  let req = 0;
  // One request as the core sends it; its api_reply once the handler answered.
  p.request = async (method, params = {}, extra = {}) => {
    const id = ++req;
    await p.emit('api', { req: id, method, params, mode: 'full', client: 'claude-code', ...extra });
    for (let i = 0; i < 200; i++) {
      const reply = p.invoked('api_reply').map((c) => c.args).find((a) => a.req === id);
      if (reply) return reply;
      await p.settle(50);
    }
    throw new Error(`no reply to ${method}`);
  };
  return p;
}

test('list_sessions describes the window; an unknown method answers null', async () => {
  const p = await agentPage();
  const { result } = await p.request('list_sessions', undefined, { mode: undefined, client: undefined });
  assert.equal(result.length, 1);
  const [s] = result;
  assert.deepEqual({ ...s, terminals: undefined, name: undefined },
    { session: 1, window: 'term-1', sandboxed: false, sandbox: null, active: true, terminals: undefined, name: undefined });
  assert.equal(s.terminals.length, 1);
  assert.equal(s.terminals[0].terminal, 1);
  assert.equal(s.terminals[0].focused, true);
  assert.deepEqual(await p.request('no_such_method'), { req: 2, result: null });
  p.close();
});

test('create_terminal names the pane after the agent and refuses what is not there', async () => {
  const p = await agentPage();
  p.host.width = 1600;
  const made = await p.request('create_terminal', { session: '1', direction: 'right' });
  assert.equal(made.error, undefined, made.error);
  assert.equal(made.result.session, 1);
  assert.equal(typeof made.result.terminal, 'number');
  const listed = (await p.request('list_sessions')).result[0].terminals;
  assert.deepEqual(listed.map((t) => t.name).filter((n) => n.startsWith('claude-code')), ['claude-code 1']);
  assert.equal((await p.request('create_terminal', { session: 9 })).error, 'no session 9');
  assert.equal((await p.request('create_terminal', { session: 1, terminal: 99 })).error, 'no terminal 99 in session 1');
  assert.match((await p.request('create_terminal', { session: 1 }, { mode: 'sandbox' })).error,
    /^This agent may only change sandbox sessions \(Agent Access.*\)\.$/);
  p.close();
});

test('rename, focus and close act on this window, with their errors', async () => {
  const p = await agentPage();
  assert.deepEqual((await p.request('rename', { terminal: 1, name: 'build' })).result, { ok: true });
  assert.equal((await p.request('list_sessions')).result[0].terminals[0].name, 'build');
  await p.request('rename', { terminal: 1, name: '' });
  assert.notEqual((await p.request('list_sessions')).result[0].terminals[0].name, 'build');
  assert.equal((await p.request('rename', { terminal: 7, name: 'x' })).error, 'no terminal 7');
  assert.equal((await p.request('rename', { name: 'x' })).error, 'no session undefined');
  assert.deepEqual((await p.request('focus', { session: 1 })).result, { ok: true, window: 'term-1' });
  assert.deepEqual((await p.request('close', { session: 1 })).result, { ok: true });
  assert.deepEqual((await p.request('list_sessions')).result, []);
  p.close();
});

test('set_theme finds a theme by its display name and lists the keys otherwise', async () => {
  const p = await agentPage();
  p.window.OT_THEMES = { keld: { name: 'Keld', css: {}, term: {} }, 'violet-hour': { name: 'Violet Hour', css: {}, term: {} } };
  assert.deepEqual((await p.request('set_theme', { theme: 'Violet Hour' })).result, { theme: 'violet-hour' });
  assert.equal((await p.request('set_theme', { theme: 'nope' })).error, 'unknown theme; try one of: keld, violet-hour');
  p.close();
});

test('a pane an agent drives is tagged until 8 s after its last action', async () => {
  const p = await agentPage();
  const pane = p.panes()[0];
  await p.emit('agent-activity', { terminal: 1, client: 'claude', action: 'run: ls' });
  const tag = () => pane.querySelector('.pane-head .agent-tag');
  assert.ok(pane.classList.contains('agent-driving'));
  assert.equal(tag().textContent, 'AGENT · claude');
  assert.equal(tag().title, 'run: ls');
  assert.equal(tag().nextSibling, pane.querySelector('.pane-badge'), 'the tag sits before the badge');
  await p.settle(5000);
  await p.emit('agent-activity', { terminal: 1, client: 'claude', action: 'type: y' });
  assert.equal(pane.querySelectorAll('.agent-tag').length, 1, 'made once');
  await p.settle(7900);
  assert.ok(tag(), 'still up 7.9 s after the second event');
  await p.settle(200);
  assert.equal(tag(), null);
  assert.equal(pane.classList.contains('agent-driving'), false);
  await p.emit('agent-activity', { terminal: 42, client: 'claude', action: 'x' });
  p.close();
});

test('sessions an agent opens: sandbox checks, VM ids and the Recent opening', async () => {
  const p = await agentPage();
  const made = await p.request('create_session', { name: 'walled', sandbox: true });
  assert.equal(made.error, undefined, made.error);
  assert.equal(made.result.sandboxed, true);
  assert.equal(made.result.window, 'term-1');
  assert.equal((await p.request('create_session', { sandbox: { kind: 'vm', id: '../vms/x' } })).error,
    '"id" is not a Linux VM id (8 to 40 letters, digits or "-")');
  assert.equal((await p.request('create_session', { sandbox: { kind: 'box' } })).error,
    'unknown sandbox kind (use "light" or "vm")');
  assert.equal((await p.request('focus_vm', { id: 'abcdef12' })).error, 'that VM is not open here');
  assert.match((await p.request('open_tabs', { tabs: [{ uid: 'u', name: 'n', tree: { cwd: '/tmp' } }] }, { mode: 'sandbox' })).error,
    /^This agent may only open sandbox sessions \(Agent Access.*\)\.$/);
  const before = (await p.request('list_sessions')).result.length;
  const opened = await p.request('open_tabs', { tabs: [{ uid: 'u2', name: 'back', tree: { cwd: '/tmp' } }] });
  assert.equal(opened.error, undefined, opened.error);
  assert.equal(opened.result.length, 1);
  assert.equal(opened.result[0].window, 'term-1');
  assert.equal((await p.request('list_sessions')).result.length, before + 1);
  p.close();
});

test("an agent's terminals are numbered after the highest of its names", async () => {
  const p = await agentPage();
  p.host.width = 1600;
  await p.request('rename', { terminal: 1, name: 'claude-code 3' });
  const odd = await p.request('create_terminal', { session: 1, name: 'claude-code x' });
  assert.equal(odd.error, undefined, odd.error);
  const next = await p.request('create_terminal', { session: 1 });
  assert.equal(next.error, undefined, next.error);
  const names = (await p.request('list_sessions')).result[0].terminals.map((t) => t.name);
  assert.deepEqual(names.slice().sort(), ['claude-code 3', 'claude-code 4', 'claude-code x']);
  p.close();
});
