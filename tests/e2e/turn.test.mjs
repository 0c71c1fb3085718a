// A whole agent run through the built service: a client on /ws adds a
// project, makes a thread and prompts it; the turn loop talks to the
// stand-in model proxy and runs real bash in the project folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, beforeEach, test } from 'node:test';

const WebSocket = createRequire(import.meta.url)('ws');

const service = path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_service');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_turn_'));
const dataDir = path.join(root, 'data');
const project = path.join(root, 'project');
const env = { ...process.env, HOME: root, VELMORAN_BIND: '127.0.0.1' };
delete env.XDG_CONFIG_HOME;
delete env.XDG_DATA_HOME;

const MODEL = 'claude-test-1';
const CODEX_MODEL = 'codex-test-1';
const OPENING = 'You are a coding agent running in Velmoran, a desktop app for working with coding agents. You work on '
  + "the user's machine, in their project: inspect files, run commands and change code to do what they ask.";

let proxy;
let proxyBase;
let child;
let stderr = '';
let port;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: p } = s.address();
      s.close(() => resolve(p));
    });
  });
}

async function control(route, body) {
  const res = await fetch(`${proxyBase}/_control/${route}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return res.json();
}

const queue = (route, reply) => control('queue', { route, reply });

// A streamed reply: the message's start, its content blocks, the stop reason.
function streamed(blocks, stop) {
  const events = [{
    event: 'message_start',
    data: {
      type: 'message_start',
      message: {
        id: 'msg', type: 'message', role: 'assistant', model: MODEL, content: [], stop_reason: null,
        usage: { input_tokens: 100, output_tokens: 1 },
      },
    },
  }];
  blocks.forEach(([start, delta], index) => {
    events.push({ event: 'content_block_start', data: { type: 'content_block_start', index, content_block: start } });
    events.push({ event: 'content_block_delta', data: { type: 'content_block_delta', index, delta } });
    events.push({ event: 'content_block_stop', data: { type: 'content_block_stop', index } });
  });
  events.push({ event: 'message_delta', data: { type: 'message_delta', delta: { stop_reason: stop }, usage: { output_tokens: 5 } } });
  events.push({ event: 'message_stop', data: { type: 'message_stop' } });
  return { events };
}

const textBlock = (text) => [{ type: 'text', text: '' }, { type: 'text_delta', text }];
const toolBlock = (name, input) => [
  { type: 'tool_use', id: 'toolu_1', name, input: {} },
  { type: 'input_json_delta', partial_json: JSON.stringify(input) },
];
const bashBlock = (command) => toolBlock('bash', { command });

// A client on the local listener: `next(pick)` resolves with the first
// message, in arrival order, that `pick` accepts; the others stay for later.
function connect() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
    const messages = [];
    let waiter = null;
    const settle = () => {
      const at = waiter ? messages.findIndex(waiter.pick) : -1;
      if (at < 0) return;
      const { done } = waiter;
      waiter = null;
      done(messages.splice(at, 1)[0]);
    };
    ws.on('message', (data) => {
      messages.push(JSON.parse(data.toString()));
      settle();
    });
    const next = (pick = () => true) => new Promise((done) => {
      waiter = { pick, done };
      settle();
    });
    let id = 0;
    const ask = async (request) => {
      id += 1;
      const mine = id;
      ws.send(JSON.stringify({ ...request, id: mine }));
      const reply = await next((m) => m.reply_to === mine);
      assert.notEqual(reply.type, 'error', `${request.type}: ${reply.message}`);
      return reply;
    };
    ws.on('open', () => resolve({ ws, next, ask }));
    ws.on('error', reject);
  });
}

// What the client sees of one thread's run, up to its end: entries by body
// type, events by type, repeats of one event kind folded.
async function runOf(client, threadId, onEach = () => {}) {
  const seen = [];
  const entries = [];
  const events = [];
  for (;;) {
    const m = await client.next((x) => x.thread_id === threadId && (x.type === 'entry' || x.type === 'event'));
    const kind = m.type === 'entry' ? `entry ${m.entry.body.type}` : m.event.type;
    if (m.type === 'entry') entries.push(m.entry);
    else events.push(m.event);
    if (seen.at(-1) !== kind || m.type === 'entry') seen.push(kind);
    await onEach(kind);
    if (kind === 'run_end') return { seen, entries, events };
  }
}

async function newThread(client) {
  const added = await client.ask({ type: 'add_project', path: project });
  const created = await client.ask({ type: 'create_thread', project_id: added.project.id });
  return created.thread.id;
}

async function queueModels() {
  await queue('GET /v1/models?client_version=velmoran', {
    json: {
      models: [{ id: MODEL, context_window: 200000, max_tokens: 8192 },
        { id: CODEX_MODEL, context_window: 272000, max_tokens: 8192, supported_reasoning_levels: ['low', 'high'] }],
    },
  });
  await queue('GET /v1/models', { json: { data: [{ id: MODEL, owned_by: 'anthropic' }, { id: CODEX_MODEL, owned_by: 'openai' }] } });
}

async function modelRequests() {
  const requests = await control('requests');
  return requests.filter((r) => r.url === '/v1/messages').map((r) => JSON.parse(r.body));
}

// The text of a content field: a string, or blocks.
function textOf(content) {
  return typeof content === 'string' ? content : content.filter((b) => b.type === 'text').map((b) => b.text).join('');
}

function systemText(body) {
  return textOf(body.system);
}

function waitForLog(text) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (stderr.includes(text)) resolve();
      else if (child.exitCode !== null) reject(new Error(`service ended: ${stderr}`));
      else child.stderr.once('data', check);
    };
    check();
  });
}

before(async () => {
  proxy = spawn(process.execPath, [path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/peers/model_proxy.mjs')],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  proxyBase = await new Promise((resolve) => {
    proxy.stdout.on('data', (d) => {
      const m = /LISTEN (\d+)/.exec(String(d));
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    });
  });
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir, 'proxy.json'), JSON.stringify({ url: `${proxyBase}/v1/`, api_key: 'k-test' }),
    { mode: 0o600 });
  // A fresh, empty price table, so that nothing is fetched beyond the loopback.
  fs.writeFileSync(path.join(dataDir, 'prices.json'), JSON.stringify({ fetched_at: Date.now(), providers: {} }));
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'AGENTS.md'), 'Keep it short.');
  port = await freePort();
  child = spawn(service, ['--data-dir', dataDir, '--config-dir', path.join(root, 'config')],
    { env: { ...env, VELMORAN_PORT: String(port) }, stdio: ['pipe', 'ignore', 'pipe'] });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => { stderr += c; });
  await waitForLog(`listening on ws://127.0.0.1:${port}/ws`);
});

