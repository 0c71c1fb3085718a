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

// The marks by the default theme's colours: the finished check in `done`,
// the error mark in `error`, the interrupted mark in `warn`.
const COLOURS = { done: [0x5f, 0xbf, 0x7a], error: [0xe0, 0x46, 0x5f], interrupted: [0xe9, 0xc1, 0x5a] };
const INTERRUPTED = 'The run was interrupted: the service stopped before it finished. Send a message to go on.';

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

// The status marks painted for the thread: at the start of each list item
// that names it (the Inbox row, the sidebar's pinned row; its card draws
// none) and, when it is open, left of the title bar's crumb and its pin:
// [{where, done, error, interrupted}] in pixels of each mark's colour, for
// the places that hold any.
async function marks() {
  const { boxes } = await step({ op: 'boxes' });
  const shot = screenshot(xvfb.display);
  const box = ([, , x, y, width, height]) => ({ x, y, width, height });
  const items = boxes.filter(([role, n]) => role === 'list item' && n === 'demo on local').map(box);
  const inside = (b, o) => b.x >= o.x && b.y >= o.y && b.x + b.width <= o.x + o.width && b.y + b.height <= o.y + o.height;
  const crumbs = boxes.filter(([role, n]) => role === 'label' && n === 'demo').map(box)
    .filter((b) => !items.some((item) => inside(b, item)))
    .map((b) => ({ x: b.x - 40, y: b.y - 4, width: 22, height: b.height + 8 }));
  return [...items.map((b) => ['list', { ...b, width: 36 }]), ...crumbs.map((b) => ['title bar', b])].map(([where, b]) => {
    const found = { where };
    for (const [mark, colour] of Object.entries(COLOURS)) found[mark] = pixelsOf(shot, b, colour);
    return found;
  }).filter((m) => Object.keys(COLOURS).some((mark) => m[mark] > 0));
}

const LISTS = ['list', 'list'];  // the Inbox row and the sidebar's pinned row
const OPEN = ['list', 'title bar'];  // the pinned row and the open thread's title bar

// Until the places that hold a mark are `where` and each holds `mark` alone.
async function markedEverywhere(what, where, mark) {
  const holds = (m) => Object.keys(COLOURS).every((other) => (other === mark ? m[other] >= 6 : m[other] === 0));
  let seen = [];
  try {
    await until(what, async () => {
      seen = await marks();
      return seen.map((m) => m.where).sort().join() === [...where].sort().join() && seen.every(holds);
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
