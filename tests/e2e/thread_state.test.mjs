// How a host keeps and shows its threads, through the built service on /ws:
// renaming, snoozing, pinning, seen marks, focus and search, as two desktops
// meet them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { MODEL, connect as connectTo, runOf, startService, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_thread_state_'));
const project = path.join(root, 'project');
let service;
let projectId;

const connect = () => connectTo(service.port);

before(async () => {
  fs.mkdirSync(project);
  service = await startService(root);
  const client = await connect();
  projectId = (await client.ask({ type: 'add_project', path: project })).project.id;
  client.ws.close();
});

after(() => {
  service?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

// The next pushed thread list in which `found` accepts the row of `threadId`;
// the lists before it are passed over.
async function listed(client, threadId, found = () => true) {
  for (;;) {
    const m = await client.next((x) => x.type === 'threads' && x.reply_to === null);
    const row = m.threads.find((t) => t.id === threadId);
    if (row && found(row)) return row;
  }
}

// A new thread whose log holds the prompt and the model's reply.
async function threadSaying(client, prompt, reply) {
  const threadId = (await client.ask({ type: 'create_thread', project_id: projectId })).thread.id;
  await service.reset();
  await service.queue('POST /v1/messages', streamed([textBlock(reply)], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: threadId, text: prompt, mode: 'prompt', model: MODEL });
  await runOf(client, threadId);
  return threadId;
}

test('each change reaches every desktop, and a thread the host lacks is refused', async () => {
  const [desk, other] = [await connect(), await connect()];
  const threadId = (await desk.ask({ type: 'create_thread', project_id: projectId })).thread.id;

  await desk.ask({ type: 'rename_thread', thread_id: threadId, name: '  Fix the build \n' });
  for (const c of [desk, other]) assert.equal((await listed(c, threadId, (t) => t.name)).name, 'Fix the build');
  const blank = await desk.send({ type: 'rename_thread', thread_id: threadId, name: ' \t ' });
  assert.deepEqual([blank.type, blank.message], ['error', "a thread's name can't be empty"]);

  await desk.ask({ type: 'pin_message', thread_id: threadId, entry_id: 'not-in-the-log', pinned: true });
  assert.deepEqual((await listed(other, threadId, (t) => t.pinned_entries.length)).pinned_entries, ['not-in-the-log']);
  await desk.ask({ type: 'pin_message', thread_id: threadId, entry_id: 'not-in-the-log', pinned: true });
  await desk.ask({ type: 'archive_thread', thread_id: threadId, archived: false });
  await desk.ask({ type: 'snooze_thread', thread_id: threadId, snoozed: true });
  assert.equal((await listed(other, threadId, (t) => t.snoozed)).snoozed, true);

  // Focus goes to the desktop that asked as well.
  await desk.ask({ type: 'focus_thread', thread_id: threadId });
  for (const c of [desk, other]) {
    assert.deepEqual(await c.next((m) => m.type === 'focus'), { type: 'focus', thread_id: threadId });
  }

  const absent = [
    { type: 'archive_thread', thread_id: 'nope', archived: true },
    { type: 'rename_thread', thread_id: 'nope', name: 'x' },
    { type: 'snooze_thread', thread_id: 'nope', snoozed: true },
    { type: 'pin_thread', thread_id: 'nope', pinned: true },
    { type: 'pin_message', thread_id: 'nope', entry_id: 'e', pinned: true },
    { type: 'focus_thread', thread_id: 'nope' },
  ];
  for (const request of absent) {
    const reply = await desk.send(request);
    assert.deepEqual([reply.type, reply.message], ['error', 'no such thread'], request.type);
  }
  assert.equal((await desk.send({ type: 'mark_seen', thread_id: 'nope', updated_at: -5 })).type, 'ok');
  for (const { ws } of [desk, other]) ws.close();
});

test('a seen mark only moves forward, and activity wakes a snoozed thread', async () => {
  const desk = await connect();
  const threadId = await threadSaying(desk, 'wake me', 'awake');
  const row = await listed(desk, threadId, (t) => t.running_since === null && t.entry_count === 2);
  await desk.ask({ type: 'snooze_thread', thread_id: threadId, snoozed: true });
  assert.equal((await listed(desk, threadId, (t) => t.snoozed)).snoozed, true);

  await desk.ask({ type: 'mark_seen', thread_id: threadId, updated_at: row.updated_at });
  assert.equal((await listed(desk, threadId, (t) => t.seen_at !== null)).seen_at, row.updated_at);
  // A late mark is answered and moves nothing back.
  await desk.ask({ type: 'mark_seen', thread_id: threadId, updated_at: row.updated_at - 1 });
  await desk.ask({ type: 'pin_thread', thread_id: threadId, pinned: true });
  for (let next = await listed(desk, threadId); ; next = await listed(desk, threadId)) {
    assert.equal(next.seen_at, row.updated_at);
    if (next.pinned) break;
  }

  await service.reset();
  await service.queue('POST /v1/messages', streamed([textBlock('again')], 'end_turn'));
  await desk.ask({ type: 'prompt', thread_id: threadId, text: 'once more', mode: 'prompt', model: MODEL });
  await runOf(desk, threadId);
  const woken = (await desk.ask({ type: 'list_threads' })).threads.find((t) => t.id === threadId);
  assert.equal(woken.snoozed, false);
  desk.ws.close();
});

test('search gives one hit per thread, best first, within the clamped limit', async () => {
  const desk = await connect();
  const both = await threadSaying(desk, 'zebrafish in the tank', 'the zebrafish is fed');
  const once = await threadSaying(desk, 'a zebrafishery nearby', 'noted');
  const hits = async (request) => (await desk.ask({ type: 'search_threads', ...request })).hits;

  const all = await hits({ query: 'zebra' });
  assert.deepEqual(all.map((h) => h.thread_id).sort(), [both, once].sort());
  assert.ok(all.every((h) => h.snippet.toLowerCase().includes('zebra')), JSON.stringify(all));
  assert.equal((await hits({ query: 'zebra', limit: 0 })).length, 1);
  assert.equal((await hits({ query: 'zebra', limit: 1000 })).length, 2);
  assert.deepEqual((await hits({ query: 'zebrafish tank' })).map((h) => h.thread_id), [both]);
  assert.deepEqual(await hits({ query: '  ' }), []);

  const refused = await desk.send({ type: 'search_threads', query: 'zebra', limit: -5 });
  assert.equal(refused.type, 'error');
  assert.match(refused.message, /^bad request: /);
  desk.ws.close();
});
