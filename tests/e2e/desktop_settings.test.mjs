// Settings in the desktop window: the real service as "local", the desktop
// on an X server of its own, read through AT-SPI and clicked with xdotool,
// and what the page wrote read back with Python's own TOML reader.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startServiceAndDesktop, stopAll, until } from './desktop_run.mjs';
import { MODEL, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_settings_'));
let service;
let xvfb;
let desktop;

const { step, shown, gone } = driverSteps(() => desktop);
const key = (name) => execFileSync('xdotool', ['key', name], { env: { ...process.env, DISPLAY: xvfb.display } });
const setting = (name) => execFileSync('/usr/bin/python3', ['-c',
  'import sys, tomllib\nd = tomllib.load(open(sys.argv[1], "rb"))\nfor k in sys.argv[2].split("."): d = d[k]\nprint(d, end="")',
  path.join(root, 'desktop-config', 'config.toml'), name]).toString();

before(async () => {
  ({ service, xvfb, desktop } = await startServiceAndDesktop(root));
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('the page writes what its controls show, and Escape closes its menu, then the page', async () => {
  await step({ op: 'click', name: 'Settings' });
  await shown('Appearance');
  await shown('Saved to ');
  await step({ op: 'click', name: 'Theme velmoran-dark' });
  await step({ op: 'click', name: 'carbon' });
  await until('theme = "carbon"', () => setting('theme') === 'carbon', 30, desktop.log);

  await step({ op: 'click', name: 'Agent' });
  await shown('Move a bash command still running after 10 s to the background');
  await step({ op: 'click', name: 'tool-async-bash' });
  await gone('Move a bash command still running after 10 s to the background');
  await until('async_bash off', () => setting('tools.async_bash') === 'False', 30, desktop.log);

  await step({ op: 'click', name: 'Proxy' });
  await shown('CLIProxyAPI');
  await shown('Management key');

  await step({ op: 'click', name: 'General' });
  await step({ op: 'click', name: 'Pattern ' });
  await shown('contours');
  key('Escape');
  await gone('contours');
  await shown('Appearance');
  key('Escape');
  await gone('Appearance');
});

test('the page closes on a press on its margin, not on a drag out of it', async () => {
  const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });
  await step({ op: 'click', name: 'Settings' });
  await shown('Appearance');
  const { boxes } = await step({ op: 'boxes' });
  const dialog = boxes.find(([role]) => role === 'dialog');
  if (!dialog) throw new Error(`no dialog: ${JSON.stringify(boxes.map(([r, n]) => [r, n]))}`);
  const [, , left, top, width, height] = dialog;
  const margin = [String(Math.round(left - 12)), String(Math.round(top + height / 2))];
  // Pressed in the card, released on the margin: a selection's drag, say.
  x('mousemove', String(Math.round(left + width / 2)), String(Math.round(top + height / 2)));
  x('mousedown', '1');
  x('mousemove', ...margin);
  x('mouseup', '1');
  await new Promise((resolve) => { setTimeout(resolve, 500); });
  await shown('Appearance');
  // The press on the margin closes it before any release.
  x('mousemove', ...margin);
  x('mousedown', '1');
  try {
    await gone('Appearance');
  } finally {
    x('mouseup', '1');
  }
});

test('the title sample takes several lines: Enter breaks the line, the submit key names it', async () => {
  const config = path.join(root, 'desktop-config', 'config.toml');
  const before = fs.existsSync(config) ? fs.readFileSync(config) : null;
  fs.writeFileSync(config, `[title]\nmodel = "${MODEL}"\nreasoning = "low"\nprompt = "Name it."\n`);
  await service.queue('POST /v1/messages', streamed([textBlock('Two lines named')], 'end_turn'));
  try {
    await step({ op: 'click', name: 'Settings' });
    await step({ op: 'click', name: 'Thread titles' });
    await shown(MODEL);
    await step({ op: 'click', name: 'Test' });
    await step({ op: 'click', name: 'A first message to name' });
    key('ctrl+a');
    const type = (text) => execFileSync('xdotool', ['type', '--delay', '20', text],
      { env: { ...process.env, DISPLAY: xvfb.display } });
    type('first line');
    key('Return');
    type('second line');
    const sample = async () => (await step({ op: 'text', name: 'A first message to name' })).text;
    await until('both lines in the sample', async () => (await sample()) === 'first line\nsecond line', 30, desktop.log);
    key('ctrl+Return');
    await shown('\u201cTwo lines named\u201d');
    const naming = (await service.modelRequests()).at(-1);
    assert.match(JSON.stringify(naming.messages), /first line\\nsecond line/);
  } finally {
    if (before) fs.writeFileSync(config, before);
    else fs.rmSync(config);
  }
  key('Escape');
  await gone('Thread titles');
});
