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
import { MODEL, connect, startService, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_keys_'));
const project = path.join(root, 'project');
let service;
let xvfb;
let desktop;
let parent;
let spare;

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

before(async () => {
  fs.mkdirSync(project);
  service = await startService(root);
  await service.reset();
  const client = await connect(service.port);
  const added = await client.ask({ type: 'add_project', path: project });
  ({ thread: parent } = await client.ask({ type: 'create_thread', project_id: added.project.id, name: 'lead' }));
  ({ thread: spare } = await client.ask({ type: 'create_thread', project_id: added.project.id, name: 'spare' }));
  await service.queue('POST /v1/messages', spawnBoth());
  // The lead's last turn and the helpers' turns take whichever comes first.
  for (let i = 0; i < 3; i += 1) await service.queue('POST /v1/messages', streamed([textBlock('Done.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: parent.id, text: 'split the work', mode: 'prompt', model: MODEL, tools: ['velmoran'] });
  await until('two sub-agents in service.db', () => serviceDb(
    `SELECT count(*) FROM threads WHERE parent_id = '${parent.id}'`) === '2');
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
  desktop = startDesktop(root, xvfb.display, service.port);
  assert.equal(await desktop.ready, 'ready', desktop.log());
}
const threadPane = (id) => `'thread' || char(10) || 'local' || char(10) || '${id}'`;

after(() => stopAll({ desktop, service, xvfb, root }));

test('a family of agents shows beside the thread and its rows open their threads', async () => {
  await step({ op: 'click', name: 'lead on local' });
  await shown('split the work');
  for (const name of ['first helper', 'second helper', 'Agent lineage']) await shown(name);
  const rows = (await step({ op: 'names' })).names.filter(([role]) => role === 'table cell');
  assert.deepEqual(rows.map(([, n]) => n).sort(), ['first helper', 'lead', 'second helper'], JSON.stringify(rows));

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

test('keys toggle the regions, type into a composer with text and step the text size', async () => {
  await openDesktop(threadPane(spare.id));
  await shown('spare');
  await step({ op: 'click', name: 'spare' });  // the main view has the focus
  xdo('key', 'bracketleft');
  await gone('sidebar-resize');
  xdo('key', 'bracketleft');
  await shown('sidebar-resize');

  xdo('key', 'i');
  xdo('type', 'ab');
  await until('typed', async () => (await composerText()) === 'ab');
  xdo('key', 'bracketleft', 'bracketright');
  await until('brackets typed', async () => (await composerText()) === 'ab[]');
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
  await step({ op: 'click', name: 'hdr-pin' });
  await until('pinned in service.db', () => serviceDb(`SELECT pinned FROM threads WHERE id = '${spare.id}'`) === '1');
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

  await step({ op: 'click', name: 'hdr-delete' });
  await shown('This removes the thread and its history.');
  await step({ op: 'click', name: 'Delete thread' });
  await until('deleted in service.db', () => serviceDb(`SELECT count(*) FROM threads WHERE id = '${spare.id}'`) === '0');
  await shown('Inbox');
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
  const ended = new Promise((resolve) => { desktop.child.on('exit', resolve); });
  desktop.child.stdin.end();
  await ended;
  desktop = undefined;
});
