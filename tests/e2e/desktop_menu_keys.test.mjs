// A menu's nested list longer than the menu, on the real window: the arrow
// keys scroll the composer's list of all models to the row they reach, and
// back up to its first.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { connect, startService } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_menu_keys_'));
const project = path.join(root, 'project');
let service;
let xvfb;
let desktop;
const { step, shown } = driverSteps(() => desktop);
const until = (what, check) => waitFor(what, check, 30, () => desktop.log());
const keys = (key, times) => execFileSync('xdotool', ['key', '--delay', '40', ...Array(times).fill(key)],
  { env: { ...process.env, DISPLAY: xvfb.display } });
const label = (i) => `Model ${String(i).padStart(2, '0')}`;

before(async () => {
  fs.mkdirSync(project);
  service = await startService(root);
  await service.control('reset', {});
  const ids = Array.from({ length: 30 }, (_, i) => `test-model-${String(i).padStart(2, '0')}`);
  await service.queue('GET /v1/models?client_version=velmoran', {
    json: { models: ids.map((id, i) => ({ id, display_name: label(i), context_window: 200000, max_tokens: 8192 })) },
  });
  await service.queue('GET /v1/models', { json: { data: ids.map((id) => ({ id, owned_by: 'anthropic' })) } });
  const client = await connect(service.port);
  await client.ask({ type: 'add_project', path: project });
  client.ws.close();
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, service.port, {}, [project]);
  assert.equal(await desktop.ready, 'ready', desktop.log());
});

after(() => stopAll({ desktop, service, xvfb, root }));

// Where a row is against the menu around it, once both are on the screen.
async function rowInMenu(name) {
  const { boxes } = await step({ op: 'boxes' });
  const menu = boxes.find(([r]) => r === 'menu' || r === 'popup menu');
  const row = boxes.find(([r, n]) => r === 'menu item' && n === name);
  if (!menu || !row) return null;
  const [, , , menuTop, , menuHeight] = menu;
  const [, , , top, , height] = row;
  return top >= menuTop && top + height <= menuTop + menuHeight ? { menu, row } : null;
}

test('the keys scroll the list of all models to the row they reach and back', async () => {
  await shown('Create thread in project');
  await step({ op: 'click', name: 'Model', exact: true, role: 'push button' });
  await step({ op: 'click', name: 'All models', exact: true });
  await shown(label(0));
  assert.equal(await rowInMenu(label(29)), null, 'the list is longer than its menu');
  keys('Down', 20);
  await until(`${label(20)} scrolled into the menu`, () => rowInMenu(label(20)));
  keys('Up', 20);
  await until(`${label(0)} scrolled back into the menu`, () => rowInMenu(label(0)));
});
