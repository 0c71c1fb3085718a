// The desktop program's own update check: told a release feed, it asks it
// as the desktop, downloads the newer installer signed by the build's test
// release key into "updates" in its data folder and reports it ready.
// (Restarting into it, and the hosts' updates, are shown in process.)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { startDesktop, startX, stopAll, until } from './desktop_run.mjs';
import { signInstaller, startService } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_update_'));
let service;
let xvfb;
let desktop;

after(async () => {
  await stopAll({ desktop, service, xvfb, root });
});

test('the desktop fetches and verifies a newer release from the feed', async () => {
  // The host's model proxy stand-in serves the feed too.
  service = await startService(path.join(root, 'host'));
  const installer = path.join(root, 'setup-0.0.13.sh');
  fs.writeFileSync(installer, `#!/bin/sh\n# ${'x'.repeat(100000)}\n`);
  const url = `${service.proxyBase}/files/setup-0.0.13.sh`;
  await service.queue('GET /feed/linux-x86_64?count=week', { json: { version: '0.0.13', url } });
  await service.queue('GET /files/setup-0.0.13.sh.minisig', { body: signInstaller(installer, 'velmoran 0.0.13 linux-x86_64') });
  await service.queue('GET /files/setup-0.0.13.sh', { body_base64: fs.readFileSync(installer).toString('base64') });

  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, service.port, { VELMORAN_UPDATE_URL: `${service.proxyBase}/feed/` });
  assert.equal(await desktop.ready, 'ready', desktop.log());
  const log = () => `${desktop.log()}\n${desktop.logFiles()}`;
  await until('the ready installer', () => /update ready version=0\.0\.13/.test(desktop.logFiles()), 60, log);
  assert.match(desktop.logFiles(), /checking for updates endpoint=http:\/\/127\.0\.0\.1:\d+\/feed\n/);
  const updates = path.join(desktop.dataDir, 'updates');
  assert.deepEqual(fs.readdirSync(updates), ['setup-0.0.13.sh']);
  assert.deepEqual(fs.readFileSync(path.join(updates, 'setup-0.0.13.sh')), fs.readFileSync(installer));

  const requests = await service.control('requests');
  const asked = requests.filter((r) => r.url.startsWith('/feed/') || r.url.startsWith('/files/'));
  assert.deepEqual(asked.map((r) => r.url),
    ['/feed/linux-x86_64?count=week', '/files/setup-0.0.13.sh.minisig', '/files/setup-0.0.13.sh']);
  for (const r of asked) {
    const agent = r.headers.find(([name]) => name.toLowerCase() === 'user-agent');
    assert.equal(agent?.[1], 'Velmoran/0.0.12 (linux-x86_64)');
  }
});
