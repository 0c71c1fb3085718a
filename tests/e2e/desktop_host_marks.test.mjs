// A running thread's marks while its host (a second service, in hosts.toml)
// changes under it: a new key saved under Settings › Hosts reconnects the
// host and keeps the open thread with its marks; a service that dies
// mid-run leaves no finished check while it is away, and once it is back
// on its data folder the thread bears the interrupted mark.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { OPEN, markReader } from './desktop_marks.mjs';
import { MODEL, connect, freePort, startService, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_host_marks_'));
const remoteRoot = path.join(root, 'remote');
const project = path.join(root, 'project');
const configDir = path.join(root, 'desktop-config');
const INTERRUPTED = 'The run was interrupted: the service stopped before it finished. Send a message to go on.';
let remote;
let xvfb;
let desktop;
let thread;
const keys = [];

const { step, shown, gone } = driverSteps(() => desktop);
const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.log());
const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });
const { markedEverywhere } = markReader({ step, display: () => xvfb.display, until, title: 'demo', host: 'remote' });
const hostsFile = (key) => fs.writeFileSync(path.join(configDir, 'hosts.toml'),
  `[hosts]\nremote = { url = "ws://127.0.0.1:${remote.port}/ws", key = "${key}" }\n`);

before(async () => {
  fs.mkdirSync(project);
  remote = await startService(remoteRoot, {
    before: ({ dataDir, configDir: remoteConfig }) => {
      for (const name of ['first', 'second']) {
        keys.push(execFileSync(path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_service'),
          ['--data-dir', dataDir, '--config-dir', remoteConfig, 'key', 'add', name], { env: { ...process.env, HOME: root } })
          .toString().trim());
      }
    },
  });
  await remote.reset();
  const client = await connect(remote.port);
  const added = await client.ask({ type: 'add_project', path: project });
  ({ thread } = await client.ask({ type: 'create_thread', project_id: added.project.id, name: 'demo' }));
  await client.ask({ type: 'pin_thread', thread_id: thread.id, pinned: true });
  // A first run ends well: the check, and the thread's model.
  await remote.queue('POST /v1/messages', streamed([textBlock('Ready.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'hello', mode: 'prompt', model: MODEL });
  await client.next((m) => m.type === 'event' && m.thread_id === thread.id && m.event.type === 'run_end');
  client.ws.close();
  fs.mkdirSync(configDir, { recursive: true });
  hostsFile(keys[0]);
  xvfb = await startX();
  // This machine's own service runs in the desktop, on a port of its own.
  desktop = startDesktop(root, xvfb.display, await freePort(), { VELMORAN_BIND: '127.0.0.1' });
  assert.equal(await desktop.ready, 'ready', desktop.log());
});

after(async () => {
  remote?.stop();
  await stopAll({ desktop, xvfb, root });
});

test('a running thread keeps its pane and marks across a key change, and shows no check while its host is away', async () => {
  await step({ op: 'click', name: 'demo on remote' });
  await shown('Ready.');
  await markedEverywhere('the check of the first run', OPEN, 'done');
  // The next run waits on the model.
  await remote.queue('POST /v1/messages', { headers: [['content-type', 'text/event-stream']], body: '', end: 'stall' });
  const asked = (await remote.modelRequests()).length;
  const client = await connect(remote.port);
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'take your time', mode: 'prompt', model: MODEL });
  await until('the model asked', async () => (await remote.modelRequests()).length > asked);
  client.ws.close();
  await shown('Working for ');

  // Another key for the host, saved under Settings › Hosts.
  await step({ op: 'click', name: 'Settings' });
  await step({ op: 'click', name: 'Hosts' });
  await shown('remote connected');
  await step({ op: 'click', name: 'Edit' });
  await step({ op: 'click', name: 'vk_' });
  x('key', 'ctrl+a');
  x('type', '--delay', '10', keys[1]);
  await step({ op: 'click', name: 'Save' });
  await until('the new key in hosts.toml', () => fs.readFileSync(path.join(configDir, 'hosts.toml'), 'utf8').includes(keys[1]));
  await shown('remote connected', 60);
  x('key', 'Escape');
  await gone('Saved to ');
  // The thread is still open, still running, and never said it finished.
  await shown('Working for ');
  await step({ op: 'wait', name: 'Unpin thread', exact: true });
  await markedEverywhere('no mark but the running one', [], undefined);

  // The host's service dies mid-run: while it is away, no check.
  const ended = new Promise((resolve) => { remote.child.on('exit', resolve); });
  remote.stop();
  await ended;
  await shown('host offline');
  await markedEverywhere('no mark while the host is away', [], undefined);

  // Back on its folder and port, it says the run was cut short.
  remote = await startService(remoteRoot, { port: remote.port });
  await shown(INTERRUPTED, 60);
  await markedEverywhere('the interrupted mark', OPEN, 'interrupted');
});
