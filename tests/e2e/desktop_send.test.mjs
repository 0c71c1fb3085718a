// Writing from the desktop: a launch folder opens the new-thread form, the
// first message makes one thread on the real service (the stand-in model
// proxy records what the model was asked), drafts survive switching
// threads and the desktop being killed, and so does an edit made while the
// host was away, which reaches it once it is back.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { MODEL, connect, startService, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_send_'));
const project = path.join(root, 'project');
let service;
let remote;
let xvfb;
let desktop;

const { step, shown } = driverSteps(() => desktop);
const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });
const sqlite = (db, sql) => execFileSync('sqlite3', [db, sql]).toString();
const desktopDb = () => path.join(desktop.dataDir, 'desktop.db');
const serviceDb = () => path.join(service.dataDir, 'service.db');
const composerText = async () => (await step({ op: 'text', name: 'Write to the agent' })).text;

const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.log());

// Typed into the empty composer, and read back there: keys the window has not
// taken yet would land in whatever composer a switch from the host shows next.
async function write(text) {
  await step({ op: 'click', name: 'Write to the agent' });
  x('type', '--delay', '20', text);
  await until(`"${text}" in the composer`, async () => (await composerText()) === text);
}

before(async () => {
  fs.mkdirSync(project);
  execFileSync('git', ['-C', project, 'init', '-q', '-b', 'main']);
  service = await startService(root);
  await service.reset();
  // The model the last new thread used, as the form remembers it.
  const dataDir = path.join(root, 'desktop-data');
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  sqlite(path.join(dataDir, 'desktop.db'),
    `CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO kv VALUES ('last_model', '${MODEL}')`);
  // A second host, listed in hosts.toml, to be away for a while.
  remote = await startService(path.join(root, 'remote'));
  await remote.reset();
  fs.mkdirSync(path.join(root, 'desktop-config'), { recursive: true });
  fs.writeFileSync(path.join(root, 'desktop-config', 'hosts.toml'),
    `[hosts]\nremote = "ws://127.0.0.1:${remote.port}/ws"\n`);
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, service.port, {}, [project]);
  assert.equal(await desktop.ready, 'ready', desktop.log());
});

after(() => {
  remote?.stop();
  return stopAll({ desktop, service, xvfb, root });
});

test('the first message makes one thread; drafts outlive a switch and a crash', async () => {
  await shown('Create thread in project');
  // The new thread's title is asked of the model too, before or after the
  // turn: each takes one of the two answers.
  await service.queue('POST /v1/messages', streamed([textBlock('Fixed.')], 'end_turn'));
  await service.queue('POST /v1/messages', streamed([textBlock('Fixed.')], 'end_turn'));
  await write('Fix the build');
  x('key', 'ctrl+Return');

  const rows = await until('the new thread in service.db', () => {
    const out = sqlite(serviceDb(), 'SELECT id, parent_id IS NULL FROM threads').trim();
    return out ? out.split('\n') : null;
  });
  assert.equal(rows.length, 1);
  const [id, noParent] = rows[0].split('|');
  assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(noParent, '1');
  // The turn's request carries the text and the tools (the title's request has none).
  const asked = await until('the model request with tools', async () => (await service.modelRequests())
    .find((r) => r.tools?.length > 0 && JSON.stringify(r.messages).includes('Fix the build')));
  assert.ok(asked.tools.some((t) => t.name === 'bash'), JSON.stringify(asked.tools.map((t) => t.name)));
  await shown('Fixed.');
  assert.equal(await composerText(), '');

  // A second thread to switch to (the host asks the desktop to show it),
  // and a draft left in the first.
  const client = await connect(service.port);
  await service.queue('POST /v1/messages', streamed([textBlock('Hello.')], 'end_turn'));
  const { thread: other } = await client.ask({ type: 'create_thread',
    project_id: sqlite(serviceDb(), 'SELECT id FROM projects').trim(), name: 'other',
    prompt: { text: 'hello', model: MODEL } });
  const show = (threadId) => client.ws.send(JSON.stringify({ type: 'focus_thread', id: 900, thread_id: threadId }));
  await until('the second thread listed', () => sqlite(desktopDb(),
    `SELECT count(*) FROM threads WHERE id = '${other.id}'`).trim() === '1');
  await write('half a thought');
  show(other.id);
  await shown('other');
  await until('the draft row', () => sqlite(desktopDb(), 'SELECT thread_id, text FROM drafts').trim()
    === `${id}|half a thought`);
  assert.equal(await composerText(), '');
  await write('typed before the crash');
  show(id);
  await until('the first draft back', async () => (await composerText()) === 'half a thought');
  show(other.id);
  await until('the second draft back', async () => (await composerText()) === 'typed before the crash');
  client.ws.close();

  // Killed outright, the desktop comes back with both drafts.
  await crashAndRestart();
  await until('the draft back', async () => (await composerText()) === 'typed before the crash');
  assert.equal(sqlite(desktopDb(), `SELECT text FROM drafts WHERE thread_id = '${id}'`), 'half a thought\n');
});

