// What the Node end-to-end tests share: a free port, the stand-in model
// proxy and its streamed replies, and a client on the service's /ws endpoint.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';

const WebSocket = createRequire(import.meta.url)('ws');

export const MODEL = 'claude-test-1';

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: p } = s.address();
      s.close(() => resolve(p));
    });
  });
}

// A streamed reply: the message's start, its content blocks, the stop reason.
export function streamed(blocks, stop) {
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

export const textBlock = (text) => [{ type: 'text', text: '' }, { type: 'text_delta', text }];
export const toolBlock = (name, input) => [
  { type: 'tool_use', id: 'toolu_1', name, input: {} },
  { type: 'input_json_delta', partial_json: JSON.stringify(input) },
];
export const bashBlock = (command) => toolBlock('bash', { command });

// A client on the local listener: `next(pick)` resolves with the first
// message, in arrival order, that `pick` accepts; the others stay for later.
export function connect(port) {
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
    const send = (request) => {
      id += 1;
      ws.send(JSON.stringify({ ...request, id }));
      return id;
    };
    const ask = async (request) => {
      const mine = send(request);
      const reply = await next((m) => m.reply_to === mine);
      assert.notEqual(reply.type, 'error', `${request.type}: ${reply.message}`);
      return reply;
    };
    ws.on('open', () => resolve({ ws, next, ask, send }));
    ws.on('error', reject);
  });
}

// Starts the stand-in model proxy and points the data folder at it, with a
// fresh, empty price table, so that nothing is fetched beyond the loopback.
// Resolves with the proxy's process and its control calls: `control(route,
// body)` and `queue(route, reply)`.
export async function startProxy(dataDir) {
  const proxy = spawn(process.execPath, [path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/peers/model_proxy.mjs')],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const base = await new Promise((resolve) => {
    proxy.stdout.on('data', (d) => {
      const m = /LISTEN (\d+)/.exec(String(d));
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    });
  });
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir, 'proxy.json'), JSON.stringify({ url: `${base}/v1/`, api_key: 'k-test' }),
    { mode: 0o600 });
  fs.writeFileSync(path.join(dataDir, 'prices.json'), JSON.stringify({ fetched_at: Date.now(), providers: {} }));
  const control = async (route, body) => {
    const res = await fetch(`${base}/_control/${route}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return res.json();
  };
  const queue = (route, reply) => control('queue', { route, reply });
  return { proxy, control, queue };
}
