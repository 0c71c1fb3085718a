// Thread titles through the built service: a text named on request, a
// thread renamed from its conversation, and the naming after a first
// message, which a name the user chose stops.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';

import { MODEL, connect as connectTo, runOf, startService, streamed, textBlock, textOf } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_titles_'));
const project = path.join(root, 'project');
const TITLE_MODEL = 'claude-haiku-5-5';
const settings = { model: 'title-model', reasoning: 'low', prompt: 'Name it.' };

let service;

before(async () => {
  fs.mkdirSync(project);
  service = await startService(root);
});

beforeEach(async () => {
  await service.control('reset', {});
  await service.queue('GET /v1/models?client_version=velmoran', {
    json: { models: [{ id: MODEL, context_window: 200000, max_tokens: 8192 },
      { id: TITLE_MODEL, context_window: 200000, max_tokens: 8192 }] },
  });
  await service.queue('GET /v1/models',
    { json: { data: [{ id: MODEL, owned_by: 'anthropic' }, { id: TITLE_MODEL, owned_by: 'anthropic' }] } });
});

after(() => {
  service?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

const connect = () => connectTo(service.port);
const answer = (text) => service.queue('POST /v1/messages', streamed([textBlock(text)], 'end_turn'));

// Taken first: it may come before the run's end or after it.
const titled = (client, threadId) => client.next((m) => m.type === 'event' && m.thread_id === threadId
  && m.event.type === 'titled');

async function projectId(client) {
  return (await client.ask({ type: 'add_project', path: project })).project.id;
}

async function threadRow(client, threadId) {
  const { threads } = await client.ask({ type: 'list_threads' });
  return threads.find((t) => t.id === threadId);
}

// A run and the naming after its prompt ask the stand-in at once; where
// both are answered, they are answered alike.

test('generate_title names a text with the first model the proxy serves', async () => {
  const client = await connect();
  await answer('Title: "Fix the flaky reconnect test".\nMore words.');
  const reply = await client.ask({ type: 'generate_title', title: settings, text: 'fix the test please' });
  assert.equal(reply.type, 'title');
  assert.equal(reply.title, 'Fix the flaky reconnect test');
  assert.equal(reply.model, TITLE_MODEL);
  assert.deepEqual([reply.input, reply.output, reply.cost], [100, 5, 0]);
  assert.ok(Number.isInteger(reply.duration_ms) && reply.duration_ms >= 0);
  const [sent] = await service.modelRequests();
  assert.equal(sent.model, TITLE_MODEL);
  assert.equal(textOf(sent.system), 'Name it.');
  assert.equal(textOf(sent.messages[0].content), '<message>\nfix the test please\n</message>');
  assert.equal(sent.tools, undefined);

  await answer('I would call it: nothing');
  const refused = await client.send({ type: 'generate_title', title: settings, text: 'x' });
  assert.equal(refused.message, 'model replied with no title: I would call it: nothing');
  client.ws.close();
});

test('a first message names the thread once; a retitled thread keeps its name', async () => {
  const client = await connect();
  const project_id = await projectId(client);
  await answer('Reconnect test fix');
  await answer('Reconnect test fix');
  const created = await client.ask({
    type: 'create_thread', project_id,
    prompt: { text: 'fix the reconnect test', model: MODEL, title: settings },
  });
  const threadId = created.thread.id;
  await titled(client, threadId);
  await runOf(client, threadId);
  const renamed = await client.next((m) => m.type === 'threads'
    && m.threads.some((t) => t.id === threadId && t.name === 'Reconnect test fix'));
  assert.ok(renamed);

  await answer('Reconnect backoff made configurable');
  const retitled = await client.ask({ type: 'retitle_thread', thread_id: threadId, model: TITLE_MODEL, reasoning: 'low' });
  assert.equal(retitled.title, 'Reconnect backoff made configurable');
  const bodies = await service.modelRequests();
  const sent = bodies.at(-1);
  // The built-in naming prompt, its 22 lines byte for byte.
  const system = textOf(sent.system);
  assert.equal(Buffer.byteLength(system), 1221);
  assert.equal(crypto.createHash('sha256').update(system).digest('hex'),
    '82270cc0ce674b98ec04fe7ce3466b90cafbec979b4a2bbfec315d9844249d1b');
  assert.equal(textOf(sent.messages[0].content),
    '<message>\n<user>\nfix the reconnect test\n</user>\n<agent>\nReconnect test fix\n</agent>\n\n</message>');
  assert.equal((await threadRow(client, threadId)).name, 'Reconnect backoff made configurable');

  // A later message with naming settings leaves a retitled thread's name.
  await answer('Something else entirely');
  await answer('Something else entirely');
  await client.ask({ type: 'prompt', thread_id: threadId, text: 'and more', mode: 'prompt', model: MODEL, title: settings });
  await titled(client, threadId);
  await runOf(client, threadId);
  assert.equal((await threadRow(client, threadId)).name, 'Reconnect backoff made configurable');
  client.ws.close();
});

test('retitle_thread needs a message, and a failed naming is a warning', async () => {
  const client = await connect();
  const project_id = await projectId(client);
  const { thread } = await client.ask({ type: 'create_thread', project_id });
  const empty = await client.send({ type: 'retitle_thread', thread_id: thread.id, model: TITLE_MODEL, reasoning: 'low' });
  assert.equal(empty.message, 'the thread has no messages to name it from');
  const unknown = await client.send({ type: 'retitle_thread', thread_id: 'nope', model: TITLE_MODEL, reasoning: 'low' });
  assert.equal(unknown.message, 'no such thread');

  const refused = { status: 400, json: { type: 'error', error: { type: 'invalid_request_error', message: 'Bad request.' } } };
  await service.queue('POST /v1/messages', refused);
  await service.queue('POST /v1/messages', refused);
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'hello', mode: 'prompt', model: MODEL, title: settings });
  const warning = await client.next((m) => m.type === 'event' && m.thread_id === thread.id && m.event.type === 'warning');
  assert.match(warning.event.message, /^title generation failed: .*Bad request\./);
  await runOf(client, thread.id);
  assert.equal((await threadRow(client, thread.id)).name, 'hello');
  client.ws.close();
});
