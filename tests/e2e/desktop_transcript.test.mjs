// Replies whose markdown is hard to lay out, read in the desktop as the
// real service sends them: a table of twelve columns (short ones, a long
// note, an unbreakable path, a count under `---:`) and a quote nested forty
// levels deep. Checked on the access boxes of what is painted: each column
// is as wide as its text wants, neighbours stay apart, cells start at their
// column's left edge whatever the delimiter row asks, and nothing is pushed
// past the message column.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { settled, unpaintedBoxes } from './desktop_paint.mjs';
import { driverSteps, startDesktopWithThread, stopAll, until } from './desktop_run.mjs';
import { MODEL, connect, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_transcript_'));
let service;
let xvfb;
let desktop;
let thread;
const { step, shown } = driverSteps(() => desktop);
const boxOf = ([, , x, y, width, height]) => ({ x, y, width, height });
// A message's own actions show while the pointer is over it.
const MESSAGE_ACTIONS = ['Edit and send again from here', 'Fork from here', 'Pin', 'Copy'];

const PATH = '/srv/a/very/long/unbreakable/path/that/goes/on/and/on/without/a/single/space/anywhere';
const TABLE = [
  '| id | name | state | path | count | note | c7 | c8 | c9 | c10 | c11 | c12 |',
  '|---|---|---|---|---:|---|---|---|---|---|---|---|',
  `| 1 | alpha | in progress | ${PATH} | 12 | short | g | h | i | j | k | l |`,
  '| 2 | beta | done | /b | 12345 | a longer note that wraps inside its own column | m | n | o | p | q | r |',
].join('\n');
const QUOTE = `${'> '.repeat(40)}deep quoted words at the bottom of forty quotes`;

before(async () => {
  ({ service, xvfb, desktop, thread } = await startDesktopWithThread(root, 'tables'));
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('a wide table and a deep quote keep to the message column', async () => {
  await step({ op: 'click', name: 'tables on local' });
  await shown('tables');
  const client = await connect(service.port);
  await service.queue('POST /v1/messages', streamed([textBlock(`Here:\n\n${TABLE}\n\n${QUOTE}\n`)], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'show me', mode: 'prompt', model: MODEL });
  await shown('deep quoted words');
  await shown('in progress');
  client.ws.close();

  const { boxes, shot } = await settled(step, xvfb.display);
  assert.deepEqual(unpaintedBoxes(shot, boxes, ([, name]) => MESSAGE_ACTIONS.includes(name)), []);
  const label = (name) => {
    const found = boxes.find(([role, n]) => role === 'label' && n === name);
    assert.ok(found, `no label ${name}\n${JSON.stringify(boxes.filter(([r]) => r === 'label'))}`);
    return boxOf(found);
  };
  const transcript = boxOf(boxes.find(([, name]) => name === 'Transcript'));
  const oneLine = label('g').height;

  // Short cells keep to one line; the long note wraps within its own column.
  for (const name of ['in progress', 'alpha', 'done', 'short']) {
    assert.ok(label(name).height < oneLine * 1.5, `${name} wraps: ${JSON.stringify(label(name))}`);
  }
  // Each column's cells line up, and neighbours do not overlap.
  const rows = [['1', 'alpha', 'in progress', PATH, '12', 'short', 'g', 'h', 'i', 'j', 'k', 'l'],
    ['2', 'beta', 'done', '/b', '12345', 'a longer note that wraps inside its own column', 'm', 'n', 'o', 'p', 'q', 'r']];
  for (const row of rows) {
    for (let c = 1; c < row.length; c += 1) {
      const [left, right] = [label(row[c - 1]), label(row[c])];
      assert.ok(left.x + left.width <= right.x, `${row[c - 1]} reaches over ${row[c]}: ${JSON.stringify([left, right])}`);
    }
  }
  for (const c of [0, 1, 2, 3, 4, 5, 6, 11]) {
    assert.equal(label(rows[0][c]).x, label(rows[1][c]).x, `column ${c + 1} does not line up`);
  }

  // The deepest quote's text still has room inside the message column.
  const quote = label('deep quoted words at the bottom of forty quotes');
  assert.ok(quote.x + quote.width <= transcript.x + transcript.width, JSON.stringify([quote, transcript]));
  assert.ok(quote.width >= 200, JSON.stringify(quote));
});

test('resting the pointer on a message action shows what it does', async () => {
  await shown('show me');
  const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });
  // The action's own name is its button; the tooltip adds the same words as a text of its own.
  const tips = async (name) => (await step({ op: 'names' })).names.filter(([role, n]) => n === name && role !== 'push button');
  for (const name of ['Edit and send again from here', 'Fork from here']) {
    const button = await step({ op: 'where', name });
    assert.deepEqual(await tips(name), [], `${name} before the pointer rests on it`);
    xdo('mousemove', '--sync', String(Math.round(button.x + button.width / 2)), String(Math.round(button.y + button.height / 2)));
    await until(`the tooltip of ${name}`, async () => (await tips(name)).length > 0);
    xdo('mousemove', '--sync', '5', '5');
  }
});

// The bar of a user's message is drawn over its text: where the first line
// runs on under the bar, its buttons look as they do over a short message.
test('a message\'s hover bar stays whole over a first line that runs under it', async () => {
  const long = `${'a first line of words that runs on to the right edge of its bubble '.repeat(3)}and stops`;
  const client = await connect(service.port);
  for (const [text, reply] of [['a short one', 'read the short one'], [long, 'read the long one']]) {
    await service.queue('POST /v1/messages', streamed([textBlock(reply)], 'end_turn'));
    await client.ask({ type: 'prompt', thread_id: thread.id, text, mode: 'prompt', model: MODEL });
    await shown(reply);
  }
  client.ws.close();
  const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });
  // The faces of the message's Edit, Pin and Copy buttons while the pointer
  // is over its text: each button's pixels inside its rounded corners.
  const faces = async (text) => {
    let { boxes } = await settled(step, xvfb.display);
    const message = boxes.find(([role, name]) => role === 'label' && name === text);
    assert.ok(message, `no message ${text}`);
    xdo('mousemove', '--sync', String(message[2] + 4), String(message[3] + 4));
    let shot;
    ({ boxes, shot } = await settled(step, xvfb.display));
    const inset = 6;
    return ['Edit and send again from here', 'Pin', 'Copy'].map((name) => {
      const [, , x, y, width, height] = boxes.filter(([role, n]) => role === 'push button' && n === name)
        .reduce((a, b) => (Math.abs(b[3] - message[3]) < Math.abs(a[3] - message[3]) ? b : a));
      const rows = [];
      for (let py = y + inset; py < y + height - inset; py += 1) {
        const at = (py * shot.width + x + inset) * 3;
        rows.push(shot.pixels.subarray(at, at + (width - 2 * inset) * 3));
      }
      return Buffer.concat(rows);
    });
  };
  const [short, overLong] = [await faces('a short one'), await faces(long)];
  xdo('mousemove', '--sync', '5', '5');
  for (const [i, name] of ['Edit', 'Pin', 'Copy'].entries()) {
    assert.ok(overLong[i].equals(short[i]), `the first line shows through ${name}`);
  }
});
