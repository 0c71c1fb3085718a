// A long thread of the real service in the desktop: the scroll bench runs
// over it and logs its report, the performance overlay shows, and a drag
// across three messages copies them to the X clipboard.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { MODEL, connect, runOf, startService, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_select_'));
const project = path.join(root, 'project');
const turns = 120;
let service;
let xvfb;
let desktop;

const { step, shown } = driverSteps(() => desktop);
const until = (what, check, seconds) => waitFor(what, check, seconds, () => `${desktop.logFiles()}\n${desktop.log()}`);
const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });
const clipboard = () => execFileSync('xclip', ['-o', '-selection', 'clipboard'],
  { env: { ...process.env, DISPLAY: xvfb.display } }).toString();

before(async () => {
  fs.mkdirSync(project);
  service = await startService(root);
  await service.reset();
  const client = await connect(service.port);
  const added = await client.ask({ type: 'add_project', path: project });
  const { thread } = await client.ask({ type: 'create_thread', project_id: added.project.id, name: 'long' });
  for (let i = 0; i < turns; i += 1) {
    await service.queue('POST /v1/messages', streamed([textBlock(`Reply ${i} done.`)], 'end_turn'));
    await client.ask({ type: 'prompt', thread_id: thread.id, text: `more ${i}`, mode: 'prompt', model: MODEL });
    await runOf(client, thread.id);
  }
  client.ws.close();
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, service.port,
    { VELMORAN_BENCH: 'scroll', VELMORAN_LOG: 'velmoran_desktop=info' });
  assert.equal(await desktop.ready, 'ready', desktop.log());
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('the bench reports, the overlay shows and a drag copies three messages', async () => {
  await step({ op: 'click', name: 'long on local' });
  const last = turns - 1;
  await shown(`Reply ${last} done.`);

  // One report line once the warm-up and the 600 steps are through.
  const report = await until('the bench report', () => desktop.logFiles().match(
    /bench scroll: (\d+) frames, (\d+) over budget\. frame [\d.]+ avg, [\d.]+ p50, [\d.]+ p95, [\d.]+ p99, [\d.]+ max\. avg: input [\d.]+ tasks [\d.]+ render [\d.]+ layout [\d.]+ paint [\d.]+ present [\d.]+ \|.*/,
  ), 120);
  assert.ok(Number(report[1]) > 0, report[0]);
  assert.ok(report[0].includes(' pane x'), report[0]);
  assert.equal(desktop.logFiles().match(/bench scroll:/g).length, 1);

  await shown(`Reply ${last} done.`);
  xdo('key', 'ctrl+shift+p');
  await shown(' fps');

  // From the start of one reply, over the next prompt, to the end of the next reply.
  const from = await step({ op: 'where', name: `Reply ${last - 1} done.` });
  const to = await step({ op: 'where', name: `Reply ${last} done.` });
  const y = (e) => String(Math.round(e.y + e.height / 2));
  xdo('mousemove', '--sync', String(from.x + 1), y(from));
  xdo('mousedown', '1');
  xdo('mousemove', '--sync', String(from.x + 40), y(from));
  xdo('mousemove', '--sync', String(to.x + to.width + 40), y(to));
  xdo('mouseup', '1');
  xdo('key', 'ctrl+c');
  const copied = await until('the copy', () => {
    try {
      const text = clipboard();
      return text.includes(`more ${last}`) ? text : null;
    } catch {
      return null;
    }
  }, 10);
  assert.equal(copied, `Reply ${last - 1} done.\nmore ${last}\nReply ${last} done.`);

  // A press elsewhere clears the selection: a copy then leaves the clipboard.
  const heading = await step({ op: 'where', name: 'long' });
  xdo('mousemove', '--sync', String(heading.x + heading.width + 200), String(heading.y + 5));
  xdo('click', '1');
  execFileSync('xclip', ['-selection', 'clipboard'],
    { input: 'kept', stdio: ['pipe', 'ignore', 'ignore'], env: { ...process.env, DISPLAY: xvfb.display } });
  xdo('key', 'ctrl+c');
  await new Promise((resolve) => { setTimeout(resolve, 300); });
  assert.equal(clipboard(), 'kept');
});

test('a bench name in the wrong case is refused and the desktop runs as usual', async () => {
  desktop.child.stdin.end();
  await new Promise((resolve) => { desktop.child.on('exit', resolve); });
  fs.rmSync(path.join(root, 'desktop-data', 'logs'), { recursive: true, force: true });
  desktop = startDesktop(root, xvfb.display, service.port, { VELMORAN_BENCH: 'Scroll' });
  assert.equal(await desktop.ready, 'ready', desktop.log());
  await until('the warning', () => desktop.logFiles().includes(
    'VELMORAN_BENCH=Scroll: the benches are `scroll`, `redraw` and `select`'), 30);
  // The thread shown last comes back.
  await shown(`Reply ${turns - 1} done.`);
  assert.ok(!desktop.logFiles().includes('bench '), desktop.logFiles());
});