beforeEach(async () => {
  await control('reset', {});
  // The model list, for whichever run looks it up first; the catalogue is
  // kept after that.
  await queueModels();
});

after(() => {
  child?.kill('SIGKILL');
  proxy?.stdin.end();
  fs.rmSync(root, { recursive: true, force: true });
});

test('a prompt runs a bash call, then the answer, and every client sees it in order', async () => {
  await queue('POST /v1/messages', streamed([textBlock('Looking.'), bashBlock('echo hi')], 'tool_use'));
  await queue('POST /v1/messages', streamed([textBlock('done')], 'end_turn'));
  const [client, watcher] = [await connect(), await connect()];
  const threadId = await newThread(client);
  await client.ask({ type: 'prompt', thread_id: threadId, text: 'say hi', mode: 'prompt', model: MODEL });
  const runs = await Promise.all([runOf(client, threadId), runOf(watcher, threadId)]);
  for (const { ws } of [client, watcher]) ws.close();

  for (const { seen, entries, events } of runs) {
    assert.deepEqual(seen, [
      'entry user', 'run_start', 'message_start', 'text', 'tool_call', 'entry assistant', 'tool_start', 'tool_end',
      'entry tool_result', 'message_start', 'text', 'entry assistant', 'run_end',
    ]);
    const call = events.findLast((e) => e.type === 'tool_call');
    assert.deepEqual([call.id, call.name, call.input], ['toolu_1', 'bash', { command: 'echo hi' }]);
    const [, first, result, last] = entries;
    assert.equal(first.body.stop, 'tool_use');
    assert.equal(result.body.call_id, 'toolu_1');
    assert.equal(result.body.is_error ?? false, false);
    assert.equal(textOf(result.body.content), 'hi\n');
    assert.equal(last.body.stop, 'end');
    assert.equal(textOf(last.body.content), 'done');
  }

  const bodies = await modelRequests();
  assert.equal(bodies.length, 2);
  const toolResult = bodies[1].messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.equal(toolResult.tool_use_id, 'toolu_1');
  assert.equal(textOf(toolResult.content), 'hi\n');
  const system = systemText(bodies[1]);
  assert.ok(system.startsWith(OPENING), system.slice(0, 200));
  assert.ok(system.includes(`<project_instructions path="${path.join(project, 'AGENTS.md')}">\nKeep it short.\n</project_instructions>`),
    system);
});

