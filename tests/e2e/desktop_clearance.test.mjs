// What stays visible beside what is drawn over or next to it, checked on
// the screen: the composer's model picker leaves the new-thread form's
// target chip uncovered, and the ruler's marks keep clear of a narrow
// transcript's quotes and code blocks.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until } from './desktop_run.mjs';
import { inside, overlap, settled } from './desktop_paint.mjs';
import { MODEL, connect, startService, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_clearance_'));
const project = path.join(root, 'project');
let service;
let xvfb;
let desktop;
const { step, shown } = driverSteps(() => desktop);
const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
const boxOf = ([, , bx, by, width, height]) => ({ x: bx, y: by, width, height });
const QUOTED = 'quoted line';

// The pixels of one box of a screenshot, row after row.
function crop(shot, { x: bx, y: by, width, height }) {
  const rows = [];
  for (let py = by; py < by + height; py += 1) {
    const at = (py * shot.width + bx) * 3;
    rows.push(shot.pixels.subarray(at, at + width * 3));
  }
  return Buffer.concat(rows);
}

before(async () => {
  fs.mkdirSync(project);
  service = await startService(root);
  await service.reset();
  const client = await connect(service.port);
  const { project: added } = await client.ask({ type: 'add_project', path: project });
  // A reply that is one long quote and then a code block, so that they
  // fill the transcript at the ruler's height.
  const quote = Array.from({ length: 40 }, (_, i) => `> ${QUOTED} ${i}`).join('\n');
  const code = Array.from({ length: 6 }, (_, i) => `echo ${i}`).join('\n');
  await service.queue('POST /v1/messages', streamed([textBlock(`${quote}\n\n\`\`\`\n${code}\n\`\`\``)], 'end_turn'));
  await client.ask({ type: 'create_thread', project_id: added.id, name: 'cleared', prompt: { text: 'hello', model: MODEL } });
  client.ws.close();
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, service.port, {}, [project]);
  assert.equal(await desktop.ready, 'ready', desktop.log());
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('the model picker leaves the "Create thread in" chip painted as it was', async () => {
  await shown('Create thread in project');
  const { boxes, shot } = await settled(step, xvfb.display);
  const chip = boxOf(boxes.find(([r, n]) => r === 'push button' && n === 'Create thread in project'));
  const model = boxes.find(([r, n]) => r === 'push button' && n === 'Model');
  assert.ok(model, JSON.stringify(boxes.filter(([r]) => r === 'push button')));
  await step({ op: 'click', name: 'Model' });
  await shown('All models');
  const open = await settled(step, xvfb.display);
  const menu = open.boxes.find(([r]) => r === 'menu' || r === 'popup menu');
  assert.ok(menu, JSON.stringify(open.boxes));
  assert.ok(!overlap(boxOf(menu), chip), JSON.stringify([menu, chip]));
  assert.ok(crop(shot, chip).equals(crop(open.shot, chip)), 'the chip changed on the screen');
  x('key', 'Escape');
});

test('a narrow transcript keeps its quotes and code blocks clear of the ruler marks', async () => {
  const id = x('search', '--name', '^Velmoran$').trim().split('\n')[0];
  x('windowmove', id, '0', '0', 'windowsize', '--sync', id, '640', '480');
  // The server has the new frame at once, the window's layout only once the
  // program has taken it: clicks are aimed at the boxes it reports.
  const frame = { x: 0, y: 0, width: 640, height: 480 };
  await until('the layout at 640x480', async () => {
    const card = (await step({ op: 'boxes' })).boxes.find(([r, n]) => r === 'text' && n === 'Write to the agent');
    return card && inside(boxOf(card), frame);
  }, 30, () => desktop.log());
  await step({ op: 'click', name: 'cleared on local' });
  // The pointer leaves the card, whose hover card would lie over the ruler.
  x('mousemove', '630', '472');
  await shown('echo 5');
  const { boxes, shot } = await settled(step, xvfb.display);
  const list = boxOf(boxes.find(([r, n]) => r === 'list' && n === 'Transcript'));
  const composer = boxOf(boxes.find(([r, n]) => r === 'text' && n === 'Write to the agent'));
  // From the top of the transcript to the dock, above the composer's box.
  const rows = { top: list.y + 8, bottom: composer.y - 40 };
  assert.ok(rows.bottom - rows.top > 100, JSON.stringify(composer));
  const at = (px, py) => [...shot.pixels.subarray((py * shot.width + px) * 3, (py * shot.width + px) * 3 + 3)];
  const sum = (c) => c[0] + c[1] + c[2];
  // The pane's colour: the commonest left of the marks (the background
  // pattern's dots are darker, a mark, a border or a panel lighter).
  const counts = new Map();
  for (let py = rows.top; py < rows.bottom; py += 1) {
    for (let px = list.x; px < list.x + 6; px += 1) counts.set(at(px, py).join(), (counts.get(at(px, py).join()) ?? 0) + 1);
  }
  const pane = sum([...counts.entries()].reduce((a, b) => (b[1] > a[1] ? b : a))[0].split(',').map(Number));
  const lit = (px, py) => sum(at(px, py)) > pane + 40;
  // Where a quote's border or a code block's panel starts: the leftmost lit
  // pixel of a row of its text, left of the text.
  const edgeOf = (box) => {
    const py = Math.max(box.y, rows.top) + 4;
    let edge = box.x;
    for (let px = box.x - 1; px > list.x + 22; px -= 1) if (lit(px, py)) edge = px;
    return edge;
  };
  const visible = (box) => box.y + box.height > rows.top && box.y < rows.bottom;
  const quote = boxes.filter(([r, n]) => r === 'label' && n.includes(QUOTED)).map(boxOf).filter(visible);
  const code = boxes.filter(([r, n]) => r === 'label' && n.startsWith('echo 0')).map(boxOf).filter(visible);
  assert.ok(quote.length && code.length, JSON.stringify(boxes));
  const edges = [...quote, ...code].map(edgeOf);
  const litIn = (left, right) => {
    for (let py = rows.top; py < rows.bottom; py += 1) for (let px = left; px < right; px += 1) if (lit(px, py)) return true;
    return false;
  };
  // The marks are painted in the ruler, and nothing in the 6 px before the column.
  assert.ok(litIn(list.x + 8, list.x + 22), 'no ruler marks');
  const edge = Math.min(...edges);
  assert.ok(!litIn(edge - 6, edge), `ruler marks touch the column at ${edges}`);
});
