// The window on screens smaller than its default size, fresh and with a
// saved placement: it opens inside the screen with its caption on it, the
// first run's steps show a cue where their controls run below the fold, and
// a thread's header keeps its title at 640 px and at the largest text size.
// Each case runs the desktop on an X server of that size, with no window
// manager to move what the program asked for.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { driverSteps, markOnboarded, startDesktop, startX, stopAll, until } from './desktop_run.mjs';
import { overlap, painted, screenshot, settled } from './desktop_paint.mjs';
import { connect, freePort, startService } from './service_run.mjs';

let running = {};
const { step, shown, gone } = driverSteps(() => running.desktop);

// The desktop on a fresh X server of `size`, its own service on a free
// port: the window is all these tests look at.
async function open(size, { firstRun = false, saved } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_window_'));
  const dataDir = path.join(root, 'desktop-data');
  if (saved) {
    markOnboarded(dataDir);
    execFileSync('sqlite3', [path.join(dataDir, 'desktop.db'), `INSERT INTO kv VALUES ('window', '${saved}');`]);
  }
  const xvfb = await startX(size);
  const desktop = startDesktop(root, xvfb.display, await freePort(), {}, [], { firstRun });
  running = { desktop, xvfb, root };
  assert.equal(await desktop.ready, 'ready', desktop.log());
  return running;
}

async function close() {
  if (!running.root) return;
  await stopAll(running);
  running = {};
}

after(close);

// The program's window as the X server places it: {x, y, width, height}.
function windowBox(display) {
  const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } }).toString();
  const id = xdo('search', '--onlyvisible', '--class', 'velmoran').trim().split('\n')[0];
  const shape = xdo('getwindowgeometry', '--shell', id);
  const field = (name) => Number(new RegExp(`^${name}=(-?\\d+)$`, 'm').exec(shape)[1]);
  return { x: field('X'), y: field('Y'), width: field('WIDTH'), height: field('HEIGHT') };
}

function onScreen(box, size) {
  const [width, height] = size.split('x').map(Number);
  return box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height;
}

test('the window opens inside screens smaller than its default size', async () => {
  const cases = [
    { size: '1024x640' },
    { size: '800x600' },
    { size: '640x480' },
    // Saved when the screen was larger: the default instead, fitted.
    { size: '1024x640', saved: 'windowed -38 -40 1100 720' },
    // Its caption was above the screen's top edge: moved down onto it.
    { size: '1024x640', saved: 'windowed 40 -10 900 560', expect: { x: 40, y: 0, width: 900, height: 560 } },
  ];
  for (const c of cases) {
    const { desktop, xvfb } = await open(c.size, { firstRun: !c.saved, saved: c.saved });
    await until('the window shown', async () => {
      try { return windowBox(xvfb.display); } catch { return null; }
    }, 30, desktop.log);
    const box = windowBox(xvfb.display);
    assert.ok(onScreen(box, c.size), `${JSON.stringify(c)}: ${JSON.stringify(box)}\n${desktop.logFiles()}`);
    if (c.expect) assert.deepEqual(box, c.expect);
    // The window's own caption buttons are on the screen and painted (the
    // window may be mapped before its first frame reaches the screen).
    const closeButton = await step({ op: 'where', name: 'Close' });
    assert.ok(onScreen(closeButton, c.size), `${JSON.stringify(c)}: close at ${JSON.stringify(closeButton)}`);
    await until(`${JSON.stringify(c)}: the close button painted`, () => painted(screenshot(xvfb.display), closeButton),
      30, desktop.log);
    await close();
  }
});

test('a first-run step taller than the window shows a cue that scrolls to the rest', async () => {
  const cases = [
    { size: '1024x640', step: 'Choose a look', continues: 0, hidden: 'Text size' },
    { size: '640x480', step: 'Connect your proxy', continues: 1, hidden: 'Save' },
  ];
  for (const c of cases) {
    await open(c.size, { firstRun: true });
    await step({ op: 'click', name: 'Set up' });
    for (let i = 0; i < c.continues; i += 1) {
      await shown('Continue');
      await step({ op: 'click', name: 'Continue' });
    }
    await shown(c.step);
    await shown('More below');
    const cue = await step({ op: 'where', name: 'More below' });
    await until(`${c.size}: the cue painted`, () => painted(screenshot(running.xvfb.display), cue), 30, running.desktop.log);
    await step({ op: 'click', name: 'More below' });
    await gone('More below');
    // What was below the fold now lies above the step's buttons.
    const hidden = await step({ op: 'where', name: c.hidden });
    const next = await step({ op: 'where', name: 'Continue' });
    assert.ok(hidden.y + hidden.height <= next.y, `${c.size}: ${JSON.stringify(hidden)} under ${JSON.stringify(next)}`);
    await close();
  }
});

