// A root service whose programs sit in a folder only root may enter, as a
// checkout in root's home does: its private screen still opens, and the
// driver on it answers, though the screen's user cannot reach the
// installed driver.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { MODEL, connect, missingPrograms, runOf, startService, streamed, textBlock, textOf, toolBlock } from './service_run.mjs';

const missing = missingPrograms(['sway', 'grim']);
const skip = missing.length ? `${missing.join(' and ')} not installed`
  : process.getuid() !== 0 ? 'the screen runs as another user only when the service is root' : false;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_checkout_'));
const project = path.join(root, 'project');
// home/ is root's alone; the build folder inside it is open, as a checkout's is.
const programs = path.join(root, 'home', 'checkout', 'build');
let service;

before(async () => {
  if (skip) return;
  fs.mkdirSync(project);
  fs.mkdirSync(programs, { recursive: true });
  fs.chmodSync(path.join(root, 'home'), 0o700);
  for (const name of ['velmoran_service', 'quv-driver', 'quv-driver-full']) {
    fs.copyFileSync(path.join(process.env.VELMORAN_BIN_DIR, name), path.join(programs, name));
    fs.chmodSync(path.join(programs, name), 0o755);
  }
  service = await startService(root, { programs, unset: ['DISPLAY', 'WAYLAND_DISPLAY'] });
});

after(() => {
  service?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

test('the private screen opens and its driver answers', { skip }, async () => {
  await service.reset();
  await service.queue('POST /v1/messages',
    streamed([toolBlock('computer', { screen: 'private', width: 320, height: 200 })], 'tool_use'));
  await service.queue('POST /v1/messages', streamed([toolBlock('mcp__private_screen__get_desktop_state', {})], 'tool_use'));
  await service.queue('POST /v1/messages', streamed([toolBlock('computer', { screen: 'private', action: 'close' })], 'tool_use'));
  await service.queue('POST /v1/messages', streamed([textBlock('done')], 'end_turn'));
  const client = await connect(service.port);
  const added = await client.ask({ type: 'add_project', path: project });
  const threadId = (await client.ask({ type: 'create_thread', project_id: added.project.id })).thread.id;
  await client.ask({ type: 'prompt', thread_id: threadId, text: 'look', mode: 'prompt', model: MODEL, tools: ['computer'] });
  const { entries } = await runOf(client, threadId);
  client.ws.close();
  const results = entries.filter((e) => e.body.type === 'tool_result').map((e) => e.body);
  assert.equal(results.length, 3, JSON.stringify(results));
  assert.match(textOf(results[0].content), /^Your private screen is open/, JSON.stringify(results[0]));
  assert.equal(results[1].is_error ?? false, false, JSON.stringify(results[1]));
  assert.match(textOf(results[2].content), /^Closed the private screen/);
});
