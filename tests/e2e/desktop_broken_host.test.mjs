// Hosts that cannot be used, and the window saying why: a host that greets
// and then breaks the protocol on every connection is dialled on a growing
// schedule, not again at once, and Settings › Hosts shows it in error with
// the reason, as it shows a host that answers its first lists with nothing
// readable (asked for them again on the next connection) and a key the host
// revoked; a steer that a host has not queued yet shows at once, and once;
// the desktop's own service that cannot start because another program
// holds its port says so in a toast, not only "host offline".
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until } from './desktop_run.mjs';
import { painted, screenshot } from './desktop_paint.mjs';
import { freePort, startPeer, startService } from './service_run.mjs';

let running = {};
let host;
let squatter;
const { step, shown } = driverSteps(() => running.desktop);

after(async () => {
  host?.peer.stdin.end();
  squatter?.close();
  // Each test stops what it started once it passes.
  if (running.root) await stopAll(running);
});

// Whether the element named `name` comes to be painted on the screen: the
// access tree may list it before its frame reaches the screen.
async function shownPainted(name) {
  await shown(name, 60);
  const box = await step({ op: 'where', name });
  return until(`${name} painted`, () => painted(screenshot(running.xvfb.display), box), 30, () => running.desktop.log());
}

// The desktop over `service` for local and the hosts of `hostsToml`, ready, with Settings › Hosts open.
async function desktopOnHostsPage(root, service, hostsToml) {
  fs.mkdirSync(path.join(root, 'desktop-config'), { recursive: true });
  fs.writeFileSync(path.join(root, 'desktop-config', 'hosts.toml'), hostsToml);
  const xvfb = await startX();
  const desktop = startDesktop(root, xvfb.display, service.port);
  running = { desktop, service, xvfb, root };
  assert.equal(await desktop.ready, 'ready', desktop.log());
  await step({ op: 'click', name: 'Settings' });
  await step({ op: 'click', name: 'Hosts' });
}

test('a host that breaks every connection is retried on a growing schedule and shown in error', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_broken_host_'));
  host = await startPeer('fake_host.mjs', 'ignore', ['--hello-first', '--bad-utf8']);
  let dialled = 0;
  host.peer.stdout.on('data', (d) => { dialled += String(d).split('\n').filter((l) => l.startsWith('AUTH ')).length; });
  const service = await startService(root);
  await service.reset();
  await desktopOnHostsPage(root, service, `[hosts]\nfar = "${host.address.replace('http', 'ws')}/ws"\n`);
  assert.ok(await shownPainted('far error: It broke the WebSocket protocol: '));
  // Waits of 0.3, 0.6, 1.2, 2.4 and 4.8 s: about six connections in ten
  // seconds, where it was more than two hundred.
  const since = dialled;
  await new Promise((resolve) => { setTimeout(resolve, 10000); });
  assert.ok(dialled - since <= 8, `${dialled - since} connections in 10 s`);
  const reads = running.desktop.logFiles().split('\n').filter((line) => line.includes('read: '));
  // Each connection the log holds was told on the host's output before it
  // broke, but that output may not have been read yet: all of it is once
  // the host has ended.
  const ended = new Promise((resolve) => { host.peer.stdout.on('close', resolve); });
  host.peer.stdin.end();
  await ended;
  host = undefined;
  assert.ok(reads.length <= dialled, `${reads.length} read errors logged for ${dialled} connections`);

  await stopAll(running);
  running = {};
});

test('a host that answers its first lists with nothing readable is shown in error, and asked for them again', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_nonsense_host_'));
  // Its first two connections answer every request with a list that lacks its list.
  host = await startPeer('fake_host.mjs', 'ignore', ['--hello-first', '--nonsense', '2']);
  let asked = 0;
  host.peer.stdout.on('data', (d) => { asked += String(d).split('\n').filter((l) => l === 'REQUEST list_threads 0').length; });
  const service = await startService(root);
  await service.reset();
  await desktopOnHostsPage(root, service, `[hosts]\nfar = "${host.address.replace('http', 'ws')}/ws"\n`);
  assert.ok(await shownPainted('far error: It gave no readable answer to the first lists in 20 s: missing field '));
  // The error stands over the second connection, which answers no better;
  // the third is answered: the lists are asked again and shown.
  assert.ok(await shownPainted('far connected'));
  assert.equal(asked, 3);
  const cached = (table) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(running.desktop.dataDir, 'desktop.db'),
    `SELECT count(*) FROM ${table} WHERE host = 'far'`]).toString().trim();
  await until('far\'s lists cached', () => cached('projects') === '1' && cached('threads') === '2', 30);
  host.peer.stdin.end();
  host = undefined;
  await stopAll(running);
  running = {};
});

