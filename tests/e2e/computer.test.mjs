// The computer tool through the built service: a prompt opens a private
// screen (a real headless sway operated by the real quv-driver beside the
// service), the agent reads it and moves its pointer, the thread receives its screen;
// turning the switch off closes it, and a killed service leaves no screen.
// The service runs outside any graphical session, as root when the tests do.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';

import {
  MODEL, connect, missingPrograms, runOf, screenPrograms, startService, streamed, textBlock, textOf, toolBlock,
} from './service_run.mjs';

const missing = missingPrograms(['sway', 'grim']);
const skip = missing.length ? `${missing.join(' and ')} not installed` : false;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_computer_'));
const project = path.join(root, 'project');
let programs;
let service;

before(async () => {
  if (missing.length) return;
  fs.mkdirSync(project);
  programs = screenPrograms();
  service = await startService(root, { programs, unset: ['DISPLAY', 'WAYLAND_DISPLAY'] });
});

beforeEach(async () => {
  await service?.reset();
});

after(() => {
  service?.stop();
  fs.rmSync(root, { recursive: true, force: true });
  if (programs) fs.rmSync(programs, { recursive: true, force: true });
});

async function until(check, what) {
  for (let i = 0; i < 500; i += 1) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 40));
  }
  assert.fail(`${what} did not happen within 20 s: ${service?.stderr.slice(-2000)}`);
}

