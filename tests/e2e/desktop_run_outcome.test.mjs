// How a run ended, as the desktop paints it: a thread whose model call
// failed (the stand-in proxy has nothing scripted, so it answers 418) bears
// the error mark, not the finished check, in the Inbox row, the sidebar card
// and the open thread's title bar; a later run that ends well brings the
// check back.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startWithThread, stopAll, until as waitFor } from './desktop_run.mjs';
import { screenshot } from './desktop_paint.mjs';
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

// The default theme's `done` and `error`.
const DONE = [0x5f, 0xbf, 0x7a];
const ERROR = [0xe0, 0x46, 0x5f];

// How many pixels of the box lie near the colour.
function pixelsOf(shot, { x, y, width, height }, colour) {
  let count = 0;
  for (let py = Math.max(0, y); py < Math.min(shot.height, y + height); py += 1) {
    for (let px = Math.max(0, x); px < Math.min(shot.width, x + width); px += 1) {
      const i = (py * shot.width + px) * 3;
      if (colour.every((c, k) => Math.abs(shot.pixels[i + k] - c) <= 30)) count += 1;
    }
  }
  return count;
}

// The marks a status icon leaves left of each box named `name` (the status
// icon leads the row, the card and the title crumb): {done, error} per box.
async function marks(name) {
  const { boxes } = await step({ op: 'boxes' });
  const shot = screenshot(xvfb.display);
  const found = boxes.filter(([, n]) => n === name);
  assert.ok(found.length > 0, `no box named ${name}: ${JSON.stringify(boxes.map(([r, n]) => [r, n]))}`);
  return found.map(([, , x, y, width, height]) => {
    const lead = { x: x - 40, y: y - 4, width: 40, height: height + 8 };
    return { done: pixelsOf(shot, lead, DONE), error: pixelsOf(shot, lead, ERROR) };
  });
}

async function runEnds(count) {
  await until(`run ${count} over`, () => Number(sqlite(serviceDb(),
    `SELECT count(*) FROM entries WHERE thread_id = '${thread.id}' AND kind = 'assistant'`))
    >= count);
}

before(async () => {
  ({ service, xvfb, desktop, thread } = await startWithThread(root, 'demo'));
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('a failed run bears the error mark in the Inbox, the sidebar and the title bar', async () => {
  await shown('Inbox');
  await shown('demo on local');
  const client = await connect(service.port);
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'fail, please', mode: 'prompt', model: MODEL });
  await runEnds(1);
  const failed = await until('the error mark in the lists', async () => {
    const seen = await marks('demo');
    return seen.length >= 2 && seen.every((m) => m.error >= 6 && m.done === 0) && seen;
  }).catch(async (err) => { throw new Error(`${err.message}\n${JSON.stringify(await marks('demo'))}`); });
  assert.ok(failed.length >= 2, JSON.stringify(failed));

  await step({ op: 'click', name: 'demo on local' });
  await until('the error mark in the title bar too', async () => {
    const seen = await marks('demo');
    return seen.length >= 2 && seen.every((m) => m.error >= 6 && m.done === 0);
  }).catch(async (err) => { throw new Error(`${err.message}\n${JSON.stringify(await marks('demo'))}`); });

  // A run that ends well: the check again, everywhere.
  await service.queue('POST /v1/messages', streamed([textBlock('All good.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'again', mode: 'prompt', model: MODEL });
  await shown('All good.');
  await runEnds(2);
  await until('the check back', async () => {
    const seen = await marks('demo');
    return seen.length >= 2 && seen.every((m) => m.done >= 6 && m.error === 0);
  }).catch(async (err) => { throw new Error(`${err.message}\n${JSON.stringify(await marks('demo'))}`); });
  client.ws.close();
});
