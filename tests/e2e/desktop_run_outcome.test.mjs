// How a run ended, as the desktop paints it: a thread whose model call
// failed (the stand-in proxy has nothing scripted, so it answers 418) bears
// the error mark, not the finished check, in the Inbox row, the sidebar's
// pinned row and the open thread's title bar; a later run that ends well
// brings the check back.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktopWithThread, stopAll, until as waitFor } from './desktop_run.mjs';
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

// The status marks painted for the thread: in each list item that names it
// (the Inbox row, the sidebar's pinned row; its card draws none) and, when it
// is open, left of the title bar's crumb: [{where, done, error}] in pixels of
// each colour, for the places that hold either.
async function marks() {
  const { boxes } = await step({ op: 'boxes' });
  const shot = screenshot(xvfb.display);
  const box = ([, , x, y, width, height]) => ({ x, y, width, height });
  const items = boxes.filter(([role, n]) => role === 'list item' && n === 'demo on local').map(box);
  const inside = (b, o) => b.x >= o.x && b.y >= o.y && b.x + b.width <= o.x + o.width && b.y + b.height <= o.y + o.height;
  const crumbs = boxes.filter(([role, n]) => role === 'label' && n === 'demo').map(box)
    .filter((b) => !items.some((item) => inside(b, item)))
    .map((b) => ({ x: b.x - 40, y: b.y - 4, width: 40, height: b.height + 8 }));
  return [...items.map((b) => ['list', b]), ...crumbs.map((b) => ['title bar', b])].map(([where, b]) =>
    ({ where, done: pixelsOf(shot, b, DONE), error: pixelsOf(shot, b, ERROR) }))
    .filter((m) => m.done > 0 || m.error > 0);
}

// Until `want` of the places holds the mark of `colour` and none the other's.
async function markedEverywhere(what, want, failed) {
  const holds = (m) => (failed ? m.error >= 6 && m.done === 0 : m.done >= 6 && m.error === 0);
  let seen = [];
  try {
    await until(what, async () => {
      seen = await marks();
      return seen.length === want && seen.every(holds);
    });
  } catch (err) {
    throw new Error(`${err.message.split('\n')[0]}: ${JSON.stringify(seen)}`);
  }
}

async function runEnds(count) {
  await until(`run ${count} over`, () => Number(sqlite(serviceDb(),
    `SELECT count(*) FROM entries WHERE thread_id = '${thread.id}' AND kind = 'assistant'`))
    >= count);
}

before(async () => {
  ({ service, xvfb, desktop, thread } = await startDesktopWithThread(root, 'demo'));
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('a failed run bears the error mark in the Inbox, the sidebar and the title bar', async () => {
  await shown('Inbox');
  const client = await connect(service.port);
  await client.ask({ type: 'pin_thread', thread_id: thread.id, pinned: true });
  await markedEverywhere('the check before any run', 2, false);
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'fail, please', mode: 'prompt', model: MODEL });
  await runEnds(1);
  await markedEverywhere('the error mark in the Inbox row and the sidebar card', 2, true);

  await step({ op: 'click', name: 'demo on local' });
  await markedEverywhere('the error mark in the title bar too', 2, true);

  // A run that ends well: the check again.
  await service.queue('POST /v1/messages', streamed([textBlock('All good.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'again', mode: 'prompt', model: MODEL });
  await shown('All good.');
  await runEnds(2);
  await markedEverywhere('the check back', 2, false);
  client.ws.close();
});
