// The orchestration tool through a model turn: two built services on
// loopback, the first naming the second in hosts.toml; the stand-in model
// proxy asks the first host's agent, which the prompt gave the tool, to call
// "velmoran" with `list`, and the tool's answer, which the model gets back,
// shows both hosts' threads.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { freePort } from './service_run.mjs';

const WebSocket = createRequire(import.meta.url)('ws');

const service = path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_service');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_orchestration_'));
const MODEL = 'claude-test-1';

let proxy;
let proxyBase;
const children = [];


async function control(route, body) {
  const res = await fetch(`${proxyBase}/_control/${route}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return res.json();
}
const queue = (route, reply) => control('queue', { route, reply });

function streamed(block, stop) {
  const [start, delta] = block;
  const data = (d) => ({ event: d.type, data: d });
  return {
    events: [
      data({ type: 'message_start', message: { id: 'msg', type: 'message', role: 'assistant', model: MODEL, content: [], stop_reason: null, usage: { input_tokens: 10, output_tokens: 1 } } }),
      data({ type: 'content_block_start', index: 0, content_block: start }),
      data({ type: 'content_block_delta', index: 0, delta }),
      data({ type: 'content_block_stop', index: 0 }),
      data({ type: 'message_delta', delta: { stop_reason: stop }, usage: { output_tokens: 5 } }),
      data({ type: 'message_stop' }),
    ],
  };
}

// A service with folders of its own under `name`, ready once it listens.
async function startService(name, hostsToml) {
  const dir = path.join(root, name);
  const dataDir = path.join(dir, 'data');
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(dir, 'config'));
  if (hostsToml) fs.writeFileSync(path.join(dir, 'config', 'hosts.toml'), hostsToml);
  fs.writeFileSync(path.join(dataDir, 'proxy.json'), JSON.stringify({ url: `${proxyBase}/v1/`, api_key: 'k' }), { mode: 0o600 });
  fs.writeFileSync(path.join(dataDir, 'prices.json'), JSON.stringify({ fetched_at: Date.now(), providers: {} }));
  fs.mkdirSync(path.join(dir, 'project'));
  const port = await freePort();
  const env = { ...process.env, HOME: dir, VELMORAN_BIND: '127.0.0.1', VELMORAN_PORT: String(port) };
  const child = spawn(service, ['--data-dir', dataDir, '--config-dir', path.join(dir, 'config')],
    { env, stdio: ['pipe', 'ignore', 'pipe'] });
  children.push(child);
  let stderr = '';
  await new Promise((resolve, reject) => {
    child.stderr.on('data', (c) => {
      stderr += c;
      if (stderr.includes(`listening on ws://127.0.0.1:${port}/ws`)) resolve();
    });
    child.on('exit', () => reject(new Error(`${name} ended: ${stderr}`)));
  });
  return { port, project: path.join(dir, 'project'), log: () => stderr };
}

function connect(port) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
    const waiting = new Map();
    const pushes = [];
    let onPush = null;
    ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (waiting.has(m.reply_to)) {
        waiting.get(m.reply_to)(m);
        waiting.delete(m.reply_to);
      } else {
        pushes.push(m);
        onPush?.();
      }
    });
    let id = 0;
    const ask = (request) => {
      id += 1;
      const mine = id;
      ws.send(JSON.stringify({ ...request, id: mine }));
      return new Promise((done) => waiting.set(mine, done)).then((reply) => {
        assert.notEqual(reply.type, 'error', `${request.type}: ${reply.message}`);
        return reply;
      });
    };
    const until = (pick) => new Promise((done) => {
      const check = () => {
        const at = pushes.findIndex(pick);
        if (at >= 0) {
          onPush = null;
          done(pushes.splice(at, 1)[0]);
        }
      };
      onPush = check;
      check();
    });
    ws.on('open', () => resolve({ ws, ask, until }));
    ws.on('error', reject);
  });
}

// A turn of a new thread on `service` in which the model calls the tool
// once with `input`, then ends with `reply`; the thread, once its run ended.
async function toolTurn(service, name, input, reply) {
  await queue('GET /v1/models?client_version=velmoran', { json: { models: [{ id: MODEL, context_window: 200000, max_tokens: 8192 }] } });
  await queue('GET /v1/models', { json: { data: [{ id: MODEL, owned_by: 'anthropic' }] } });
  await queue('POST /v1/messages', streamed([
    { type: 'tool_use', id: 'toolu_1', name: 'velmoran', input: {} },
    { type: 'input_json_delta', partial_json: JSON.stringify(input) },
  ], 'tool_use'));
  await queue('POST /v1/messages', streamed([{ type: 'text', text: '' }, { type: 'text_delta', text: reply }], 'end_turn'));

  const on = await connect(service.port);
  const project = await on.ask({ type: 'add_project', path: service.project });
  const created = await on.ask({ type: 'create_thread', project_id: project.project.id, name });
  await on.ask({ type: 'prompt', thread_id: created.thread.id, text: 'go on', mode: 'prompt', model: MODEL,
    tools: ['velmoran'] });
  await on.until((m) => m.type === 'event' && m.thread_id === created.thread.id && m.event.type === 'run_end');
  on.ws.close();
  return created.thread;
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
});

after(() => {
  for (const child of children) child.kill('SIGKILL');
  proxy?.stdin.end();
  fs.rmSync(root, { recursive: true, force: true });
});

test('a model turn lists the threads of both hosts through the tool', async () => {
  const b = await startService('b');
  const a = await startService('a', `[hosts]\nB = "ws://127.0.0.1:${b.port}/ws"\n`);

  const onB = await connect(b.port);
  const projectB = await onB.ask({ type: 'add_project', path: b.project });
  const remote = await onB.ask({ type: 'create_thread', project_id: projectB.project.id, name: 'Remote work' });
  onB.ws.close();

  const here = await toolTurn(a, 'Here', { action: 'list' }, 'Two threads.');

  const bodies = (await control('requests')).filter((r) => r.url === '/v1/messages').map((r) => JSON.parse(r.body));
  assert.equal(bodies.length, 2);
  const offered = bodies[0].tools.find((t) => t.name === 'velmoran');
  assert.ok(offered, 'the tool is offered to the model');
  assert.deepEqual(offered.input_schema.required, ['action']);
  const result = bodies[1].messages.at(-1).content.find((b) => b.type === 'tool_result');
  const text = typeof result.content === 'string' ? result.content : result.content.map((c) => c.text).join('');
  assert.equal(result.is_error ?? false, false, text);
  const lines = text.split('\n');
  assert.equal(lines.length, 2, text);
  assert.ok(lines.some((l) => l.startsWith(`- [Here](velmoran://thread/${here.id}) [working `) && l.includes(' host=local ')), text);
  assert.ok(lines.some((l) => l.startsWith(`- [Remote work](velmoran://thread/${remote.thread.id}) [done] host=B project=${b.project} `)), text);
});

test('a request the tool makes of its own host that fails is logged as a failed request', async () => {
  const c = await startService('c');
  const missing = path.join(root, 'c', 'no-such-folder');
  await toolTurn(c, 'Adds', { action: 'add_project', project: missing }, 'No folder.');

  // The host list was asked with id 0; the request itself is the call's first.
  const failure = `WARN velmoran_service: request 1 failed: not a directory on this host: ${missing}\n`;
  assert.ok(c.log().includes(failure), c.log());
});