test('a narrow window keeps the thread\'s title in its header and makes room for the side panel', async () => {
  const cases = [
    { size: '640x480', fonts: 13 },
    { size: '800x600', fonts: 16 },
    // At the largest text size even the sidebar's room is not enough for the side panel.
    { size: '1024x700', fonts: 24, noPanel: true },
  ];
  for (const c of cases) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_header_'));
    const project = path.join(root, 'a-project-with-a-long-name');
    fs.mkdirSync(project);
    const service = await startService(root);
    await service.reset();
    const client = await connect(service.port);
    const { project: added } = await client.ask({ type: 'add_project', path: project });
    const { thread } = await client.ask({ type: 'create_thread', project_id: added.id, name: 'the header title' });
    await client.ask({ type: 'pin_thread', id: 9, thread_id: thread.id, pinned: true });
    client.ws.close();
    fs.mkdirSync(path.join(root, 'desktop-config'), { recursive: true });
    fs.writeFileSync(path.join(root, 'desktop-config', 'config.toml'), `[fonts]\nsize = ${c.fonts}\n`);
    const xvfb = await startX(c.size);
    const desktop = startDesktop(root, xvfb.display, service.port);
    running = { desktop, service, xvfb, root };
    assert.equal(await desktop.ready, 'ready', desktop.log());
    await step({ op: 'click', name: 'the header title on local' });
    const { boxes, shot } = await until('the header', async () => {
      const now = await settled(step, xvfb.display);
      return now.boxes.some(([role, name]) => role === 'heading' && name === 'the header title') ? now : null;
    }, 30, desktop.log);
    // The header's own, after its heading (the sidebar's card holds the title too).
    const header = boxes.findIndex(([r, n]) => r === 'heading' && n === 'the header title');
    const found = (role, name) => boxes.slice(header).find(([r, n]) => r === role && n === name)?.slice(2);
    const box = ([x, y, width, height]) => ({ x, y, width, height });
    const title = found('label', 'the header title');
    const copy = found('push button', 'Copy thread id');
    assert.ok(title && copy, `${JSON.stringify(c)}: ${JSON.stringify(boxes)}`);
    assert.ok(title[2] >= 40, `${JSON.stringify(c)}: the title is ${title[2]} px wide`);
    assert.ok(painted(shot, box(title)), `${JSON.stringify(c)}: the title is not painted`);
    assert.ok(!overlap(box(title), box(copy)), `${JSON.stringify(c)}: ${title} over ${copy}`);
    // The project's crumb, where there is room for it, is clear of both, and
    // no control of the header lies over the title or the crumb.
    const crumb = found('link', 'a-project-with-a-long-name');
    if (crumb) assert.ok(!overlap(box(crumb), box(title)) && !overlap(box(crumb), box(copy)), `${JSON.stringify(c)}: ${crumb}`);
    for (const name of ['Copy thread id', 'Snooze thread', 'Unpin thread', 'Archive thread', 'Delete', 'Show side panel']) {
      const control = found('push button', name);
      assert.ok(control, `${JSON.stringify(c)}: no ${name}`);
      for (const under of [title, crumb].filter(Boolean)) {
        assert.ok(!overlap(box(control), box(under)), `${JSON.stringify(c)}: ${name} ${control} over ${under}`);
      }
    }
    await step({ op: 'click', name: 'Show side panel' });
    if (c.noPanel) {
      await shown('The window is too narrow for the side panel; make it wider');
    } else {
      // No room for the side panel beside the transcript: the sidebar makes it.
      await shown('panel-resize');
      await gone('Hide sidebar');
    }
    await close();
  }
});
