// Updates through the desktop: its "local" host is the real service started
// as the installed one (no folder options) and both ask one release feed.
// The host's update fails on a signature of another release, then starts
// its signed installer; the desktop downloads its own, and "Restart to
// update" starts it with the desktop's pid and the desktop's window closes.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until } from './desktop_run.mjs';
import { freePort, signInstaller as signature, startProxy } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_update_'));
let feed;
let service;
let xvfb;
let desktop;

after(async () => {
  feed?.proxy.stdin.end();
  service?.kill('SIGKILL');
  await stopAll({ desktop, xvfb, root });
});

test('a host and the desktop update from the feed', async () => {
  const dataDir = path.join(root, 'data', 'velmoran');
  feed = await startProxy(dataDir);
  const installer = path.join(root, 'setup-0.0.13.sh');
  fs.writeFileSync(installer, '#!/bin/sh\necho "$@" > "$0.ran"\n');
  const url = `${feed.proxyBase}/files/setup-0.0.13.sh`;
  const release = { json: { version: '0.0.13', url } };
  const good = signature(installer, 'velmoran 0.0.13 linux-x86_64');
  const file = { body_base64: fs.readFileSync(installer).toString('base64') };
  // The first checks of the host and of the desktop are counted; the desktop fetches at once.
  await feed.queue('GET /feed/linux-x86_64?count=week', release);
  await feed.queue('GET /feed/linux-x86_64?count=week', release);
  await feed.queue('GET /files/setup-0.0.13.sh.minisig', { body: good });
  await feed.queue('GET /files/setup-0.0.13.sh', file);
  // The host's model list, so no toast of its failure covers the sidebar's foot.
  for (let i = 0; i < 4; i += 1) {
    await feed.queue('GET /v1/models?client_version=velmoran', { json: { models: [] } });
    await feed.queue('GET /v1/models', { json: { data: [] } });
  }

  const port = await freePort();
  const env = {
    ...process.env, HOME: root, XDG_DATA_HOME: path.join(root, 'data'), XDG_CONFIG_HOME: path.join(root, 'config'),
    VELMORAN_BIND: '127.0.0.1', VELMORAN_PORT: String(port), VELMORAN_UPDATE_URL: `${feed.proxyBase}/feed/`,
  };
  service = spawn(path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_service'), [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let serviceLog = '';
  service.stderr.on('data', (d) => { serviceLog += d; });
  const serviceExit = new Promise((resolve) => { service.on('exit', (code) => resolve(code)); });
  await until('the service', () => serviceLog.includes(`listening on ws://127.0.0.1:${port}/ws`), 30, () => serviceLog);

  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, port, { VELMORAN_UPDATE_URL: `${feed.proxyBase}/feed/` });
  assert.equal(await desktop.ready, 'ready', desktop.log());
  const { step, shown } = driverSteps(() => desktop);
  const log = () => `${desktop.log()}\n${desktop.logFiles()}`;
  await until('the ready installer', () => /update ready version=0\.0\.13/.test(desktop.logFiles()), 60, log);
  // The host's offer comes with its answer to the check sent on connecting.
  await until('the host offer', async () => {
    await step({ op: 'click', name: 'Updates' });
    if ((await desktop.send({ op: 'wait', name: 'Update local', seconds: 2 })).ok) return true;
    await step({ op: 'click', name: 'Updates' });
    return false;
  }, 60, () => `${serviceLog}\n${log()}`);
  await shown('Velmoran 0.0.13 is ready');
  assert.match(desktop.logFiles(), /checking for updates endpoint=http:\/\/127\.0\.0\.1:\d+\/feed\n/);

  // A signature of another release: the host refuses, and offers it again.
  await feed.queue('GET /feed/linux-x86_64', release);
  await feed.queue('GET /files/setup-0.0.13.sh.minisig', { body: signature(installer, 'velmoran 0.0.14 linux-x86_64') });
  await feed.queue('GET /files/setup-0.0.13.sh', file);
  await step({ op: 'click', name: 'Update local' });
  await shown('local: the update failed: the signature is for "velmoran 0.0.14 linux-x86_64", not 0.0.13 on linux-x86_64');

  await feed.queue('GET /feed/linux-x86_64', release);
  await feed.queue('GET /files/setup-0.0.13.sh.minisig', { body: good });
  await feed.queue('GET /files/setup-0.0.13.sh', file);
  await step({ op: 'click', name: 'Updates' });
  await step({ op: 'click', name: 'Update local' });
  await shown('local restarts as Velmoran 0.0.13');
  assert.equal(await serviceExit, 0);
  const hostRan = path.join(dataDir, 'updates-service', 'setup-0.0.13.sh.ran');
  await until('the host installer', () => fs.existsSync(hostRan));

  // The desktop's own: started with its pid, and the desktop quits.
  const { pid } = await step({ op: 'pid' });
  await step({ op: 'click', name: 'Updates' });
  await step({ op: 'click', name: 'Restart to update' });
  const ran = path.join(desktop.dataDir, 'updates', 'setup-0.0.13.sh.ran');
  await until('the desktop installer', () => fs.existsSync(ran) && fs.readFileSync(ran, 'utf8'), 30, log);
  assert.equal(fs.readFileSync(ran, 'utf8'), `/SILENT /SUPPRESSMSGBOXES /NORESTART /UPDATE /WAITPID=${pid}\n`);
  assert.match(log(), /installer started, quitting/);
  const windows = () => {
    try {
      return execFileSync('xdotool', ['search', '--name', '^Velmoran$'], { env: { ...process.env, DISPLAY: xvfb.display } })
        .toString().trim();
    } catch { return ''; }
  };
  await until('the window closed', () => windows() === '', 30, log);
  // Ended (a zombie until the driver reaps it), so the installer's wait ends too.
  const running = () => {
    try { return !/^\d+ \(.*\) [ZX]/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
  };
  await until('the desktop ended', () => !running(), 30, log);
});
