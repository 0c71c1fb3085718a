// A whole agent run through the built service: a client on /ws adds a
// project, makes a thread and prompts it; the turn loop talks to the
// stand-in model proxy and runs real bash in the project folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';

import { MODEL, bashBlock, connect as connectTo, runOf, startService, streamed, textBlock, textOf, toolBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_turn_'));
const project = path.join(root, 'project');

const OPENING = 'You are a coding agent running in Velmoran, a desktop app for working with coding agents. You work on '
  + "the user's machine, in their project: inspect files, run commands and change code to do what they ask.";

let service;

const connect = () => connectTo(service.port);
const queue = (route, reply) => service.queue(route, reply);
const modelRequests = () => service.modelRequests();

async function newThread(client) {
  const added = await client.ask({ type: 'add_project', path: project });
  const created = await client.ask({ type: 'create_thread', project_id: added.project.id });
  return created.thread.id;
}

function systemText(body) {
  return textOf(body.system);
}

before(async () => {
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'AGENTS.md'), 'Keep it short.');
  service = await startService(root);
});

beforeEach(() => service.reset());

after(() => {
  service?.stop();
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
