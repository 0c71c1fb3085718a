// A whole agent run through the built service: a client on /ws adds a
// project, makes a thread and prompts it; the turn loop talks to the
// stand-in model proxy and runs real bash in the project folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { CODEX_MODEL, MODEL, bashBlock, connect as connectTo, freePort, runOf, startService, streamed, textBlock, textOf, toolBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_turn_'));
const project = path.join(root, 'project');

const OPENING = 'You are a coding agent running in Velmoran, a desktop app for working with coding agents. You work on '
  + "the user's machine, in their project: inspect files, run commands and change code to do what they ask.";

let service;

const connect = () => connectTo(service.port);
const queue = (route, reply) => service.queue(route, reply);
const modelRequests = () => service.modelRequests();
const control = (route, body) => service.control(route, body);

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

test('a picture too large to decode reaches the model as the omitted-image text, not as an image', async () => {
  // A PNG head whose IHDR claims 20000 x 20000 pixels, and nothing behind it.
  const ihdr = Buffer.alloc(25);
  ihdr.writeUInt32BE(13, 0);
  ihdr.write('IHDR', 4, 'latin1');
  ihdr.writeUInt32BE(20000, 8);
  ihdr.writeUInt32BE(20000, 12);
  ihdr.writeUInt8(8, 16);
  ihdr.writeUInt8(6, 17);
  const picture = path.join(project, 'huge.png');
  fs.writeFileSync(picture, Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), ihdr]));
  await queue('POST /v1/messages', streamed([toolBlock('read', { path: 'huge.png' })], 'tool_use'));
  await queue('POST /v1/messages', streamed([textBlock('seen')], 'end_turn'));
  const client = await connect();
  const threadId = await newThread(client);
  await client.ask({ type: 'prompt', thread_id: threadId, text: 'look at it', mode: 'prompt', model: MODEL });
  await runOf(client, threadId);
  client.ws.close();
  fs.rmSync(picture);

  const bodies = await modelRequests();
  assert.equal(bodies.length, 2);
  const toolResult = bodies[1].messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.equal(textOf(toolResult.content),
    'Read image file [image/png]\n[Image omitted: could not be converted to a supported inline image format.]');
  assert.ok(!JSON.stringify(toolResult.content).includes('"image"'), JSON.stringify(toolResult.content));
});