// The desktop killed outright and started again; the driver reaps the old one.
async function crashAndRestart() {
  const pid = (await step({ op: 'pid' })).pid;
  process.kill(pid, 'SIGKILL');
  const driverGone = new Promise((resolve) => { desktop.child.on('exit', resolve); });
  desktop.child.stdin.end();
  await driverGone;
  desktop = startDesktop(root, xvfb.display, service.port);
  assert.equal(await desktop.ready, 'ready', desktop.log());
}

// The remote service again, on its port and over its data.
async function restartRemote() {
  const env = { ...process.env, HOME: path.join(root, 'remote'), VELMORAN_BIND: '127.0.0.1',
    VELMORAN_PORT: String(remote.port) };
  delete env.XDG_CONFIG_HOME;
  delete env.XDG_DATA_HOME;
  const child = spawn(path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_service'),
    ['--data-dir', remote.dataDir, '--config-dir', remote.configDir], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  await until('the remote listening again', () => log.includes('listening on ws://'));
  remote.stop = () => child.kill('SIGKILL');
}

test('a pin made while its host is away outlives a crash and reaches the host once it is back', async () => {
  const remoteDb = path.join(remote.dataDir, 'service.db');
  const dir = path.join(root, 'remote', 'project');
  fs.mkdirSync(dir);
  const client = await connect(remote.port);
  const { project: added } = await client.ask({ type: 'add_project', path: dir });
  await remote.queue('POST /v1/messages', streamed([textBlock('Noted.')], 'end_turn'));
  await remote.queue('POST /v1/messages', streamed([textBlock('Noted.')], 'end_turn'));
  const { thread } = await client.ask({ type: 'create_thread', project_id: added.id, name: 'away',
    prompt: { text: 'remember this', model: MODEL } });
  await until('the remote thread listed', () => sqlite(desktopDb(),
    `SELECT count(*) FROM threads WHERE host = 'remote' AND id = '${thread.id}'`).trim() === '1');
  client.ws.send(JSON.stringify({ type: 'focus_thread', id: 900, thread_id: thread.id }));
  await shown('Noted.');
  await write('kept through it all');
  client.ws.close();

  remote.stop();
  await shown('host offline');
  // The reply's own pin, not the header's "Pin thread".
  const { boxes } = await step({ op: 'boxes' });
  const [, , px, py, pw, ph] = boxes.findLast(([role, name]) => role === 'push button' && name === 'Pin');
  x('mousemove', '--sync', String(px + pw / 2), String(py + ph / 2), 'click', '1');
  const queued = () => sqlite(desktopDb(), "SELECT json FROM outbox WHERE host = 'remote'");
  await until('the pin in the outbox', () => queued().includes(`"type":"pin_message","thread_id":"${thread.id}"`));

  await crashAndRestart();
  await until('the draft back', async () => (await composerText()) === 'kept through it all');
  assert.match(queued(), /"pin_message"/);
  assert.equal(sqlite(remoteDb, 'SELECT count(*) FROM message_pins').trim(), '0');

  await restartRemote();
  await until('the pin on the host', () => sqlite(remoteDb,
    `SELECT count(*) FROM message_pins WHERE thread_id = '${thread.id}'`).trim() === '1');
  await until('the outbox empty', () => queued().trim() === '[]');
});
