// What the Node end-to-end tests share: a free port, the stand-in model
// proxy's streamed replies, and a client on the service's /ws endpoint.
import assert from 'node:assert/strict';
import net from 'node:net';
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
