// The version-control status of a folder, asked of the built service over
// /ws: a git checkout with its branch and refs, the same on a detached HEAD
// and with changes, a thread's workspace, and folders under none.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { connect, gitIn, makeRepo, startService } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_vcs_'));
const repo = path.join(root, 'repo');
const git = gitIn(repo);
let service;
let client;

before(async () => {
  makeRepo(repo);
  git('branch', 'feature');
  git('tag', 'v1');
  service = await startService(root);
  client = await connect(service.port);
});

after(() => {
  client?.ws.close();
  service?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

const status = async (folder) => {
  const { reply_to: replyTo, ...reply } = await client.ask({ type: 'vcs_status', path: folder });
  assert.equal(typeof replyTo, 'number');
  return reply;
};

test('a git checkout reports its branch, refs and changes; a detached one no branch', async () => {
  const refs = ['feature', 'main', 'v1'];
  assert.deepEqual(await status(repo), { type: 'vcs_status', path: repo, vcs: 'git', dirty: false, branch: 'main', refs });
  fs.writeFileSync(path.join(repo, 'draft.txt'), 'new\n');
  assert.equal((await status(repo)).dirty, true);
  fs.rmSync(path.join(repo, 'draft.txt'));
  git('checkout', '-q', '--detach', 'HEAD');
  assert.deepEqual(await status(repo), { type: 'vcs_status', path: repo, vcs: 'git', dirty: false, branch: null, refs });
  git('checkout', '-q', 'main');
});

test('a thread workspace is on its own branch', async () => {
  const { project } = await client.ask({ type: 'add_project', path: repo });
  const { thread } = await client.ask({ type: 'create_thread', project_id: project.id, workspace: true, name: 'w' });
  const folder = thread.cwd;
  assert.notEqual(folder, repo);
  const branch = `velmoran-${thread.id.slice(-8)}`;
  assert.deepEqual(await status(folder),
    { type: 'vcs_status', path: folder, vcs: 'git', dirty: false, branch, refs: ['feature', 'main', branch, 'v1'] });
});

test('a plain folder and a missing path are under no version control, and no error', async () => {
  const plain = path.join(root, 'plain');
  fs.mkdirSync(plain);
  for (const folder of [plain, path.join(root, 'missing')]) {
    assert.deepEqual(await status(folder), { type: 'vcs_status', path: folder, vcs: null, dirty: false, branch: null, refs: [] });
  }
});
