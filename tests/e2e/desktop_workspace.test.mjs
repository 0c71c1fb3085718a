// A thread whose git worktree is removed behind its back, through the real
// desktop and service: the open thread warns above the composer, "Recreate"
// gives it a working workspace again, and once that one is removed too,
// "Back to project" moves the thread to the project's checkout.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { connect, makeRepo, startService } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_workspace_'));
const repo = path.join(root, 'repo');
let service;
let xvfb;
let desktop;
let thread;
const { step, shown, gone } = driverSteps(() => desktop);
const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.log());
const workspace = () => execFileSync('sqlite3', [path.join(service.dataDir, 'service.db'),
  `SELECT coalesce(workspace, '') FROM threads WHERE id = '${thread.id}'`]).toString().trim();
const banner = "The thread's workspace was removed outside velmoran.";

before(async () => {
  makeRepo(repo);
  service = await startService(root);
  await service.reset();
  const client = await connect(service.port);
  const { project } = await client.ask({ type: 'add_project', path: repo });
  ({ thread } = await client.ask({ type: 'create_thread', project_id: project.id, workspace: true, name: 'isolated' }));
  client.ws.close();
  assert.ok(thread.workspace, JSON.stringify(thread));
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, service.port);
  assert.equal(await desktop.ready, 'ready', desktop.log());
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('a removed worktree is recreated, then left for the project checkout', async () => {
  await step({ op: 'click', name: 'isolated on local' });
  await shown('isolated');
  fs.rmSync(thread.workspace, { recursive: true, force: true });
  await shown(banner, 90);
  await step({ op: 'click', name: 'Recreate' });
  const again = await until('a workspace on disk again', () => {
    const now = workspace();
    return now && fs.existsSync(path.join(now, 'notes.txt')) ? now : null;
  }, 60);
  await gone(banner);

  fs.rmSync(again, { recursive: true, force: true });
  await shown(banner, 90);
  await step({ op: 'click', name: 'Back to project' });
  await until('the thread in the project checkout', () => workspace() === '', 60);
  await gone(banner);
  assert.ok(fs.existsSync(path.join(repo, 'notes.txt')));
});