test('a steering message sent during a tool call is taken at the next turn', async () => {
  const go = path.join(project, 'go');
  await queue('POST /v1/messages', streamed([bashBlock('while [ ! -e go ]; do sleep 0.01; done; echo ok')], 'tool_use'));
  await queue('POST /v1/messages', streamed([textBlock('changed')], 'end_turn'));
  const client = await connect();
  const threadId = await newThread(client);
  await client.ask({ type: 'prompt', thread_id: threadId, text: 'work', mode: 'prompt', model: MODEL });
  await runOf(client, threadId, async (kind) => {
    if (kind !== 'tool_start') return;
    await client.ask({ type: 'prompt', thread_id: threadId, text: 'change of plan', mode: 'steer' });
    fs.writeFileSync(go, '');
  });
  client.ws.close();
  fs.rmSync(go);

  const bodies = await modelRequests();
  assert.equal(bodies.length, 2);
  const [toolTurn, steered] = bodies[1].messages.slice(-2).map((m) => JSON.stringify(m));
  assert.match(toolTurn, /toolu_1/);
  assert.match(steered, /change of plan/);
});

test('stopping a run ends its bash call and writes the stop', async () => {
  await queue('POST /v1/messages', streamed([bashBlock('sleep 30')], 'tool_use'));
  const client = await connect();
  const threadId = await newThread(client);
  await client.ask({ type: 'prompt', thread_id: threadId, text: 'wait', mode: 'prompt', model: MODEL });
  const { entries } = await runOf(client, threadId, async (kind) => {
    if (kind === 'tool_start') await client.ask({ type: 'abort', thread_id: threadId });
  });
  client.ws.close();

  const [, , result, stop] = entries;
  assert.equal(entries.length, 4);
  assert.equal(result.body.is_error, true);
  // bash stops at once on the signal, so its own text stands.
  assert.match(textOf(result.body.content), /^Command aborted/);
  assert.equal(stop.body.stop, 'aborted');
  assert.deepEqual(stop.body.content, []);
  assert.equal((await modelRequests()).length, 1);
});

test('a codemode call runs a script that calls bash twice, and the model gets one rendered result', async () => {
  const code = [
    'const [a, b] = await Promise.all([tools.bash({ command: "echo one" }), tools.bash({ command: "echo two >&2; exit 3" })]);',
    'text(a.output.trim());',
    'console.log(b.exit_code, b.output.trim());',
  ].join('\n');
  await queue('POST /v1/messages', streamed([toolBlock('codemode', { code })], 'tool_use'));
  await queue('POST /v1/messages', streamed([textBlock('both ran')], 'end_turn'));
  const client = await connect();
  const threadId = await newThread(client);
  await client.ask({ type: 'prompt', thread_id: threadId, text: 'run both', mode: 'prompt', model: MODEL, tools: ['codemode'] });
  const { entries } = await runOf(client, threadId);
  client.ws.close();

  const result = entries.find((e) => e.body.type === 'tool_result');
  assert.equal(result.body.is_error ?? false, false, textOf(result.body.content));
  assert.match(textOf(result.body.content),
    /^Script completed\nWall time \d+\.\d seconds\nOutput:\none\n<console_output>\n3 two\n<\/console_output>$/);

  const [first, second] = await modelRequests();
  const declared = first.tools.find((t) => t.name === 'codemode');
  assert.ok(declared, first.tools.map((t) => t.name).join(', '));
  assert.match(declared.description, /\n  bash\(args: \{ command: string; timeout\?: number; \}\): Promise<.*>;\n/);
  assert.deepEqual(declared.input_schema.required, ['code']);
  assert.match(JSON.stringify(second.messages.at(-1)), /3 two/);
});

