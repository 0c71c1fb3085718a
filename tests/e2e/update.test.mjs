// Self-update of the built service: it runs with its default folders (no
// directory options, or it would not update itself), asks a loopback
// release feed, refuses an installer whose signature names another
// release, and starts one signed by the build's test release key with the
// service's pid, then ends with status 0.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { connect, freePort, signInstaller as signature, startProxy } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_update_'));
const stops = [];
after(() => {
  for (const stop of stops) stop();
  fs.rmSync(root, { recursive: true, force: true });
});

test('check_update offers a newer release and install_update hands over to its signed installer', async () => {
  const dataDir = path.join(root, 'data', 'velmoran');
  const feed = await startProxy(dataDir);
  stops.push(() => feed.proxy.stdin.end());
  const installer = path.join(root, 'setup-0.0.13.sh');
  const ran = path.join(root, 'ran');
  fs.writeFileSync(installer, `#!/bin/sh\necho "$@" > ${ran}\n`);
  const url = `${feed.proxyBase}/files/setup-0.0.13.sh`;
  const release = { json: { version: '0.0.13', url } };

  const port = await freePort();
  const env = {
    ...process.env, HOME: root, XDG_DATA_HOME: path.join(root, 'data'), XDG_CONFIG_HOME: path.join(root, 'config'),
    VELMORAN_BIND: '127.0.0.1', VELMORAN_PORT: String(port), VELMORAN_UPDATE_URL: `${feed.proxyBase}/feed/`,
  };
  const service = spawn(path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_service'), [], {
    env, stdio: ['ignore', 'ignore', 'pipe'],
  });
  stops.push(() => service.kill('SIGKILL'));
  let log = '';
  service.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => service.on('exit', (code) => resolve(code)));
  const started = Date.now() + 60000;
  while (!log.includes(`listening on ws://127.0.0.1:${port}/ws`) && Date.now() < started) {
    await new Promise((r) => setTimeout(r, 10));
  }
  const client = await connect(port);

  await feed.queue('GET /feed/linux-x86_64?count=week', release);
  assert.equal((await client.ask({ type: 'check_update' })).version, '0.0.13');

  // A valid signature of another release starts nothing.
  await feed.queue('GET /feed/linux-x86_64', release);
  await feed.queue('GET /files/setup-0.0.13.sh.minisig', { body: signature(installer, 'velmoran 0.0.14 linux-x86_64') });
  await feed.queue('GET /files/setup-0.0.13.sh', { body_base64: fs.readFileSync(installer).toString('base64') });
  const refused = await client.send({ type: 'install_update' });
  assert.equal(refused.type, 'error');
  assert.equal(refused.message,
    'the signature is for "velmoran 0.0.14 linux-x86_64", not 0.0.13 on linux-x86_64');
  assert.equal(fs.existsSync(ran), false);
  // The refused download stays as the partial file, never under the
  // installer's name; the next download replaces it.
  assert.deepEqual(fs.readdirSync(path.join(dataDir, 'updates-service')), ['setup-0.0.13.part']);

  await feed.queue('GET /feed/linux-x86_64', release);
  await feed.queue('GET /files/setup-0.0.13.sh.minisig', { body: signature(installer, 'velmoran 0.0.13 linux-x86_64') });
  await feed.queue('GET /files/setup-0.0.13.sh', { body_base64: fs.readFileSync(installer).toString('base64') });
  assert.equal((await client.ask({ type: 'install_update' })).type, 'ok');
  assert.equal(await exited, 0);
  assert.match(log, /restarting to update/);
  // The installer runs in a process of its own, which a busy machine may be slow to start.
  const installed = Date.now() + 60000;
  while (!fs.existsSync(ran) && Date.now() < installed) await new Promise((r) => setTimeout(r, 10));
  assert.equal(fs.readFileSync(ran, 'utf8'),
    `/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SERVICE /WAITPID=${service.pid}\n`);
  const kept = fs.readdirSync(path.join(dataDir, 'updates-service'));
  assert.deepEqual(kept, ['setup-0.0.13.sh']);
});
