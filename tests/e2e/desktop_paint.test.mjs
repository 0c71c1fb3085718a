// What a new user sees, checked against the screen rather than only the
// access tree: every showing text, control and picture the tree lists must
// have painted pixels in its box. Run over each first-run step, the window
// with a thread open, each Settings tab, the Usage view and two toasts, at
// 1280×800 and again at 640×480, where the caption's buttons must stay
// clear and the main column keeps a usable width.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, launchAgain, startDesktop, startX, stopAll } from './desktop_run.mjs';
import { inside, overlap, settled, unpaintedBoxes } from './desktop_paint.mjs';
import { MODEL, connect, startService, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_paint_'));
const project = path.join(root, 'project');
// The dialogs by their names and role: a sidebar button is named "Settings" too.
const SETTINGS_DIALOG = { name: 'Settings', role: 'dialog' };
const USAGE_DIALOG = { name: 'Usage', role: 'dialog' };
const SETTINGS_TABS = ['General', 'Proxy', 'Thread titles', 'Agent', 'MCP servers', 'Hosts', 'Forge providers'];
let service;
let xvfb;
let desktop;
const { step, shown, gone } = driverSteps(() => desktop);
const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
const boxOf = ([, , bx, by, width, height]) => ({ x: bx, y: by, width, height });

// A message's own actions, a toast's and a thread card's show while the
// pointer is over them (a card's duration may or may not reach under them).
const MESSAGE_ACTIONS = ['Edit and send again from here', 'Pin', 'Copy'];
const hoverOnly = (boxes) => {
  const hovered = boxes.filter(([role, name]) => role === 'alert' || (role === 'list item' && name.endsWith(' on local')))
    .map(boxOf);
  return ([role, name, box]) => MESSAGE_ACTIONS.includes(name)
    || (role === 'push button' && hovered.some((row) => inside(box, row)));
};

// Every drawn box of the screen (or of the dialog `within`) holds paint.
async function paintedAsListed(what, within) {
  const { boxes, shot } = await settled(step, xvfb.display, within);
  const blank = unpaintedBoxes(shot, boxes, hoverOnly(boxes));
  assert.deepEqual(blank, [], `${what}: listed but not painted\n${JSON.stringify(blank)}`);
  return boxes;
}

const named = (boxes, role, name) => boxes.find(([r, n]) => r === role && n === name);

// The caption's three buttons overlap no other control.
function captionClear(what, boxes) {
  const caption = ['Minimize', 'Maximize', 'Restore', 'Close'].map((n) => named(boxes, 'push button', n)).filter(Boolean);
  assert.ok(caption.length >= 3, `${what}: no caption buttons\n${JSON.stringify(boxes)}`);
  const controls = boxes.filter((b) => ['push button', 'toggle button', 'page tab'].includes(b[0]) && !caption.includes(b));
  for (const button of caption) {
    const hit = controls.filter((c) => overlap(boxOf(c), boxOf(button)));
    assert.deepEqual(hit, [], `${what}: ${button[1]} is covered`);
  }
}

function resize(width, height) {
  const id = x('search', '--name', '^Velmoran$').trim().split('\n')[0];
  x('windowmove', id, '0', '0', 'windowsize', '--sync', id, String(width), String(height));
}

async function windowIs(width, height) {
  for (let tries = 0; tries < 300; tries += 1) {
    const frame = (await step({ op: 'boxes' })).boxes[0];
    if (frame[4] === width && frame[5] === height) return;
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
  throw new Error(`the window never became ${width}×${height}`);
}

// A toast leaves 8 s after it came, however busy the machine: two are
// raised, one after the other (the window waits for one launch folder at a
// time; each folder is missing, which it says in a toast), until a still
// window holds both. Gives the boxes and the two cards.
async function twoToasts(width) {
  // Whether the toast showed; it may be gone again.
  const raise = async (folder) => {
    await launchAgain(desktop, root, xvfb.display, folder);
    return (await desktop.send({ op: 'wait', name: `Can't open ${folder}`, seconds: 30 })).ok;
  };
  const seen = [];
  for (let round = 1; round <= 5; round += 1) {
    const short = path.join(root, `gone-${width}-${round}`);
    const long = path.join(root, `${'a-folder-name-that-goes-on-'.repeat(8)}gone-${width}-${round}`);
    if (await raise(short) && await raise(long)) {
      const toasts = await paintedAsListed('two toasts');
      const cards = [short, long].map((p) => toasts.find(([r, n]) => r === 'alert' && n.startsWith(`Can't open ${p}`)));
      if (cards.every(Boolean)) return { toasts, cards };
      seen.push(toasts.filter(([r]) => r === 'alert'));
    }
  }
  throw new Error(`two toasts were never on screen together: ${JSON.stringify(seen)}`);
}

before(async () => {
  fs.mkdirSync(project);
  service = await startService(root);
  await service.reset();
  const client = await connect(service.port);
  const { project: added } = await client.ask({ type: 'add_project', path: project });
  await service.queue('POST /v1/messages', streamed([textBlock(
    'A reply long enough to wrap over several lines of the transcript at any width the window may have, '
    + 'so that a column too narrow shows as many short lines.')], 'end_turn'));
  await client.ask({ type: 'create_thread', project_id: added.id, name: 'painted', prompt: { text: 'hello', model: MODEL } });
  client.ws.close();
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, service.port, {}, [], { firstRun: true });
  assert.equal(await desktop.ready, 'ready', desktop.log());
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('each first-run step paints what it lists', async () => {
  await shown('Set up');
  await paintedAsListed('the welcome');
  x('key', 'Return');
  await shown('Choose a look');
  await paintedAsListed('the look step');
  await step({ op: 'click', name: 'Continue' });
  await shown('Connect your proxy');
  const proxy = await paintedAsListed('the proxy step');
  // One explanation: the step's own, not the Settings tab's as well.
  assert.ok(!proxy.some(([, n]) => n.includes('reaches every model')), JSON.stringify(proxy));
  await step({ op: 'click', name: 'Continue' });
  await shown('Add a project');
  await shown('Your project');
  await step({ op: 'click', name: 'Add another' });
  await shown('desktop-config');
  await paintedAsListed('the projects step');
  await step({ op: 'click', name: 'Start a thread' });
  await gone('Add a project');
});

for (const [width, height] of [[1280, 800], [640, 480]]) {
  test(`at ${width}×${height} the window, Settings, Usage and toasts paint what they list`, async () => {
    resize(width, height);
    await windowIs(width, height);
    await step({ op: 'click', name: 'painted on local' });
    await shown('so that a column too narrow');
    const main = await paintedAsListed('the open thread');
    captionClear('the open thread', main);
    // The transcript's column keeps room for words, not a letter a line.
    const reply = main.find(([, n]) => n.includes('so that a column too narrow'));
    assert.ok(reply && reply[4] >= 300, `the reply is ${reply?.[4]} px wide`);

    await step({ op: 'click', name: 'Settings' });
    for (const tab of SETTINGS_TABS) {
      await step({ op: 'click', name: tab });
      await paintedAsListed(`Settings › ${tab}`, SETTINGS_DIALOG);
    }
    x('key', 'Escape');
    await step({ op: 'wait', ...SETTINGS_DIALOG, exact: true, gone: true, seconds: 30 });

    await step({ op: 'click', name: 'Usage' });
    await shown('Your usage');
    await paintedAsListed('Usage', USAGE_DIALOG);
    x('key', 'Escape');
    await step({ op: 'wait', ...USAGE_DIALOG, exact: true, gone: true, seconds: 30 });

    // Two toasts, the second long enough to wrap: each card holds its lines, neither covers the other or Send.
    const { toasts, cards } = await twoToasts(width);
    const [first, second] = cards.map(boxOf);
    assert.ok(!overlap(first, second), JSON.stringify([first, second]));
    assert.ok(second.height >= first.height + 12, `a wrapped toast is as tall as a one-line one: ${JSON.stringify([first, second])}`);
    const send = named(toasts, 'push button', 'Send');
    assert.ok(send, 'no Send button');
    for (const card of [first, second]) assert.ok(!overlap(card, boxOf(send)), 'a toast covers Send');
    // They go by themselves, leaving the next size's screens uncovered.
    await gone("Can't open");
  });
}