test('a Codex model streams text and reasoning, and its reasoning item goes back whole', async () => {
  const events = JSON.parse(fs.readFileSync(path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/fixtures/codex_reasoning_stream.json'), 'utf8'));
  const done = (text) => [
    { data: { type: 'response.output_item.done', output_index: 0, item: { type: 'message', content: [{ type: 'output_text', text }] } } },
    { data: { type: 'response.completed', response: { status: 'completed', usage: { input_tokens: 10, output_tokens: 1 } } } },
  ];
  await queue('POST /backend-api/codex/responses', { events, split: [100, 1000] });
  await queue('POST /backend-api/codex/responses', { events: done('listed') });
  const client = await connect();
  const threadId = await newThread(client);
  await client.ask({ type: 'prompt', thread_id: threadId, text: 'list the files', mode: 'prompt', model: CODEX_MODEL });
  const { seen, entries } = await runOf(client, threadId);
  client.ws.close();

  assert.deepEqual(seen, [
    'entry user', 'run_start', 'message_start', 'thinking', 'text', 'tool_call', 'entry assistant', 'tool_start',
    'tool_end', 'entry tool_result', 'message_start', 'text', 'entry assistant', 'run_end',
  ]);
  const [, first, result, last] = entries;
  const reasoning = events[7].data.item;
  assert.deepEqual(first.body.content[0], { type: 'thinking', text: 'Files are wanted.\n\nList them.', signature: JSON.stringify(reasoning) });
  assert.equal(first.body.stop, 'tool_use');
  assert.deepEqual([first.body.usage.input, first.body.usage.cache_read, first.body.usage.output], [2000, 3000, 512]);
  assert.equal(result.body.call_id, 'call_01');
  assert.equal(textOf(last.body.content), 'listed');

  const requests = (await control('requests')).filter((r) => r.url === '/backend-api/codex/responses');
  assert.equal(requests.length, 2);
  const second = JSON.parse(requests[1].body);
  assert.equal(second.model, CODEX_MODEL);
  assert.equal(second.store, false);
  assert.deepEqual(second.input[1], reasoning);
  assert.deepEqual(second.input.slice(2).map((i) => i.type), ['message', 'function_call', 'function_call_output']);
  assert.equal(second.input.at(-1).call_id, 'call_01');
});

test('the model list, the usage and the proxy settings and status answer on /ws', async () => {
  const client = await connect();
  const listed = await client.ask({ type: 'list_models' });
  assert.deepEqual(listed.models.map((m) => [m.id, m.owner, m.efforts]),
    [[MODEL, 'anthropic', []], [CODEX_MODEL, 'openai', ['low', 'high']]]);

  const usage = await client.ask({ type: 'list_usage', since: 0, until: Date.now() + 60000, bucket_ms: 86400000 });
  assert.ok(usage.buckets.some((b) => b.model === CODEX_MODEL && b.input >= 2000), JSON.stringify(usage.buckets));
  const refused = await new Promise((resolve) => {
    client.ws.send(JSON.stringify({ type: 'list_usage', id: 900, since: 0, until: 10, bucket_ms: 0 }));
    resolve(client.next((m) => m.reply_to === 900));
  });
  assert.deepEqual([refused.type, refused.message], ['error', 'bucket must be positive']);

  // The management API answers with one account and a newer release.
  await queueModels();
  await queue('GET /v8/management/credentials', {
    headers: [['x-cpa-version', 'v6.1.0']],
    json: { files: [{ id: 'a1', provider: 'codex', email: 'me@example.com', quota: { signals: {
      'x-codex-primary-window-minutes': '300', 'x-codex-primary-used-percent': '25' } } }] },
  });
  await queue('GET /v8/management/server/latest-version', { json: { 'latest-version': 'v6.2.0' } });
  const set = await client.ask({ type: 'set_proxy', url: `${proxyBase}/`, key: 'k-test', management_key: 'mgmt-secret' });
  assert.equal(set.type, 'proxy');
  assert.deepEqual([set.proxy.url, set.proxy.key, set.proxy.management_key, set.proxy.models], [proxyBase, true, true, 2]);
  assert.deepEqual(set.proxy.accounts.map((a) => [a.name, a.limits.map((l) => [l.name, l.used])]), [['me@example.com', [['5h', 0.25]]]]);
  assert.deepEqual(set.proxy.update, { running: '6.1.0', latest: '6.2.0' });
  assert.ok(!JSON.stringify(set).includes('secret'));
  const stored = JSON.parse(fs.readFileSync(path.join(dataDir, 'proxy.json'), 'utf8'));
  assert.deepEqual(stored, { url: proxyBase, api_key: 'k-test', management_key: 'mgmt-secret' });
  assert.equal(fs.statSync(path.join(dataDir, 'proxy.json')).mode & 0o777, 0o600);
  const management = (await control('requests')).filter((r) => r.url.startsWith('/v8/management/'));
  assert.ok(management.every((r) => r.headers.some(([n, v]) => n === 'authorization' && v === 'Bearer mgmt-secret')));

  const now = Date.now();
  const state = await client.ask({ type: 'list_proxy', since: now - 3600000, until: now + 3600000, bucket_ms: 3600000 });
  assert.deepEqual(state.proxy.samples.map((x) => [x.account, x.limit, x.used]), [['a1', '5h', 0.25]]);
  assert.equal(state.proxy.accounts.length, 1);
  client.ws.close();
});