test('a portable anymap the user sends is kept as it came, under its own type\'s extension', async () => {
  // A 2 x 1 binary PPM: the model gets it converted, the folder as sent.
  const picture = Buffer.concat([Buffer.from('P6\n2 1\n255\n', 'latin1'), Buffer.from([255, 0, 0, 0, 0, 255])]);
  await queue('POST /v1/messages', streamed([textBlock('two dots')], 'end_turn'));
  const client = await connect();
  const threadId = await newThread(client);
  await client.ask({
    type: 'prompt', thread_id: threadId, text: 'what is [image-1]?', mode: 'prompt', model: MODEL,
    images: [{ mime_type: 'image/x-portable-anymap', data: picture.toString('base64'), n: 1 }],
  });
  const { entries } = await runOf(client, threadId);
  client.ws.close();

  const folder = path.join(service.dataDir, 'attachments');
  const saved = fs.readdirSync(folder).filter((name) => name.endsWith('.x-portable-anymap'));
  assert.equal(saved.length, 1, fs.readdirSync(folder).join(', '));
  const file = path.join(folder, saved[0]);
  assert.deepEqual(fs.readFileSync(file), picture);
  const user = entries.find((e) => e.body.type === 'user');
  assert.ok(textOf(user.body.content).startsWith(`what is [image-1]?\n\n[image-1]: ${file}`), JSON.stringify(user.body));
  const [body] = await modelRequests();
  assert.ok(JSON.stringify(body.messages.at(-1).content).includes('"type":"image"'), JSON.stringify(body.messages.at(-1)));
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

test('waiting messages are cancelled by text, taken back with their images and turned into steering', async () => {
  const go = path.join(project, 'go');
  await queue('POST /v1/messages', streamed([bashBlock('while [ ! -e go ]; do sleep 0.01; done; echo ok')], 'tool_use'));
  await queue('POST /v1/messages', streamed([textBlock('done')], 'end_turn'));
  const client = await connect();
  const threadId = await newThread(client);
  const images = [{ mime_type: 'image/png', data: 'iVBORw0KGgo=', n: 1 }];
  const queueWhere = async (pick) => {
    for (;;) {
      const m = await client.next((x) => x.thread_id === threadId && x.type === 'event' && x.event.type === 'queue');
      if (pick(m.event)) return m.event;
    }
  };
  await client.ask({ type: 'prompt', thread_id: threadId, text: 'work', mode: 'prompt', model: MODEL });
  await runOf(client, threadId, async (kind) => {
    if (kind !== 'tool_start') return;
    for (const text of ['same', 'same']) await client.ask({ type: 'prompt', thread_id: threadId, text, mode: 'follow_up' });
    await client.ask({ type: 'prompt', thread_id: threadId, text: 'see [image-1]', mode: 'follow_up', images });
    const { ids } = await queueWhere((q) => q.follow_up.length === 3);

    assert.equal((await client.ask({ type: 'cancel_queued', thread_id: threadId, text: 'same', queued_id: null })).type, 'ok');
    const left = await queueWhere(() => true);
    assert.deepEqual([left.follow_up, left.ids], [['same', 'see [image-1]'], ids.slice(1)]);

    const taken = await client.ask({ type: 'take_queued', thread_id: threadId, queued_id: ids[2] });
    assert.deepEqual(taken, { type: 'unqueued', reply_to: taken.reply_to, thread_id: threadId, text: 'see [image-1]', images });
    const again = await client.send({ type: 'take_queued', thread_id: threadId, queued_id: ids[2] });
    assert.deepEqual([again.type, again.message], ['error', 'the message is no longer in the queue']);

    // The second finds the message already steering.
    for (let i = 0; i < 2; i += 1) {
      assert.equal((await client.ask({ type: 'steer_queued', thread_id: threadId, queued_id: ids[1] })).type, 'ok');
    }
    await queueWhere((q) => q.steering.length === 1 && q.follow_up.length === 0);
    fs.writeFileSync(go, '');
  });
  client.ws.close();
  fs.rmSync(go);

  const bodies = await modelRequests();
  assert.equal(bodies.length, 2, 'nothing was left to follow up');
  const sent = JSON.stringify(bodies[1].messages);
  assert.equal(sent.split('same').length - 1, 1);
  assert.doesNotMatch(sent, /image-1/);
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

// Events that read as JSON but hold a field of another type than their
// kind has: each ends its turn with an error that names the event and the
// field, and no reply passes for a finished one.
test('a model event of the wrong shape ends the turn with an error that names it', async () => {
  const anthropic = (edit) => {
    const reply = streamed([textBlock('hi')], 'end_turn');
    const [, start, delta, , end] = reply.events;
    edit({ start: start.data, delta: delta.data, end: end.data });
    return ['POST /v1/messages', MODEL, reply];
  };
  const codex = (delta, usage) => ['POST /backend-api/codex/responses', CODEX_MODEL, {
    events: [
      { data: { type: 'response.output_item.added', output_index: 0, item: { type: 'message' } } },
      { data: { type: 'response.output_text.delta', output_index: 0, delta } },
      { data: { type: 'response.output_item.done', output_index: 0, item: { type: 'message', content: [{ type: 'output_text', text: 'hi' }] } } },
      { data: { type: 'response.completed', response: { status: 'completed', usage } } },
    ],
  }];
  const cases = [
    [anthropic(({ delta }) => { delta.delta.text = 5; }), 'content_block_delta: "text" is not a string'],
    [anthropic(({ delta }) => { delta.index = '0'; }), 'content_block_delta: "index" is not a whole number from 0 up'],
    [anthropic(({ end }) => { end.usage.output_tokens = -1e308; }),
      'message_delta: "output_tokens" is not a whole number from 0 up'],
    [anthropic(({ start }) => { start.content_block = 'text'; }), 'content_block_start: "content_block" is not an object'],
    [anthropic(({ end }) => { end.delta.stop_reason = ['end_turn']; }), 'message_delta: "stop_reason" is not a string'],
    [codex(5, { input_tokens: 1, output_tokens: 1 }), 'response.output_text.delta: "delta" is not a string'],
    [codex('hi', { input_tokens: 1, output_tokens: -1e308 }),
      'response.completed: "output_tokens" is not a whole number from 0 up'],
  ];
  const client = await connect();
  for (const [[route, model, reply], wrong] of cases) {
    await queue(route, reply);
    const threadId = await newThread(client);
    await client.ask({ type: 'prompt', thread_id: threadId, text: 'hi', mode: 'prompt', model });
    const { entries } = await runOf(client, threadId);
    const replies = entries.filter((e) => e.body.type === 'assistant').map((e) => [e.body.stop, e.body.error]);
    assert.deepEqual(replies, [['error', `The proxy sent an event of the wrong shape (${wrong})`]], wrong);
  }
  client.ws.close();
});

// A call without its id or name, with an id an earlier call of the reply
// has, or whose input never ended, on either wire: the turn ends with the
// wrong-shape error; nothing runs, no malformed call is stored, and nothing
// goes back to the model.
test('a tool call the model sent malformed ends the turn with an error that names the event', async () => {
  const anthropic = (blocks, edit) => {
    const reply = streamed(blocks, 'tool_use');
    edit(reply.events);
    return ['POST /v1/messages', MODEL, reply];
  };
  const call = { type: 'function_call', call_id: 'call_1', name: 'bash', arguments: '{"command":"echo ran"}' };
  const codex = (edit) => {
    const events = [
      { data: { type: 'response.output_item.added', output_index: 0, item: { ...call, arguments: '' } } },
      { data: { type: 'response.function_call_arguments.delta', output_index: 0, delta: call.arguments } },
      { data: { type: 'response.output_item.done', output_index: 0, item: { ...call } } },
      { data: { type: 'response.completed', response: { status: 'completed', usage: { input_tokens: 1, output_tokens: 1 } } } },
    ];
    edit(events);
    return ['POST /backend-api/codex/responses', CODEX_MODEL, { events }];
  };
  const ran = () => bashBlock('echo ran');
  const cases = [
    [anthropic([ran()], (e) => { delete e[1].data.content_block.id; }), 'content_block_start: "id" is missing'],
    [anthropic([ran()], (e) => { e[1].data.content_block.name = ''; }), 'content_block_start: "name" is empty'],
    [anthropic([textBlock('first'), ran(), ran()], () => {}), 'content_block_start: "id" repeats an earlier call\'s'],
    [anthropic([ran()], (e) => { e.splice(3, 1); }), 'message_stop: the tool_use block at index 0 never stopped'],
    [codex((e) => { delete e[0].data.item.call_id; }), 'response.output_item.added: "call_id" is missing'],
    [codex((e) => { e.shift(); delete e[1].data.item.call_id; }), 'response.output_item.done: "call_id" is missing'],
    [codex((e) => { e.splice(2, 1); }), 'response.completed: the function_call item at output_index 0 is not done'],
  ];
  const client = await connect();
  const asked = async (route) => (await control('requests')).filter((r) => r.url === route.split(' ')[1]).length;
  for (const [[route, model, reply], wrong] of cases) {
    const before = await asked(route);
    await queue(route, reply);
    const threadId = await newThread(client);
    await client.ask({ type: 'prompt', thread_id: threadId, text: 'go', mode: 'prompt', model });
    const { seen, entries } = await runOf(client, threadId);
    const replies = entries.filter((e) => e.body.type === 'assistant');
    assert.deepEqual(replies.map((e) => [e.body.stop, e.body.error]),
      [['error', `The proxy sent an event of the wrong shape (${wrong})`]], wrong);
    assert.ok(!seen.includes('tool_start'), `${wrong}: ${seen}`);
    const stored = (await client.ask({ type: 'get_thread', thread_id: threadId })).entries;
    assert.ok(stored.every((e) => e.body.type !== 'tool_result'), wrong);
    const calls = stored.flatMap((e) => (e.body.type === 'assistant' ? e.body.content : []))
      .filter((b) => b.type === 'tool_call');
    assert.ok(calls.every((c) => c.id && c.name && typeof c.input === 'object'), `${wrong}: ${JSON.stringify(calls)}`);
    assert.equal(new Set(calls.map((c) => c.id)).size, calls.length, wrong);
    assert.equal(await asked(route), before + 1, `${wrong}: the model was asked again`);
  }
  client.ws.close();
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
  await service.queueModels();
  await queue('GET /v8/management/credentials', {
    headers: [['x-cpa-version', 'v6.1.0']],
    json: { files: [{ id: 'a1', provider: 'codex', email: 'me@example.com', quota: { signals: {
      'x-codex-primary-window-minutes': '300', 'x-codex-primary-used-percent': '25' } } }] },
  });
  await queue('GET /v8/management/server/latest-version', { json: { 'latest-version': 'v6.2.0' } });
  const set = await client.ask({ type: 'set_proxy', url: `${service.proxyBase}/`, key: 'k-test', management_key: 'mgmt-secret' });
  assert.equal(set.type, 'proxy');
  assert.deepEqual([set.proxy.url, set.proxy.key, set.proxy.management_key, set.proxy.models], [service.proxyBase, true, true, 2]);
  assert.deepEqual(set.proxy.accounts.map((a) => [a.name, a.limits.map((l) => [l.name, l.used])]), [['me@example.com', [['5h', 0.25]]]]);
  assert.deepEqual(set.proxy.update, { running: '6.1.0', latest: '6.2.0' });
  assert.ok(!JSON.stringify(set).includes('secret'));
  const stored = JSON.parse(fs.readFileSync(path.join(service.dataDir, 'proxy.json'), 'utf8'));
  assert.deepEqual(stored, { url: service.proxyBase, api_key: 'k-test', management_key: 'mgmt-secret' });
  assert.equal(fs.statSync(path.join(service.dataDir, 'proxy.json')).mode & 0o777, 0o600);
  const management = (await control('requests')).filter((r) => r.url.startsWith('/v8/management/'));
  assert.ok(management.every((r) => r.headers.some(([n, v]) => n === 'authorization' && v === 'Bearer mgmt-secret')));

  const now = Date.now();
  const state = await client.ask({ type: 'list_proxy', since: now - 3600000, until: now + 3600000, bucket_ms: 3600000 });
  assert.deepEqual(state.proxy.samples.map((x) => [x.account, x.limit, x.used]), [['a1', '5h', 0.25]]);
  assert.equal(state.proxy.accounts.length, 1);
  client.ws.close();
});

test('each catalogue look-up whose price fetch fails warns with the catalogue address', async () => {
  const own = fs.mkdtempSync(path.join(root, 'prices_'));
  // Nothing listens there; no price table is kept, so every look-up fetches one.
  const url = `https://127.0.0.1:${await freePort()}/api.json`;
  const priced = await startService(own, {
    before: ({ dataDir }) => fs.rmSync(path.join(dataDir, 'prices.json')),
    env: { VELMORAN_PRICES_URL: url },
  });
  const warned = () => priced.stderr.split('\n').filter((l) => l.includes(`WARN velmoran_agent::proxy::pricing: fetch prices from ${url}: `));
  try {
    const client = await connectTo(priced.port);
    // The stand-in has no model list queued: the catalogue is never kept, and the next look-up tries again.
    for (const times of [1, 2]) {
      const reply = await client.send({ type: 'list_models' });
      assert.equal(reply.type, 'error', JSON.stringify(reply) + priced.stderr);
      for (const deadline = Date.now() + 30000; warned().length < times;) {
        assert.ok(Date.now() < deadline, `warning ${times} never came:\n${priced.stderr}`);
        await sleep(50);
      }
    }
    const [first, second] = warned().map((l) => l.slice(l.indexOf('WARN')));
    assert.equal(second, first);
    client.ws.close();
  } finally {
    priced.stop();
  }
});
