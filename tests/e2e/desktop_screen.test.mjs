// The agent's screen beside its thread, pulled from the real service: an
// agent opens a private screen (a headless sway run by the real quv-driver)
// and moves its pointer there; the open thread's side panel shows the frame
// the desktop fetched with get_screen, centred and in its own shape, with the
// action that made it, and a click enlarges it over the window until Escape.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import {
  MODEL, connect, missingPrograms, screenPrograms, startService, streamed, textBlock, toolBlock,
} from './service_run.mjs';

const missing = missingPrograms(['sway', 'grim']);
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_screen_'));
const project = path.join(root, 'project');
let programs;
let service;
let xvfb;
let desktop;
let thread;

const { step, shown, gone } = driverSteps(() => desktop);
const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
const until = (what, check, seconds = 30) => waitFor(what, check, seconds,
  () => `${desktop?.log().slice(-3000)}\n${service?.stderr.slice(-3000)}`);

before(async () => {
  if (missing.length) return;
  fs.mkdirSync(project);
  programs = screenPrograms();
  service = await startService(root, { programs });
  await service.reset();
  const client = await connect(service.port);
  const added = await client.ask({ type: 'add_project', path: project });
  ({ thread } = await client.ask({ type: 'create_thread', project_id: added.project.id, name: 'looker' }));
  client.ws.close();
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, service.port);
  assert.equal(await desktop.ready, 'ready', desktop.log());
});

after(async () => {
  await stopAll({ desktop, service, xvfb, root });
  if (programs) fs.rmSync(programs, { recursive: true, force: true });
});

test('the open thread shows the agent\'s screen as the service serves it, and enlarges it on a click',
  { skip: missing.length ? `${missing.join(' and ')} not installed` : false }, async () => {
    await step({ op: 'click', name: 'looker on local' });
    await until('the thread open', async () => (await step({ op: 'names' })).names.some(
      ([role, n]) => role === 'heading' && n === 'looker'));
    await service.queue('POST /v1/messages',
      streamed([toolBlock('computer', { screen: 'private', width: 400, height: 800 })], 'tool_use'));
    await service.queue('POST /v1/messages', streamed([toolBlock('mcp__private_screen__move_cursor',
      { target: { kind: 'desktop', display_id: 'primary' }, x: 200, y: 400 })], 'tool_use'));
    // The thread runs until the screen has been looked at: its screen is served while it runs.
    await service.queue('POST /v1/messages', { ...streamed([textBlock('looked')], 'end_turn'), hold: 'looked at' });
    const client = await connect(service.port);
    await client.ask({ type: 'prompt', thread_id: thread.id, text: 'look', mode: 'prompt', model: MODEL,
      tools: ['computer'] });
    client.ws.close();

    // A decoded frame is shown as an image, under it what the agent did.
    await shown('agent screen', 40);
    await shown('move cursor', 40);
    const frame = await step({ op: 'where', name: 'agent screen' });
    assert.ok(frame.width > 0 && frame.height > 0, JSON.stringify(frame));
    // The box keeps the frame's shape, 400 × 800, not the empty box's 16:10.
    assert.ok(Math.abs(frame.width / frame.height - 0.5) < 0.05, JSON.stringify(frame));

    const handle = await step({ op: 'where', name: 'panel-resize' });
    await step({ op: 'click', name: 'agent screen' });
    await shown('agent screen enlarged');
    // Narrower than the panel (at most 320 px high), the box sits in its
    // middle: the panel runs from its resize handle to the window's edge.
    const window = await step({ op: 'where', name: 'agent screen enlarged' });
    const middle = (handle.x + handle.width / 2 + window.x + window.width) / 2;
    assert.ok(Math.abs(frame.x + frame.width / 2 - middle) < 8, JSON.stringify({ frame, handle, window }));
    xdo('key', 'Escape');
    await gone('agent screen enlarged');
    assert.ok(await step({ op: 'where', name: 'agent screen' }));
    await service.control('release', { hold: 'looked at' });
    await shown('looked');

    // The agent closes the screen: the caption ends with it.
    await service.queue('POST /v1/messages',
      streamed([toolBlock('computer', { screen: 'private', action: 'close' })], 'tool_use'));
    await service.queue('POST /v1/messages', streamed([textBlock('closed')], 'end_turn'));
    const closer = await connect(service.port);
    await closer.ask({ type: 'prompt', thread_id: thread.id, text: 'close it', mode: 'prompt', model: MODEL,
      tools: ['computer'] });
    closer.ws.close();
    await shown('screen closed', 40);
    await gone('move cursor');
    assert.ok(!desktop.log().includes('desktop exited'));
  });
