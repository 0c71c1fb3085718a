// The window's keys, dividers and side panel on the real service: a thread
// whose agent spawned two sub-agents through the `velmoran` tool shows its
// family beside the transcript; keys typed with xdotool toggle regions, type
// into the composer and step the text size; the header's controls reach
// service.db and the clipboard; a divider drag is stored once; ctrl+q closes
// the window.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { MODEL, connect, makeRepo, startService, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_keys_'));
const project = path.join(root, 'project');
let service;
let xvfb;
let desktop;
let parent;
let spare;
let worker;
let projectId;

const { step, shown, gone } = driverSteps(() => desktop);
const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
const sqlite = (db, sql) => execFileSync('sqlite3', [db, sql]).toString().trim();
const serviceDb = (sql) => sqlite(path.join(service.dataDir, 'service.db'), sql);
const desktopDb = (sql) => sqlite(path.join(desktop.dataDir, 'desktop.db'), sql);
const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.log());
const clipboard = () => execFileSync('xclip', ['-o', '-selection', 'clipboard'],
  { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
const composerText = async () => (await step({ op: 'text', name: 'Write to the agent' })).text;
const named = async (name) => (await step({ op: 'names' })).names.some(([, n]) => n === name);

// One message of the stand-in model calling `velmoran` twice.
const spawnBoth = () => {
  const call = (id, name) => [
    { type: 'tool_use', id, name: 'velmoran', input: {} },
    { type: 'input_json_delta', partial_json: JSON.stringify({ action: 'spawn', name, task: `help as ${name}` }) },
  ];
  return streamed([call('toolu_a', 'first helper'), call('toolu_b', 'second helper')], 'tool_use');
};

const opened = path.join(root, 'opened.txt');
const openedUrls = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '');

before(async () => {
  fs.mkdirSync(path.join(root, 'bin'));
  fs.writeFileSync(path.join(root, 'bin', 'xdg-open'), '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$VELMORAN_TEST_OPENED"\n',
    { mode: 0o755 });
  fs.mkdirSync(project);
  service = await startService(root);
  await service.reset();
  const client = await connect(service.port);
  const added = await client.ask({ type: 'add_project', path: project });
  projectId = added.project.id;
  ({ thread: parent } = await client.ask({ type: 'create_thread', project_id: added.project.id, name: 'lead' }));
  ({ thread: spare } = await client.ask({ type: 'create_thread', project_id: added.project.id, name: 'spare' }));
  await service.queue('POST /v1/messages', spawnBoth());
  // The lead's last turn and the helpers' turns take whichever comes first.
  for (let i = 0; i < 3; i += 1) await service.queue('POST /v1/messages', streamed([textBlock('Done.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: parent.id, text: 'split the work', mode: 'prompt', model: MODEL, tools: ['velmoran'] });
  await until('two sub-agents in service.db', () => serviceDb(
    `SELECT count(*) FROM threads WHERE parent_id = '${parent.id}'`) === '2');
  // A thread with a workspace of its own in a git project, one file changed there.
  const repo = path.join(root, 'repo');
  makeRepo(repo);
  const repoProject = await client.ask({ type: 'add_project', path: repo });
  ({ thread: worker } = await client.ask({ type: 'create_thread', project_id: repoProject.project.id, workspace: true,
    name: 'worker' }));
  assert.ok(worker.workspace, JSON.stringify(worker));
  fs.writeFileSync(path.join(worker.workspace, 'notes.txt'), 'two\n');
  client.ws.close();
  xvfb = await startX();
  await openDesktop("'inbox'");
});

// A desktop (the one before it closed) that opens at the page kv "pane" names.
async function openDesktop(pane) {
  if (desktop) {
    const ended = new Promise((resolve) => { desktop.child.on('exit', resolve); });
    desktop.child.stdin.end();
    await ended;
  }
  const dataDir = path.join(root, 'desktop-data');
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  sqlite(path.join(dataDir, 'desktop.db'), 'CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL); '
    + `INSERT OR REPLACE INTO kv VALUES ('pane', ${pane})`);
  // The system browser: a recording xdg-open first on PATH.
  desktop = startDesktop(root, xvfb.display, service.port,
    { PATH: `${path.join(root, 'bin')}:${process.env.PATH}`, VELMORAN_TEST_OPENED: opened });
  assert.equal(await desktop.ready, 'ready', desktop.log());
}
const threadPane = (id) => `'thread' || char(10) || 'local' || char(10) || '${id}'`;

after(() => stopAll({ desktop, service, xvfb, root }));

test('a family of agents shows beside the thread and its rows open their threads', async () => {
  await step({ op: 'click', name: 'lead on local' });
  await shown('split the work');
  for (const name of ['first helper', 'second helper', 'Agent lineage']) await shown(name);
  // The helpers' names are in the transcript's calls too: the panel's rows may come after them.
  const family = JSON.stringify(['first helper', 'lead', 'second helper']);
  await until(`the rows ${family}`, async () => JSON.stringify((await step({ op: 'names' })).names
    .filter(([role]) => role === 'table cell').map(([, n]) => n).sort()) === family);

  await step({ op: 'click', name: 'second helper' });
  await until('the helper open', async () => (await step({ op: 'names' })).names.some(
    ([role, n]) => role === 'heading' && n === 'second helper'));

  // Archived children fold into one row that opens on a click.
  const client = await connect(service.port);
  for (const [id] of serviceDb(`SELECT id FROM threads WHERE parent_id = '${parent.id}'`).split('\n').map((l) => [l])) {
    await client.ask({ type: 'archive_thread', thread_id: id, archived: true });
  }
  client.ws.close();
  await step({ op: 'click', name: 'lead' });
  await shown('2 archived');
  await step({ op: 'click', name: '2 archived' });
  await shown('first helper');
});

test('keys toggle the regions, type into the composer and step the text size', async () => {
  await openDesktop(threadPane(spare.id));
  await shown('spare');
  // An opened thread gives its composer the keys; Escape gives them to the main view.
  await step({ op: 'click', name: 'spare' });
  xdo('key', 'Escape');
  xdo('key', 'bracketleft');
  await gone('sidebar-resize');
  xdo('key', 'bracketleft');
  await shown('sidebar-resize');

  // In the composer, empty or not, a bracket is text: a message may begin with one.
  xdo('key', 'i');
  xdo('key', 'bracketleft');
  await until('a first bracket typed', async () => (await composerText()) === '[');
  xdo('type', 'ab');
  xdo('key', 'bracketright');
  await until('brackets typed', async () => (await composerText()) === '[ab]');
  assert.ok(await named('sidebar-resize'), 'the sidebar stayed');

  const config = path.join(root, 'desktop-config', 'config.toml');
  const size = () => Number(fs.existsSync(config) && fs.readFileSync(config, 'utf8').match(/^size = (.*)$/m)?.[1]);
  xdo('key', 'ctrl+equal');
  await until('size 14', () => size() === 14);
  xdo('key', 'ctrl+minus', 'ctrl+minus');
  await until('size 12', () => size() === 12);
  xdo('key', 'ctrl+0');
  await until('size 13', () => size() === 13);

  xdo('key', 'ctrl+n');
  await shown('Create thread in a project');
  xdo('key', 'Escape');
});

test('the header pins, copies the id and deletes; a divider drag is stored once', async () => {
  await openDesktop(threadPane(spare.id));
  await shown('spare');
  await step({ op: 'click', name: 'spare' });
  xdo('key', 'bracketright');
  await shown('Copy thread id');
  await step({ op: 'click', name: 'Pin thread' });
  await until('pinned in service.db', () => serviceDb(`SELECT pinned FROM threads WHERE id = '${spare.id}'`) === '1');
  await shown('Unpin thread');
  await step({ op: 'click', name: 'Copy thread id' });
  await until('the id on the clipboard', () => clipboard() === spare.id);

  const handle = await step({ op: 'where', name: 'sidebar-resize' });
  const y = handle.y + 200;
  xdo('mousemove', '--sync', String(handle.x + 3), String(y), 'mousedown', '1');
  xdo('mousemove', '--sync', '100', String(y));
  xdo('mousemove', '--sync', '150', String(y));
  assert.equal(desktopDb("SELECT count(*) FROM kv WHERE key = 'sidebar_width'"), '0', 'nothing while dragging');
  xdo('mouseup', '1');
  await until('the width stored', () => desktopDb("SELECT value FROM kv WHERE key = 'sidebar_width'") === '180');

  await step({ op: 'click', name: 'Delete' });
  await shown('This removes the thread and its history.');
  await step({ op: 'click', name: 'Delete thread' });
  await until('deleted in service.db', () => serviceDb(`SELECT count(*) FROM threads WHERE id = '${spare.id}'`) === '0');
  await shown('Inbox');
});

test('the header snoozes, and archives a thread whose workspace has changes through its dialog', async () => {
  await openDesktop(threadPane(worker.id));
  await shown('worker');
  // Icon-only controls read as words, never as their element ids.
  await shown('Copy thread id');
  const ids = ['hdr-fork', 'hdr-copy-id', 'hdr-snooze', 'hdr-pin', 'hdr-archive', 'hdr-delete', 'hdr-panel', 'projects',
    'new-thread', 'usage', 'settings', 'update', 'sidebar-toggle', 'toast-history'];
  const { names } = await step({ op: 'names' });
  assert.deepEqual(names.filter(([, n]) => ids.includes(n) || /^(code-)?copy\/|^(pin|edit|fork)\//.test(n)), []);
  const buttons = names.filter(([role]) => role === 'push button').map(([, n]) => n);
  for (const words of ['Copy thread id', 'Snooze thread', 'Pin thread', 'Archive thread', 'Delete', 'Show side panel',
    'Projects', 'New thread', 'Usage', 'Settings', 'Hide sidebar']) {
    assert.ok(buttons.includes(words), `${words}: ${JSON.stringify(buttons)}`);
  }
  await step({ op: 'click', name: 'Snooze thread' });
  await until('snoozed in service.db', () => serviceDb(
    `SELECT snoozed_at IS NOT NULL FROM threads WHERE id = '${worker.id}'`) === '1');
  await shown('Wake thread');
  await step({ op: 'click', name: 'Archive thread' });
  await shown('The workspace has uncommitted changes.');
  await step({ op: 'click', name: 'Archive, keep workspace on disk' });
  await until('archived in service.db', () => serviceDb(
    `SELECT archived_at IS NOT NULL FROM threads WHERE id = '${worker.id}'`) === '1');
  assert.equal(fs.readFileSync(path.join(worker.workspace, 'notes.txt'), 'utf8'), 'two\n', 'the workspace stays');
});

test('a web link in agent text opens in the browser; a file: link opens the link menu instead', async () => {
  const client = await connect(service.port);
  const { thread: linker } = await client.ask({ type: 'create_thread', project_id: projectId, name: 'linker' });
  await service.queue('POST /v1/messages', streamed([textBlock(
    '[a local file](file:///etc/passwd)\n\n[the web page](https://example.com/page)')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: linker.id, text: 'links please', mode: 'prompt', model: MODEL });
  await until('the reply in service.db', () => Number(serviceDb(
    `SELECT count(*) FROM entries WHERE thread_id = '${linker.id}'`)) >= 2);
  client.ws.close();
  await openDesktop(threadPane(linker.id));
  // A left press on a link's first letters.
  const press = async (name) => {
    const at = await step({ op: 'where', name });
    xdo('mousemove', '--sync', String(at.x + 4), String(at.y + Math.floor(at.height / 2)), 'click', '1');
  };
  await shown('a local file');
  await press('a local file');
  await shown('Copy link');
  xdo('key', 'Escape');
  await gone('Copy link');
  await press('the web page');
  await until('the web page opened', () => openedUrls().includes('https://example.com/page'));
  assert.equal(openedUrls().trim(), 'https://example.com/page', 'the file: link never reached the browser');
});

test('ctrl+q closes the window through the application quit', async () => {
  await openDesktop("'inbox'");
  await shown('Inbox');
  const windows = () => {
    try { return xdo('search', '--name', '^Velmoran$').trim(); } catch { return ''; }
  };
  assert.ok(windows());
  xdo('key', 'ctrl+q');
  await until('the window closed', () => windows() === '');
  // The quit runs to its end: no crash or hang between the window and the log's last line.
  await until('the desktop exited', () => desktop.log().includes('desktop exited'));
  const ended = new Promise((resolve) => { desktop.child.on('exit', resolve); });
  desktop.child.stdin.end();
  await ended;
  desktop = undefined;
});
