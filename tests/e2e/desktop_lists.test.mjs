// The main pane's lists on the real service: a thread whose turn is at work
// sits in the Workpool and comes back to the Inbox when the turn ends, the
// Inbox row's snooze reaches service.db, and narrowing the window with
// xdotool drops the model column, then the project column.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { MODEL, bashBlock, connect, startService, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_lists_'));
const project = path.join(root, 'project');
const dataDir = path.join(root, 'desktop-data');
let service;
let xvfb;
let desktop;
let thread;

const { step, shown, gone } = driverSteps(() => desktop);
const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
const sqlite = (db, sql) => execFileSync('sqlite3', [db, sql]).toString();
const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.log());
const named = async (name) => (await step({ op: 'names' })).names.some(([, n]) => n === name);

// The desktop opens at the page kv "pane" names.
async function openDesktop(pane) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  sqlite(path.join(dataDir, 'desktop.db'),
    `CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT OR REPLACE INTO kv VALUES ('pane', '${pane}');`
    // The sidebar's cards carry the rows' names: folded, only the page's rows do.
    + "INSERT OR REPLACE INTO kv VALUES ('collapsed', 'inbox workpool')");
  desktop = startDesktop(root, xvfb.display, service.port);
  assert.equal(await desktop.ready, 'ready', desktop.log());
}

async function closeDesktop() {
  const ended = new Promise((resolve) => { desktop.child.on('exit', resolve); });
  desktop.child.stdin.end();
  await ended;
}

before(async () => {
  fs.mkdirSync(project);
  service = await startService(root);
  await service.reset();
  const client = await connect(service.port);
  const added = await client.ask({ type: 'add_project', path: project });
  ({ thread } = await client.ask({ type: 'create_thread', project_id: added.project.id, name: 'demo' }));
  client.ws.close();
  xvfb = await startX();
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('a working thread is in the Workpool until its turn ends, then in the Inbox', async () => {
  await openDesktop('workpool');
  await shown('Workpool');
  await shown('No agents working');
  await shown('Start one with ctrl n.');

  const client = await connect(service.port);
  const go = path.join(project, 'go');
  await service.queue('POST /v1/messages', streamed([bashBlock('while [ ! -e go ]; do sleep 0.05; done')], 'tool_use'));
  await service.queue('POST /v1/messages', streamed([textBlock('Done.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'wait for it', mode: 'prompt', model: MODEL });
  await shown('demo on local');
  await gone('No agents working');
  fs.writeFileSync(go, '');
  await shown('No agents working');
  await gone('demo on local');
  client.ws.close();
  await closeDesktop();

  await openDesktop('inbox');
  await shown('Inbox');
  await shown('demo on local');
  // Wide: the model and the project beside the title; narrower, the model goes, then the project.
  await until('the model column', () => named('claude-test-1'));
  assert.ok(await named('project'));
  const window = x('search', '--onlyvisible', '--name', '^Velmoran$').trim().split('\n')[0];
  x('windowsize', window, '900', '700');
  await until('no model column', async () => !(await named('claude-test-1')));
  assert.ok(await named('project'));
  x('windowsize', window, '700', '700');
  await until('no project column', async () => !(await named('project')));
  await shown('demo on local');

  // The row's moon snoozes the thread on its host.
  await step({ op: 'click', name: 'Snooze' });
  await until('snoozed in service.db', () => sqlite(path.join(service.dataDir, 'service.db'),
    `SELECT snoozed_at IS NOT NULL FROM threads WHERE id = '${thread.id}'`).trim() === '1');
  await shown('Wake');
});
