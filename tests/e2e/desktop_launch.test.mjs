// Later launches on a running desktop's data folder, through the real
// program: each hands its folder over and exits, the running window opens
// it as a project of "local", and the window keeps listening, so no second
// desktop ever starts on the same folder.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { startService } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_launch_'));
let service;
let xvfb;
let desktop;
const { shown } = driverSteps(() => desktop);
const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.log());
const projects = () => execFileSync('sqlite3', [path.join(service.dataDir, 'service.db'), 'SELECT path FROM projects'])
  .toString().trim().split('\n').filter(Boolean);

// One more launch of the program on the running desktop's folders; its exit
// code, or a failure when it is still running after 60 s (it became a desktop).
function launch(folder) {
  const child = spawn(path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_desktop'),
    ['--data-dir', desktop.dataDir, '--config-dir', path.join(root, 'desktop-config'), folder],
    { env: { ...process.env, HOME: root, DISPLAY: xvfb.display, QT_QPA_PLATFORM: 'xcb', VELMORAN_PORT: String(service.port) },
      stdio: 'ignore' });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill(); reject(new Error(`the launch of ${folder} did not hand over`)); }, 60000);
    child.on('exit', (code) => { clearTimeout(timer); resolve(code); });
  });
}

before(async () => {
  for (const name of ['alpha', 'beta']) fs.mkdirSync(path.join(root, name));
  service = await startService(root);
  await service.reset();
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, service.port);
  assert.equal(await desktop.ready, 'ready', desktop.log());
  await shown('Velmoran');
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('two launches into a running window each open their folder and the window keeps listening', async () => {
  for (const name of ['alpha', 'beta']) {
    const folder = path.join(root, name);
    assert.equal(await launch(folder), 0);
    await until(`${name} added on local`, async () => projects().includes(folder));
    await shown(`Create thread in ${name}`);
  }
  const handedOver = desktop.logFiles().split('another launch handed over').length - 1;
  assert.equal(handedOver, 2, desktop.logFiles());
  assert.ok(!desktop.logFiles().includes('desktop exited'));
});