// The screen's folder, read off the tool's answer.
function screenFolder(answer) {
  const display = /`WAYLAND_DISPLAY=([^`]+)`/.exec(answer);
  assert.ok(display, answer);
  return path.dirname(display[1]);
}

async function prompt(client, threadId, text, tools) {
  await client.ask({ type: 'prompt', thread_id: threadId, text, mode: 'prompt', model: MODEL, tools });
  return runOf(client, threadId);
}

async function newThread(client) {
  const added = await client.ask({ type: 'add_project', path: project });
  return (await client.ask({ type: 'create_thread', project_id: added.project.id })).thread.id;
}

const toolResults = (entries) => entries.filter((e) => e.body.type === 'tool_result').map((e) => e.body);

test('a shell launched on a private screen runs as the screen\'s user; refusals there say what to do next',
  { skip: skip || (process.getuid() !== 0 && 'the service runs as root only when the tests do') }, async () => {
    // Where the shell, as the screen's user, leaves what it found.
    const out = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_computer_probe_'));
    fs.chmodSync(out, 0o755);
    fs.chownSync(out, 65534, 65534);
    const probe = `{ id -u; id -g; id -G; grep -E '^Cap(Inh|Prm|Eff|Amb):' /proc/self/status;
      if ls ${service.dataDir} >/dev/null 2>&1; then echo data-read; else echo data-refused; fi; } > ${out}/probe.part
      mv ${out}/probe.part ${out}/probe`;
    await service.queue('POST /v1/messages',
      streamed([toolBlock('computer', { screen: 'private', width: 400, height: 300 })], 'tool_use'));
    await service.queue('POST /v1/messages', streamed([toolBlock('mcp__private_screen__launch_app',
      { path: '/bin/sh', additional_arguments: ['-c', probe] })], 'tool_use'));
    // The shell opened no window: nothing has the keyboard.
    await service.queue('POST /v1/messages', streamed([toolBlock('mcp__private_screen__type_text',
      { target: { kind: 'desktop', display_id: 'primary' }, text: 'ls' })], 'tool_use'));
    await service.queue('POST /v1/messages', streamed([toolBlock('mcp__private_screen__click',
      { pid: 1, window_id: 1, x: 5, y: 5 })], 'tool_use'));
    await service.queue('POST /v1/messages', streamed([toolBlock('computer', { screen: 'private', action: 'close' })], 'tool_use'));
    await service.queue('POST /v1/messages', streamed([textBlock('done')], 'end_turn'));
    const client = await connect(service.port);
    const threadId = await newThread(client);
    try {
      await client.ask({ type: 'prompt', thread_id: threadId, text: 'probe', mode: 'prompt', model: MODEL,
        tools: ['computer'] });
      const { entries, events } = await runOf(client, threadId);
      const [opened, launched, typed, clicked, closed] = toolResults(entries);
      assert.match(textOf(opened.content), /^Your private screen is open/, JSON.stringify(opened));

      await until(() => fs.existsSync(path.join(out, 'probe')), 'the shell\'s probe');
      const [uid, gid, groups, ...rest] = fs.readFileSync(path.join(out, 'probe'), 'utf8').trim().split('\n');
      assert.equal(uid, '65534');
      assert.equal(groups, gid, 'the shell has a supplementary group');
      for (const line of rest.slice(0, 4)) assert.match(line, /^Cap(Inh|Prm|Eff|Amb):\s+0+$/);
      assert.equal(rest[4], 'data-refused');

      // A screen served by its pixels advises only its own tools.
      const launchText = textOf(launched.content);
      assert.ok(!launched.is_error, launchText);
      assert.match(launchText, /Call get_desktop_state to see the screen/);
      assert.doesNotMatch(launchText, /get_window_state/);
      // Each refusal ends with the next step.
      for (const [refused, next] of [[typed, /\nNext: No window has the keyboard.*get_desktop_state.*launch_app by its path/],
        [clicked, /\nNext: This screen takes input by its pixels only\. Look at it with get_desktop_state/]]) {
        assert.equal(refused.is_error, true, JSON.stringify(refused));
        assert.match(textOf(refused.content), next);
      }
      assert.match(textOf(closed.content), /^Closed the private screen/);

      // The thread's last frame of the screen says it closed.
      const screens = events.filter((e) => e.type === 'screen');
      assert.equal(screens.at(-1)?.action, 'screen closed', JSON.stringify(screens.map((e) => e.action)));
      assert.equal(screens.at(-1).desktop, false);
    } finally {
      client.ws.close();
      fs.rmSync(out, { recursive: true, force: true });
    }
  });

test('the desktop of a service outside the graphical session says what to do', { skip }, async () => {
  await service.queue('POST /v1/messages', streamed([toolBlock('computer', { screen: 'desktop' })], 'tool_use'));
  await service.queue('POST /v1/messages', streamed([textBlock('no desktop')], 'end_turn'));
  const client = await connect(service.port);
  try {
    const threadId = await newThread(client);
    await client.ask({ type: 'prompt', thread_id: threadId, text: 'desktop', mode: 'prompt', model: MODEL,
      tools: ['computer'] });
    const [answer] = toolResults((await runOf(client, threadId)).entries);
    assert.equal(answer.is_error, true, JSON.stringify(answer));
    const said = textOf(answer.content);
    assert.match(said, /DISPLAY is not set/);
    assert.match(said, /tell the user to start the service from their desktop session, or to give it that session's DISPLAY/);
  } finally {
    client.ws.close();
  }
});

test('an agent opens, reads and points at a private screen; the thread sees it; the switch off closes it',
  { skip }, async () => {
    await service.queue('POST /v1/messages',
      streamed([toolBlock('computer', { screen: 'private', width: 400, height: 300 })], 'tool_use'));
    await service.queue('POST /v1/messages', streamed([toolBlock('mcp__private_screen__get_desktop_state', {})], 'tool_use'));
    // An empty screen has nothing to click: the pointer moves.
    await service.queue('POST /v1/messages', streamed([toolBlock('mcp__private_screen__move_cursor',
      { target: { kind: 'desktop', display_id: 'primary' }, x: 200, y: 150 })], 'tool_use'));
    // The last reply waits until the screen is read: a thread's screen is served while it runs.
    await service.queue('POST /v1/messages', { ...streamed([textBlock('done')], 'end_turn'), hold: 'screen read' });
    const client = await connect(service.port);
    const added = await client.ask({ type: 'add_project', path: project });
    const threadId = (await client.ask({ type: 'create_thread', project_id: added.project.id })).thread.id;
    let slice = null;
    await client.ask({ type: 'prompt', thread_id: threadId, text: 'look', mode: 'prompt', model: MODEL,
      tools: ['computer'] });
    const { entries, events } = await runOf(client, threadId, async (kind) => {
      if (kind !== 'screen' || slice) return;
      slice = await client.ask({ type: 'get_screen', thread_id: threadId });
      await service.control('release', { hold: 'screen read' });
    });

    const results = entries.filter((e) => e.body.type === 'tool_result').map((e) => e.body);
    assert.equal(results.length, 3, JSON.stringify(results));
    const opened = textOf(results[0].content);
    assert.match(opened, /^Your private screen is open/);
    const folder = screenFolder(opened);
    assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
    assert.ok(results[1].content.some((b) => b.type === 'image'), JSON.stringify(results[1]));
    assert.ok(!results[2].is_error, JSON.stringify(results[2]));
    const requests = await service.modelRequests();
    assert.ok(!requests[0].tools.some((t) => t.name.startsWith('mcp__private_screen__')));
    assert.ok(requests[1].tools.some((t) => t.name === 'mcp__private_screen__click'));

    // The screen reached the thread, the move with its caption
    // (its frame may come once the turn has ended).
    const clickFrame = (e) => e.type === 'screen' && e.action === 'move cursor';
    let clicked = events.find(clickFrame);
    if (!clicked) {
      const arrived = client.next((m) => m.thread_id === threadId && m.type === 'event' && clickFrame(m.event));
      // A bound only for the failure's message: a loaded machine may capture late.
      const late = new Promise((r) => { setTimeout(() => r(null), 60000).unref(); });
      clicked = (await Promise.race([arrived, late]))?.event;
    }
    assert.ok(clicked, JSON.stringify(events.filter((e) => e.type === 'screen')) + service.stderr.slice(-2000));
    assert.equal(clicked.desktop, false);
    assert.ok(slice, 'no screen frame reached the thread while it ran');
    assert.equal(slice.mime_type, 'image/jpeg');
    assert.ok(slice.total > 0 && slice.data.length > 0);

    // A prompt without the switch closes the screen in the background.
    await service.queue('POST /v1/messages', streamed([textBlock('no screen')], 'end_turn'));
    await prompt(client, threadId, 'stop looking', []);
    await until(() => !fs.existsSync(folder), 'the screen\'s removal');
    // The screen may go before the turn's request reaches the model.
    const asked = async () => (await service.modelRequests()).find((r) => JSON.stringify(r.messages).includes('stop looking'));
    await until(asked, 'the prompt reaching the model');
    assert.ok(!(await asked()).tools.some((t) => t.name.startsWith('mcp__private_screen__')));

    // A service killed outright takes its screens with it.
    await service.queue('POST /v1/messages',
      streamed([toolBlock('computer', { screen: 'private', width: 320, height: 200 })], 'tool_use'));
    await service.queue('POST /v1/messages', streamed([textBlock('open again')], 'end_turn'));
    const again = await prompt(client, threadId, 'look again', ['computer']);
    const reopened = screenFolder(textOf(again.entries.find((e) => e.body.type === 'tool_result').body.content));
    assert.ok(fs.existsSync(reopened));
    client.ws.close();
    service.stop();
    service = null;
    await until(() => !fs.existsSync(reopened), 'the killed service\'s screen removal');
  });
