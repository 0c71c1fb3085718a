// MCP servers of agent.toml through the built service: the settings
// requests on /ws, and real agent turns whose tools come from the reference
// server over stdio (reached from codemode) and over streamable HTTP
// (declared to the model).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';

import { MODEL, connect, freePort, runOf, startService, streamed, textBlock, textOf, toolBlock } from './service_run.mjs';

const everything = path.join(process.env.VELMORAN_SOURCE_DIR,
  'tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_mcp_'));
const project = path.join(root, 'project');

let service;
let web;
let webPort;
let agentToml;
let written;

async function listening(port) {
  // A node server loading its SDK: slow to start on a busy machine.
  for (const deadline = Date.now() + 60000; Date.now() < deadline;) {
    try {
      await fetch(`http://127.0.0.1:${port}/mcp`, { method: 'GET' });
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  throw new Error('the HTTP server did not start');
}

before(async () => {
  webPort = await freePort();
  web = spawn(process.execPath, [everything, 'streamableHttp'], { env: { ...process.env, PORT: String(webPort) },
    stdio: ['pipe', 'ignore', 'ignore'] });
  await listening(webPort);
  fs.mkdirSync(project);
  written = '# my servers\n\n'
    + `[mcp.local]\ncommand = "${process.execPath}"\nargs = ["${everything}", "stdio"]\n`
    + 'description = "The stdio one"\ntimeout = 20\n\n'
    + `[mcp.web]\nurl = "http://127.0.0.1:${webPort}/mcp"\nexposure = "direct"\ntimeout = 20\n\n`
    + '[mcp.web.headers]\nX-Key = "s3cret"\n';
  // The service saves cut output in a folder of its own under TMPDIR: ours goes with the test's.
  const tmp = path.join(root, 'tmp');
  fs.mkdirSync(tmp, { mode: 0o700 });
  process.env.TMPDIR = tmp;
  service = await startService(root, {
    before: ({ configDir }) => {
      agentToml = path.join(configDir, 'agent.toml');
      fs.writeFileSync(agentToml, written);
    },
  });
});

beforeEach(() => service.reset());

after(() => {
  service?.stop();
  web?.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
});

// Waits for `check` to hold, with a generous deadline.
async function until(what, check) {
  for (let tries = 0; !(await check()); tries += 1) {
    assert.ok(tries < 1200, `timed out: ${what}`);
    await new Promise((done) => { setTimeout(done, 50); });
  }
}

async function newThread(client) {
  const added = await client.ask({ type: 'add_project', path: project });
  const created = await client.ask({ type: 'create_thread', project_id: added.project.id });
  return created.thread.id;
}

test('the settings requests list, check, save and remove entries', async () => {
  const client = await connect(service.port);
  const listed = await client.ask({ type: 'list_mcp_servers' });
  assert.equal(listed.path, agentToml);
  assert.deepEqual(listed.servers.map((s) => [s.name, s.error ?? null, s.signed_in ?? false]),
    [['local', null, false], ['web', null, false]]);
  assert.deepEqual(listed.servers[1].config.headers, { 'X-Key': '••••••••' });

  const checked = await client.ask({ type: 'check_mcp_server', name: 'web' });
  assert.equal(checked.status.state, 'connected');
  assert.ok(checked.status.tools.some((t) => t.name === 'echo' && t.description === 'Echoes back the input string'),
    JSON.stringify(checked.status.tools));

  // A save writes the entry in its place and keeps the rest; the masked
  // header comes back as it was.
  await client.ask({ type: 'save_mcp_server', name: 'added-one', config: { command: 'npx', args: ['-y', 'pkg'] } });
  await client.ask({ type: 'save_mcp_server', name: 'web', config: { ...listed.servers[1].config, timeout: 30 } });
  assert.equal(fs.readFileSync(agentToml, 'utf8'), '# my servers\n\n'
    + '[mcp.added-one]\ncommand = "npx"\nargs = ["-y", "pkg"]\n\n'
    + `[mcp.local]\ncommand = "${process.execPath}"\nargs = ["${everything}", "stdio"]\n`
    + 'description = "The stdio one"\ntimeout = 20\n\n'
    + `[mcp.web]\nurl = "http://127.0.0.1:${webPort}/mcp"\ntimeout = 30\nexposure = "direct"\n\n`
    + '[mcp.web.headers]\nX-Key = "s3cret"\n');
  assert.equal(fs.statSync(agentToml).mode & 0o777, 0o600);
  await service.waitForLog('MCP server saved');

  const refused = await client.send({ type: 'save_mcp_server', name: 'added_one', config: { command: 'x' } });
  assert.deepEqual([refused.type, refused.message],
    ['error', '"added_one" is too close to "added-one": pick a name that differs in more than - and _']);
  const unknown = await client.send({ type: 'remove_mcp_server', name: 'nope' });
  assert.deepEqual([unknown.type, unknown.message], ['error', 'No MCP server named "nope"']);
  await client.ask({ type: 'remove_mcp_server', name: 'added-one' });
  await client.ask({ type: 'save_mcp_server', name: 'web', config: { ...listed.servers[1].config, timeout: 20 } });
  assert.equal(fs.readFileSync(agentToml, 'utf8'), written.replace('exposure = "direct"\ntimeout = 20',
    'timeout = 20\nexposure = "direct"'));
  client.ws.close();
});

test('a request the reader refuses and one the host refuses both leave agent.toml as it was', async () => {
  const client = await connect(service.port);
  const before = fs.readFileSync(agentToml, 'utf8');
  // A null entry is a value the reader carries; the host is the one that
  // cannot read it as a server.
  const nullEntry = await client.send({ type: 'save_mcp_server', name: 'empty', config: null });
  assert.equal(nullEntry.type, 'error');
  assert.equal(nullEntry.message, 'server "empty": invalid type: null, expected struct Server');
  const unreadable = [
    [{ type: 'save_mcp_server', name: 'empty' }, 'bad request: missing field `config`'],
    [{ type: 'check_mcp_server' }, 'bad request: missing field `name`'],
    [{ type: 'remove_mcp_server' }, 'bad request: missing field `name`'],
    [{ type: 'remove_mcp_server', name: 5 }, 'bad request: invalid type: integer `5`, expected a string'],
  ];
  for (const [request, message] of unreadable) {
    const answer = await client.send(request);
    assert.deepEqual([answer.type, answer.message], ['error', message], JSON.stringify(request));
  }
  assert.equal(fs.readFileSync(agentToml, 'utf8'), before);
  client.ws.close();
});

test('a change of the servers unloads the idle sessions only, and a sign-out unloads none', async () => {
  const client = await connect(service.port);
  const changed = (thread) => `unloaded idle session: the MCP servers changed thread=${thread}`;
  const count = (text) => service.stderr.split(text).length - 1;
  await service.queue('POST /v1/messages', streamed([textBlock('done')], 'end_turn'));
  const idle = await newThread(client);
  await client.ask({ type: 'prompt', thread_id: idle, text: 'hi', mode: 'prompt', model: MODEL });
  await runOf(client, idle);
  // The other thread's turn waits on the model until released.
  await service.queue('POST /v1/messages', { ...streamed([textBlock('later')], 'end_turn'), hold: 'busy' });
  const busy = await newThread(client);
  await client.ask({ type: 'prompt', thread_id: busy, text: 'wait', mode: 'prompt', model: MODEL });
  await until('the second turn asks the model', async () => (await service.modelRequests()).length === 2);

  await client.ask({ type: 'save_mcp_server', name: 'added-two', config: { command: 'npx' } });
  await client.ask({ type: 'mcp_logout', name: 'web' });
  await service.waitForLog('signed out of MCP server');
  assert.deepEqual([count(changed(idle)), count(changed(busy))], [1, 0]);

  await service.control('release', { hold: 'busy' });
  await runOf(client, busy);
  const signedOut = count('signed out of MCP server');
  await client.ask({ type: 'mcp_logout', name: 'web' });
  await until('the second sign-out is logged', () => count('signed out of MCP server') > signedOut);
  // The sign-out left the idle session loaded: the removal unloads it.
  await client.ask({ type: 'remove_mcp_server', name: 'added-two' });
  await service.waitForLog(changed(busy));
  assert.deepEqual([count(changed(idle)), count(changed(busy))], [1, 1]);
  client.ws.close();
});

test('with codemode on, the model sees the direct server and calls it; the picture reaches the model', async () => {
  await service.queue('POST /v1/messages', streamed([toolBlock('mcp__web__get_tiny_image', {})], 'tool_use'));
  await service.queue('POST /v1/messages', streamed([textBlock('a picture')], 'end_turn'));
  const client = await connect(service.port);
  const threadId = await newThread(client);
  await client.ask({ type: 'prompt', thread_id: threadId, text: 'show', mode: 'prompt', model: MODEL, tools: ['codemode'] });
  const { entries } = await runOf(client, threadId);
  client.ws.close();

  const [first, second] = await service.modelRequests();
  const names = first.tools.map((t) => t.name);
  assert.ok(names.includes('mcp__web__echo'), names.join(', '));
  assert.ok(!names.some((n) => n.startsWith('mcp__local__')), names.join(', '));
  assert.match(textOf(first.system), /\n- mcp__local: The stdio one/);
  const result = entries.find((e) => e.body.type === 'tool_result');
  assert.ok(result.body.content.some((b) => b.type === 'image' && b.mime === 'image/png'), JSON.stringify(result.body));
  const sent = second.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.ok(JSON.stringify(sent.content).includes('"type":"image"'), JSON.stringify(sent));
});

test('with codemode off, every server is declared; a long echo is cut and saved', async () => {
  const message = 'm'.repeat(25000);
  await service.queue('POST /v1/messages', streamed([toolBlock('mcp__local__echo', { message })], 'tool_use'));
  await service.queue('POST /v1/messages', streamed([textBlock('long')], 'end_turn'));
  const client = await connect(service.port);
  const threadId = await newThread(client);
  await client.ask({ type: 'prompt', thread_id: threadId, text: 'echo', mode: 'prompt', model: MODEL });
  const { entries } = await runOf(client, threadId);
  client.ws.close();

  const [first] = await service.modelRequests();
  const names = first.tools.map((t) => t.name);
  assert.ok(names.includes('mcp__local__echo') && names.includes('mcp__web__echo'), names.join(', '));
  const text = textOf(entries.find((e) => e.body.type === 'tool_result').body.content);
  assert.match(text, /^Warning: truncated output \(original token count: 6252\)\nTotal output lines: 1\n\n/);
  const saved = /\[Full output: (.*) \(read it with offset\/limit\)\]$/.exec(text)[1];
  assert.equal(fs.readFileSync(saved, 'utf8'), `Echo: ${message}`);
  assert.equal(fs.statSync(path.dirname(saved)).mode & 0o777, 0o700);
  assert.equal(path.dirname(path.dirname(saved)), path.join(root, 'tmp'));
});

test('counts up to the largest unsigned 64-bit number read, and a save keeps them', async () => {
  const client = await connect(service.port);
  const before = fs.readFileSync(agentToml, 'utf8');
  fs.writeFileSync(agentToml, `[compaction]\nreserve = 18446744073709551615\n\n${before}`);
  try {
    const listed = await client.ask({ type: 'list_mcp_servers' });
    assert.deepEqual(listed.servers.map((s) => [s.name, s.error ?? null]), [['local', null], ['web', null]]);
    await client.ask({ type: 'save_mcp_server', name: 'added-one', config: { command: 'npx' } });
    assert.match(fs.readFileSync(agentToml, 'utf8'), /^\[compaction\]\nreserve = 18446744073709551615\n/m);
  } finally {
    fs.writeFileSync(agentToml, before);
    client.ws.close();
  }
});
