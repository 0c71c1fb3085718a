// How a run ended, as the desktop paints it: a thread whose model call
// failed (the stand-in proxy has nothing scripted, so it answers 418) bears
// the error mark, not the finished check, in the Inbox row, the sidebar's
// pinned row and the open thread's title bar; a later run that ends well
// brings the check back. A run the service's death cut short bears the
// interrupted mark in the same places once a service is back on the data
// folder and has said so in the thread.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktopWithThread, stopAll, until as waitFor } from './desktop_run.mjs';
import { LISTS, OPEN, markReader } from './desktop_marks.mjs';
import { MODEL, connect, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_run_outcome_'));
let service;
let xvfb;
let desktop;
let thread;

const { step, shown } = driverSteps(() => desktop);
const sqlite = (db, sql) => execFileSync('sqlite3', [db, sql]).toString();
const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.log());
const serviceDb = () => path.join(service.dataDir, 'service.db');

const INTERRUPTED = 'The run was interrupted: the service stopped before it finished. Send a message to go on.';
const { markedEverywhere } = markReader({ step, display: () => xvfb.display, until, title: 'demo' });

async function runEnds(count) {
  await until(`run ${count} over`, () => Number(sqlite(serviceDb(),
    `SELECT count(*) FROM entries WHERE thread_id = '${thread.id}' AND kind = 'assistant'`))
    >= count);
}

before(async () => {
  ({ service, xvfb, desktop, thread } = await startDesktopWithThread(root, 'demo', { sharedData: true }));
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('a failed run bears the error mark in the Inbox, the sidebar and the title bar', async () => {
  await shown('Inbox');
  const client = await connect(service.port);
  await client.ask({ type: 'pin_thread', thread_id: thread.id, pinned: true });
  await markedEverywhere('the check before any run', LISTS, 'done');
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'fail, please', mode: 'prompt', model: MODEL });
  await runEnds(1);
  await markedEverywhere('the error mark in the Inbox row and the sidebar card', LISTS, 'error');

  await step({ op: 'click', name: 'demo on local' });
  await markedEverywhere('the error mark in the title bar too', OPEN, 'error');

  // A run that ends well: the check again.
  await service.queue('POST /v1/messages', streamed([textBlock('All good.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'again', mode: 'prompt', model: MODEL });
  await shown('All good.');
  await runEnds(2);
  await markedEverywhere('the check back', OPEN, 'done');
  client.ws.close();
});

test('a run cut short by the service\'s death bears the interrupted mark once a service is back', async () => {
  // The open thread's run waits on the model when the service dies.
  await service.queue('POST /v1/messages', { headers: [['content-type', 'text/event-stream']], body: '', end: 'stall' });
  const asked = (await service.modelRequests()).length;
  const client = await connect(service.port);
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'take your time', mode: 'prompt', model: MODEL });
  await until('the model asked', async () => (await service.modelRequests()).length > asked);
  client.ws.close();
  const gone = new Promise((resolve) => { service.child.on('exit', resolve); });
  service.child.kill('SIGKILL');
  await gone;

  // The desktop starts its own service on the same folder, which tells the thread.
  await shown(INTERRUPTED, 60);
  await markedEverywhere('the interrupted mark in the sidebar and the title bar', OPEN, 'interrupted');
  await step({ op: 'click', name: 'Inbox' });
  await markedEverywhere('the interrupted mark in the Inbox row and the sidebar', LISTS, 'interrupted');
});
