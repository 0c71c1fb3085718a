// Deleting a thread through the built service over /ws: a workspace that
// cannot be removed is logged and left, and the thread goes all the same.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { connect, makeRepo, startService } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_delete_'));
const repo = path.join(root, 'repo');
let service;
let client;
let projectId;
// What the test made unremovable, undone at the end.
const pinned = [];

// Makes `folder` impossible to remove for the service's user: root removes
// whatever the modes say, so a file in it is made immutable; any other user
// loses the right to change a folder inside it.
function pin(folder) {
  const inner = path.join(folder, 'pinned');
  fs.mkdirSync(inner);
  fs.writeFileSync(path.join(inner, 'kept.txt'), 'kept\n');
  if (process.getuid() === 0) {
    execFileSync('chattr', ['+i', path.join(inner, 'kept.txt')]);
    pinned.push(() => execFileSync('chattr', ['-i', path.join(inner, 'kept.txt')]));
  } else {
    fs.chmodSync(inner, 0o500);
    pinned.push(() => fs.chmodSync(inner, 0o700));
  }
}

function canPin() {
  if (process.getuid() !== 0) return true;
  const probe = path.join(root, 'probe');
  fs.writeFileSync(probe, '');
  try {
    execFileSync('chattr', ['+i', probe], { stdio: 'ignore' });
    execFileSync('chattr', ['-i', probe], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

before(async () => {
  makeRepo(repo);
  service = await startService(root);
  client = await connect(service.port);
  ({ project: { id: projectId } } = await client.ask({ type: 'add_project', path: repo }));
});

after(() => {
  for (const undo of pinned) undo();
  client?.ws.close();
  service?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

const listedIds = async () => (await client.ask({ type: 'list_threads' })).threads.map((t) => t.id);

test('a workspace that cannot be removed is logged and left, and the thread is deleted', { skip: !canPin() && 'chattr +i is refused here' }, async () => {
  const { thread } = await client.ask({ type: 'create_thread', project_id: projectId, workspace: true, name: 'stuck' });
  const { thread: kept } = await client.ask({ type: 'create_thread', project_id: projectId, name: 'kept' });
  const folder = path.join(service.dataDir, 'workspaces', fs.readdirSync(path.join(service.dataDir, 'workspaces'))[0]);
  pin(folder);
  const jobs = path.join(service.dataDir, 'jobs', thread.id);
  fs.mkdirSync(jobs, { recursive: true });
  fs.writeFileSync(path.join(jobs, 'job-1.log'), 'output');

  await client.ask({ type: 'delete_thread', thread_id: thread.id });
  assert.deepEqual(await listedIds(), [kept.id]);
  await service.waitForLog('thread deleted');
  const line = service.stderr.split('\n').find((l) => l.includes('remove workspace: '));
  assert.ok(line, service.stderr);
  assert.match(line, /ERROR/);
  assert.ok(line.includes(thread.id), line);
  assert.ok(fs.existsSync(path.join(folder, 'pinned', 'kept.txt')), 'the folder is left');
  assert.ok(!fs.existsSync(jobs), 'the jobs folder goes');

  // Gone for good: a second delete finds nothing.
  const again = await client.send({ type: 'delete_thread', thread_id: thread.id });
  assert.deepEqual({ type: again.type, message: again.message }, { type: 'error', message: 'no such thread' });
});

test('deleting an unknown thread answers "no such thread" and logs no deletion', async () => {
  const before = service.stderr.split('thread deleted').length;
  const reply = await client.send({ type: 'delete_thread', thread_id: '0190b2a4-0000-7000-8000-000000000000' });
  assert.deepEqual({ type: reply.type, message: reply.message }, { type: 'error', message: 'no such thread' });
  assert.equal(service.stderr.split('thread deleted').length, before);
});
