// The MCP end-to-end client: the SDK's own client starts `<program> --mcp` over stdio and drives
// the running application through it. argv: program, data folder, golden tool list, report file.
// Writes {ok, failures, ...} to the report and ends the page's plan by opening "mcp-done".
import fs from 'node:fs';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [program, data, golden, reportFile] = process.argv.slice(2);
const failures = [];
const facts = {};
const expect = (name, ok, seen) => { if (!ok) failures.push(seen === undefined ? name : `${name}: ${JSON.stringify(seen)}`); };
let client = null;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFile(file, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) { if (fs.existsSync(file)) return true; await sleep(200); }
  return false;
}

const text = (result) => (result.content && result.content[0] ? result.content[0].text : '');

async function main() {
  // The page listens once it saved the window's session.
  expect('app-up', await waitFile(path.join(data, 'api.sock'), 60000) && await waitFile(path.join(data, 'session.json'), 60000));
  const env = { ...process.env, OT_DATA_DIR: data };
  for (const k of Object.keys(env)) if (k.startsWith('OMBREL_')) delete env[k];
  client = new Client({ name: 'e2e-harness', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: program, args: ['--mcp'], env, stderr: 'pipe' }));
  facts.server = client.getServerVersion();

  const tools = await client.listTools();
  const want = JSON.parse(fs.readFileSync(golden, 'utf8'));
  expect('tools-golden', isDeepStrictEqual(tools.tools, want.tools), tools.tools.map((t) => t.name));

  const who = await client.callTool({ name: 'whoami', arguments: {} });
  const me = who.structuredContent || {};
  facts.program = me.program;
  const script = fs.realpathSync(new URL(import.meta.url).pathname);
  expect('whoami-names-node-and-script', typeof me.program === 'string' && /node/.test(me.program) && me.program.endsWith(script) && !/ombrel-terminal/.test(me.program), me.program);
  expect('whoami-client', me.client === 'e2e-harness', me.client);

  const made = await client.callTool({ name: 'create_session', arguments: { name: 'mcp-e2e' } });
  const terminal = made.structuredContent && made.structuredContent.terminal;
  expect('create_session', !made.isError && Number.isInteger(terminal), text(made));

  const ran = await client.callTool({ name: 'run_command', arguments: { terminal, command: 'echo e2e-$((6*7))' } });
  expect('run_command', !ran.isError && ran.structuredContent.output === 'e2e-42' && ran.structuredContent.exit_code === 0, text(ran));

  const typed = await client.callTool({ name: 'send_input', arguments: { terminal, text: 'echo typed-$((6*7))', enter: true } });
  expect('send_input', !typed.isError, text(typed));
  let seen = '';
  for (let i = 0; i < 50 && !/^typed-42$/m.test(seen); i++) {
    await sleep(100);
    const read = await client.callTool({ name: 'read_terminal', arguments: { terminal, lines: 20 } });
    seen = read.structuredContent ? read.structuredContent.text : '';
  }
  expect('read_terminal', /^typed-42$/m.test(seen), seen);

  const refused = await client.callTool({ name: 'rename', arguments: { terminal: 4000000, name: 'x' } });
  expect('refusal-is-error', refused.isError === true && text(refused) === 'no terminal 4000000', refused);

  try {
    await client.request({ method: 'resources/list', params: {} }, (await import('@modelcontextprotocol/sdk/types.js')).ListResourcesResultSchema);
    expect('unknown-method', false, 'answered');
  } catch (e) {
    expect('unknown-method', e && e.code === -32601, String(e));
  }

}

// The page's plan ends when it sees "mcp-done", also after a failure here.
async function finish() {
  if (!client) return;
  try {
    await client.callTool({ name: 'create_session', arguments: { name: 'mcp-done' } });
    await client.close();
  } catch (e) {
    failures.push(`finishing: ${e}`);
  }
}

main().catch((e) => failures.push(`error: ${e && e.stack ? e.stack : e}`)).then(finish).finally(() => {
  fs.writeFileSync(reportFile, JSON.stringify({ ok: failures.length === 0, failures, ...facts }));
});
