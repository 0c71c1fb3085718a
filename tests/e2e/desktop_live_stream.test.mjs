// A running thread with a MiB streamed to its live reply: once the stream
// stops, the transcript keeps showing the streamed line, painted, the
// running label of its run and the stop button with its fills; on the real
// service with the stand-in model, such a desktop left alone is idle while
// its label still runs.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { driverSteps, startDesktop, startDesktopWithThread, startX, stopAll, until } from './desktop_run.mjs';
import { MODEL, connect, startPeer } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_live_'));
const serviceRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_live_service_'));
let xvfb;
let desktop;
let host;
let service;
const { step } = driverSteps(() => desktop);

after(async () => {
  host?.peer.stdin.end();
  await stopAll({ desktop, service, xvfb, root: serviceRoot });
  fs.rmSync(root, { recursive: true, force: true });
});

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
// The user and system time the process used so far, in seconds.
const cpuSeconds = (pid) => {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
};

// How many colours the element's box holds on screen: more than one once text is painted there.
function colours(box) {
  return Number(execFileSync('sh', ['-c',
    `import -display "$DISPLAY" -window root -crop ${box.width}x${box.height}+${box.x}+${box.y} png:- | convert png:- -format %k info:`],
  { env: { ...process.env, DISPLAY: xvfb.display } }).toString().trim());
}

// The colour of one pixel of the screen, as rrggbb.
function pixel(px, py) {
  return execFileSync('sh', ['-c',
    `import -display "$DISPLAY" -window root -crop 1x1+${px}+${py} png:- | convert png:- -format '%[hex:u.p{0,0}]' info:`],
  { env: { ...process.env, DISPLAY: xvfb.display } }).toString().trim().toLowerCase().slice(0, 6);
}

test('the streamed reply and the running label stay on screen after the stream stops', async () => {
  host = await startPeer('fake_host.mjs', 'ignore', ['--hello-first', '--long', '20', '--stream', '1']);
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, Number(new URL(host.address).port));
  assert.equal(await desktop.ready, 'ready', desktop.log());
  await step({ op: 'wait', name: 'long name ', seconds: 60 });
  await step({ op: 'click', name: 'long name ' });
  await step({ op: 'wait', name: 'streamed all', seconds: 120 });

  const names = async () => (await step({ op: 'names' })).names.map(([, name]) => name);
  const streamed = `streamed ${'s'.repeat((1 << 20) - 11)}`;
  await until('the streamed line', async () => (await names()).some((name) => name.includes(streamed)), 60, desktop.log);
  const label = (list) => list.find((name) => /Working for \d/.test(name));
  assert.ok(label(await names()), JSON.stringify((await names()).map((name) => name.slice(0, 60))));
  // The list follows the end of the reply's wrapped MiB: its run header is scrolled far above.
  await until('the streamed line painted', async () => colours(await step({ op: 'where', name: 'streamed s' })) > 1,
    30, desktop.log);
  // Still running a while later: the label is there, the line unchanged.
  await new Promise((resolve) => { setTimeout(resolve, 2000); });
  assert.ok(label(await names()));
  const shown = (await names()).filter((name) => name.includes('streamed s'));
  assert.ok(shown.length > 0 && shown.every((name) => name.includes(streamed) && name.split('streamed s').length === 2));
});

// In the default theme's colours: danger under the pointer, the pressed fill
// while a press is held on it.
test('the stop button shows its hover and pressed fills, and a press let go off it stops nothing', async () => {
  const names = async () => (await step({ op: 'names' })).names.map(([, name]) => name);
  const stop = await step({ op: 'where', name: 'Stop', exact: true });
  const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });
  const fill = () => pixel(Math.round(stop.x + 5), Math.round(stop.y + stop.height / 2));
  x('mousemove', '--sync', String(Math.round(stop.x + stop.width / 2)), String(Math.round(stop.y + stop.height / 2)));
  await until('the hover fill', () => fill() === '4a1a24', 30, desktop.log);
  x('mousedown', '1');
  await until('the pressed fill', () => fill() === '5e2230', 30, desktop.log);
  x('mousemove', '--sync', String(Math.round(stop.x - 40)), String(Math.round(stop.y - 40)), 'mouseup', '1');
  await until('the resting look', () => !['4a1a24', '5e2230'].includes(fill()), 30, desktop.log);
  await new Promise((resolve) => { setTimeout(resolve, 500); });
  assert.ok((await names()).some((name) => /Working for \d/.test(name)), 'still running');
});

test('a desktop left alone on a running thread with a MiB streamed idles', async () => {
  host?.peer.stdin.end();
  await stopAll({ desktop, xvfb, root });
  let thread;
  ({ service, xvfb, desktop, thread } = await startDesktopWithThread(serviceRoot, 'busy'));
  const { pid } = await step({ op: 'pid' });
  // A reply that streams a MiB of prose in paragraphs, then nothing more while
  // its turn goes on.
  const line = (i) => `line ${i} of the long reply, words to wrap across the transcript's width.\n`;
  let text = '';
  for (let i = 0; text.length < (1 << 20) - 200; i += 1) text += line(i) + (i % 8 === 7 ? '\n' : '');
  text += 'the last streamed line\n';
  await service.queue('POST /v1/messages', {
    events: [
      { event: 'message_start', data: { type: 'message_start', message: { id: 'msg', type: 'message', role: 'assistant',
        model: MODEL, content: [], stop_reason: null, usage: { input_tokens: 100, output_tokens: 1 } } } },
      { event: 'content_block_start', data: { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } } },
      { event: 'content_block_delta', data: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } } },
    ],
    end: 'stall',
  });
  await step({ op: 'click', name: 'busy on local' });
  await step({ op: 'wait', name: 'Write to the agent', seconds: 30 });
  const client = await connect(service.port);
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'write at length', mode: 'prompt', model: MODEL });
  client.ws.close();
  await step({ op: 'wait', name: 'the last streamed line', seconds: 120 });
  await step({ op: 'wait', name: 'Working for ', seconds: 30 });

  // Its label still runs; nothing else changes. CPU time over wall time: a
  // desktop that draws all of the reply for each of the label's frames used
  // a third of a core here, one that draws what shows of it a fourteenth.
  const share = async (ms) => {
    const before = cpuSeconds(pid);
    const start = process.hrtime.bigint();
    await new Promise((resolve) => { setTimeout(resolve, ms); });
    const wall = Number(process.hrtime.bigint() - start) / 1e9;
    return { used: cpuSeconds(pid) - before, wall };
  };
  // The last redraws of what arrived take longer on a busy machine: once a
  // second passes under the bound, the desktop has come to rest.
  await until('the desktop at rest', async () => {
    const { used, wall } = await share(1000);
    return used / wall < 0.2;
  }, 60, desktop.log);
  const { used, wall } = await share(6000);
  assert.ok(used / wall < 0.2, `${used.toFixed(2)} s of CPU in ${wall.toFixed(1)} s`);
  assert.ok((await step({ op: 'names' })).names.some(([, name]) => /Working for \d/.test(name)));
});
