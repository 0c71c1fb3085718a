// The built service against clients that send too much or read too little:
// values past their limits are refused before anything stores them, and a
// client that never reads its pushes is closed rather than followed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';

import { MODEL, connect, startService } from './service_run.mjs';

const WebSocket = createRequire(import.meta.url)('ws');

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_service_limits_'));
let service;
let client;
let projectId;

before(async () => {
  service = await startService(root);
  client = await connect(service.port);
  await client.next((m) => m.type === 'hello');
  const folder = path.join(root, 'project');
  fs.mkdirSync(folder);
  projectId = (await client.ask({ type: 'add_project', path: folder })).project.id;
});

after(() => {
  client?.ws.close();
  service?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

test('a name, an id or a text past its limit is refused and nothing of it is kept', async () => {
  const { thread } = await client.ask({ type: 'create_thread', project_id: projectId, name: 'kept' });
  const nameRefused = "a name can't be longer than 1000 characters";
  const cases = [
    // The 60 MiB name that took desktops down: within a frame, past the limit.
    [{ type: 'rename_thread', thread_id: thread.id, name: 'n'.repeat(62_914_560) }, nameRefused],
    [{ type: 'rename_thread', thread_id: thread.id, name: 'é'.repeat(1001) }, nameRefused],
    [{ type: 'create_thread', project_id: projectId, name: 'x'.repeat(1001) }, nameRefused],
    [{ type: 'prompt', thread_id: thread.id, text: 'x'.repeat((1 << 20) + 1), mode: 'prompt', model: MODEL },
      "`text` can't be longer than 1048576 bytes"],
    [{ type: 'get_thread', thread_id: 't'.repeat(4097) }, "`thread_id` can't be longer than 4096 bytes"],
  ];
  for (const [request, message] of cases) {
    const reply = await client.send(request);
    assert.deepEqual({ type: reply.type, message: reply.message }, { type: 'error', message }, request.type);
  }
  const listed = await client.ask({ type: 'list_threads' });
  assert.deepEqual(listed.threads.map((t) => t.name), ['kept']);
  // A name at the limit is a name like any other.
  await client.ask({ type: 'rename_thread', thread_id: thread.id, name: 'é'.repeat(1000) });
  const renamed = await client.ask({ type: 'list_threads' });
  assert.deepEqual(renamed.threads.map((t) => t.name), ['é'.repeat(1000)]);
});

// Pushes small enough that the newest 1,024 of them stay under the bound
// still add up: a client that reads none of them is closed once it has
// missed more than 64 MiB.
test('a client that never reads its pushes is closed with 1008 once it is 64 MiB behind', async () => {
  const threads = [];
  for (let i = 0; i < 40; i += 1) {
    const { thread } = await client.ask({ type: 'create_thread', project_id: projectId, name: `${i} ${'w'.repeat(700)}` });
    threads.push(thread.id);
  }
  const idle = new WebSocket(`ws://127.0.0.1:${service.port}/ws`);
  const closed = new Promise((resolve) => { idle.on('close', (code, reason) => resolve({ code, reason: String(reason) })); });
  await new Promise((resolve) => { idle.once('message', resolve); });
  idle.pause();

  // A second client renames as fast as the service answers, reading and
  // dropping every push; the pushes' size is the thread list's.
  const busy = new WebSocket(`ws://127.0.0.1:${service.port}/ws`);
  let pushBytes = 0;
  let answered = 0;
  let wake = () => {};
  busy.on('message', (data) => {
    const text = String(data);
    if (text.startsWith('{"type":"threads"')) pushBytes = Math.max(pushBytes, text.length);
    if (text.startsWith('{"type":"ok"')) answered += 1;
    wake();
  });
  await new Promise((resolve) => { busy.once('open', resolve); });
  const cutOff = service.waitForLog('client fell too far behind reading the pushes: closing it');
  let done = false;
  cutOff.then(() => { done = true; wake(); });
  const bound = 64 * 2 ** 20;
  let sent = 0;
  while (!done) {
    // Far past the bound without a close is the fault itself.
    assert.ok(pushBytes === 0 || sent * pushBytes < 4 * bound, `still open after ${sent} pushes of ${pushBytes} bytes`);
    if (sent - answered < 16) {
      sent += 1;
      busy.send(JSON.stringify({ type: 'rename_thread', id: sent, thread_id: threads[sent % threads.length], name: `${sent} ${'r'.repeat(700)}` }));
      continue;
    }
    await new Promise((resolve) => { wake = resolve; });
  }
  assert.ok(pushBytes * 1024 < bound, `pushes of ${pushBytes} bytes would pass the bound while kept`);
  idle.resume();
  assert.deepEqual(await closed, { code: 1008, reason: 'fell too far behind reading the pushes' });
  busy.close();
});
