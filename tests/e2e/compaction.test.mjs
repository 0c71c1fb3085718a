// Long contexts through the built service: a thread whose context nears
// the model's window is summarised before the next request, and a prompt
// the proxy calls too long is compacted once and sent again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';

import { MODEL, connect as connectTo, runOf, startService, streamed, textBlock, textOf } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_compaction_'));
const project = path.join(root, 'project');
const SUMMARISER = 'You are a context summarization assistant. Your task is to read a conversation between a user and an AI '
  + 'assistant, then produce a structured summary following the exact format specified.\n\nDo NOT continue the '
  + 'conversation. Do NOT respond to any questions in the conversation. ONLY output the structured summary.';
const COMPACTED = 'The conversation history before this point was compacted into the following summary:\n\n<summary>\n';

let service;

before(async () => {
  fs.mkdirSync(project);
  // A window of 300 tokens less a reserve of 100: a context past 200 tokens is summarised.
  service = await startService(root, {
    before: ({ configDir }) => fs.writeFileSync(path.join(configDir, 'agent.toml'),
      '[compaction]\nreserve = 100\nkeep_recent = 50\n'),
  });
});

beforeEach(async () => {
  await service.control('reset', {});
  await service.queue('GET /v1/models?client_version=velmoran',
    { json: { models: [{ id: MODEL, context_window: 300, max_tokens: 8192 }] } });
  await service.queue('GET /v1/models', { json: { data: [{ id: MODEL, owned_by: 'anthropic' }] } });
});

after(() => {
  service?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

async function newThread(client) {
  const added = await client.ask({ type: 'add_project', path: project });
  const created = await client.ask({ type: 'create_thread', project_id: added.project.id });
  return created.thread.id;
}

async function prompt(client, threadId, text) {
  await client.ask({ type: 'prompt', thread_id: threadId, text, mode: 'prompt', model: MODEL });
  return runOf(client, threadId);
}

const answer = (text) => service.queue('POST /v1/messages', streamed([textBlock(text)], 'end_turn'));
// The first and the last text the request's messages carry.
const texts = (body) => body.messages.flatMap((m) => (typeof m.content === 'string' ? [{ type: 'text', text: m.content }] : m.content))
  .filter((b) => b.type === 'text').map((b) => b.text);
const userText = (body) => texts(body)[0];

test('a context past the threshold is summarised before the request', async () => {
  const client = await connect();
  const threadId = await newThread(client);
  await answer('first answer');
  await answer('## Goal\nsummarised');
  await answer('second answer');
  await prompt(client, threadId, 'a'.repeat(1000));
  const { seen, entries } = await prompt(client, threadId, 'b'.repeat(600));
  client.ws.close();

  assert.deepEqual(seen.slice(0, 5), ['entry user', 'run_start', 'compaction_start', 'entry compaction', 'compaction_end']);
  const compaction = entries.find((e) => e.body.type === 'compaction').body;
  assert.equal(compaction.summary, '## Goal\nsummarised');
  assert.equal(compaction.model, MODEL);
  assert.ok(compaction.tokens_before > 200, String(compaction.tokens_before));
  const [, summary, main] = await service.modelRequests();
  assert.equal(textOf(summary.system), SUMMARISER);
  assert.equal(summary.tools, undefined);
  assert.ok(userText(summary).startsWith(`<conversation>\n[User]: ${'a'.repeat(1000)}\n\n[Assistant]: first answer\n</conversation>`),
    userText(summary).slice(0, 100));
  assert.equal(userText(main), `${COMPACTED}## Goal\nsummarised\n</summary>`);
  assert.equal(texts(main).at(-1), 'b'.repeat(600));
});

test('a prompt too long for the model is compacted once and sent again', async () => {
  const client = await connect();
  const threadId = await newThread(client);
  const tooLong = {
    status: 400,
    json: { type: 'error', error: { type: 'invalid_request_error', message: 'prompt is too long: 250000 tokens > 200000 maximum' } },
  };
  await answer('first answer');
  await service.queue('POST /v1/messages', tooLong);
  await answer('short summary');
  await answer('after the retry');
  await prompt(client, threadId, 'x');
  const { entries } = await prompt(client, threadId, 'y'.repeat(240));
  client.ws.close();

  assert.deepEqual(entries.map((e) => e.body.type), ['user', 'compaction', 'assistant']);
  assert.equal(textOf(entries.at(-1).body.content), 'after the retry');
  const bodies = await service.modelRequests();
  assert.equal(bodies.length, 4);
  assert.equal(bodies.filter((b) => textOf(b.system) === SUMMARISER).length, 1);
  assert.deepEqual(texts(bodies[3]).slice(1), ['y'.repeat(240)]);
  assert.equal(userText(bodies[3]), `${COMPACTED}short summary\n</summary>`);
});

function connect() {
  return connectTo(service.port);
}