test('a key the host revokes says so and where to enter a new one', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_revoked_key_'));
  const publicPort = await freePort();
  const service = await startService(root, {
    before: ({ configDir }) => {
      fs.writeFileSync(path.join(configDir, 'service.toml'), `[public]\nlisten = "127.0.0.1:${publicPort}"\n`);
    },
  });
  await service.reset();
  const keyCommand = (...words) => {
    const ran = spawnSync(path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_service'),
      ['--data-dir', service.dataDir, '--config-dir', service.configDir, 'key', ...words],
      { env: { ...process.env, HOME: root }, encoding: 'utf8' });
    assert.equal(ran.status, 0, ran.stderr);
    return ran.stdout.trim();
  };
  const key = keyCommand('add', 'desk');
  await desktopOnHostsPage(root, service, `[hosts]\nfar = { url = "ws://127.0.0.1:${publicPort}/ws", key = "${key}" }\n`);
  assert.ok(await shownPainted('far connected'));
  keyCommand('revoke', 'desk');
  assert.ok(await shownPainted('far error: API key revoked: ask the host for a new key and enter it under Settings › Hosts'));
  await stopAll(running);
  running = {};
});

test('a steer the host has not queued yet shows at once as a pending steer card', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_unqueued_steer_'));
  // The local host lists "silent" running and never answers a prompt to it.
  host = await startPeer('fake_host.mjs', 'ignore', ['--hello-first', '--running', 'silent']);
  let steered = false;
  host.peer.stdout.on('data', (d) => { steered ||= /^REQUEST prompt \d+ steer$/m.test(String(d)); });
  const xvfb = await startX();
  const desktop = startDesktop(root, xvfb.display, Number(new URL(host.address).port));
  running = { desktop, xvfb, root };
  assert.equal(await desktop.ready, 'ready', desktop.log());
  // A running thread is the Workpool's.
  await step({ op: 'click', name: 'Workpool' });
  await step({ op: 'click', name: 'silent thread' });
  await shown('Working for ');
  await step({ op: 'click', name: 'Write to the agent' });
  const x11 = { env: { ...process.env, DISPLAY: xvfb.display } };
  execFileSync('xdotool', ['type', '--delay', '20', 'turn left'], x11);
  await until('the steer typed', async () => (await step({ op: 'text', name: 'Write to the agent' })).text === 'turn left',
    30, () => desktop.log());
  // Sent as a running thread's message goes: a steer.
  execFileSync('xdotool', ['key', 'ctrl+Return'], x11);
  await until('the steer sent', () => steered, 30, () => desktop.log());
  // The composer is empty again: the message shows in the transcript alone, once.
  assert.ok(await shownPainted('turn left'));
  const names = (await step({ op: 'names' })).names.map(([, name]) => name);
  assert.equal(names.filter((name) => name === 'turn left').length, 1, JSON.stringify(names));
  for (const label of ['steer', 'pending']) assert.ok(names.includes(label), `${label}: ${JSON.stringify(names)}`);
  host.peer.stdin.end();
  host = undefined;
  await stopAll(running);
  running = {};
});

test('the desktop\'s own service that cannot take its port says why in a toast', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_port_taken_'));
  // Another program on the local service's port, answering no WebSocket.
  squatter = http.createServer((req, res) => res.writeHead(404).end());
  await new Promise((resolve) => { squatter.listen(0, '127.0.0.1', resolve); });
  const xvfb = await startX();
  const desktop = startDesktop(root, xvfb.display, squatter.address().port);
  running = { desktop, xvfb, root };
  assert.equal(await desktop.ready, 'ready', desktop.log());
  assert.ok(await shownPainted('local: Its service stopped: '));
});
