// The window's own caption and the sidebar on the real service under Xvfb
// with a window manager: a drag on the strip moves the window, the maximise
// button maximises and restores it, a burst of moves saves the placement
// once, 500 ms after the last, and a restart opens there; the sidebar
// collapses to a strip that reveals it, its handle resizes it, a drag
// reorders the pinned groups for good; a working thread's card moves from
// the Workpool to the Inbox as its turn ends, opens its
// menu, snoozed and archived on the host; a card whose thread has a
// workspace asks first, and its archive pressed again archives at once;
// "Regenerate title" renames a
// thread through the model stand-in; and the link menu copies a path and a
// thread link.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { MODEL, bashBlock, connect, makeRepo, runOf, startService, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_sidebar_'));
const dataDir = path.join(root, 'desktop-data');
const desktopDb = path.join(dataDir, 'desktop.db');
let service;
let xvfb;
let wm;
let desktop;
const projects = {};
const serviceDb = () => path.join(service.dataDir, 'service.db');
const serviceSql = (sql) => execFileSync('sqlite3', [serviceDb(), sql]).toString().trim();
const clipboard = () => execFileSync('xclip', ['-o', '-selection', 'clipboard'],
  { env: { ...process.env, DISPLAY: xvfb.display } }).toString();

const { step, shown, gone } = driverSteps(() => desktop);
const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
const sqlite = (sql) => execFileSync('sqlite3', [desktopDb, sql]).toString().trim();
const kv = (key) => sqlite(`SELECT value FROM kv WHERE key = '${key}'`);
const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.log());
const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

function windowId() {
  return x('search', '--onlyvisible', '--name', '^Velmoran$').trim().split('\n')[0];
}

// Where the window's content sits on the screen.
function geometry() {
  const info = execFileSync('xwininfo', ['-id', windowId()], { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
  const read = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return { x: read('Absolute upper-left X'), y: read('Absolute upper-left Y'), width: read('Width'), height: read('Height') };
}

async function openDesktop(values = {}) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const rows = Object.entries(values).map(([k, v]) => `INSERT OR REPLACE INTO kv VALUES ('${k}', '${v}');`).join(' ');
  sqlite(`CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL); ${rows}`);
  desktop = startDesktop(root, xvfb.display, service.port);
  assert.equal(await desktop.ready, 'ready', desktop.log());
  await shown('Velmoran');
}

async function closeDesktop() {
  const ended = new Promise((resolve) => { desktop.child.on('exit', resolve); });
  desktop.child.stdin.end();
  await ended;
}

// A press, a few steps of movement with the button held, and the release.
async function drag(from, to) {
  const steps = 8;
  x('mousemove', '--sync', String(from.x), String(from.y));
  x('mousedown', '1');
  for (let i = 1; i <= steps; i += 1) {
    const px = Math.round(from.x + ((to.x - from.x) * i) / steps);
    const py = Math.round(from.y + ((to.y - from.y) * i) / steps);
    x('mousemove', '--sync', String(px), String(py));
    await pause(40);
  }
  x('mouseup', '1');
}

// A caption drag by (dx, dy); the window's place with the pointer back on the
// press. The window manager's move starts from wherever the pointer is once
// the desktop has handled the press, which a busy machine does late, so the
// pointer nudges a pixel to and fro on the press until the window follows it
// and only then travels.
async function captionDrag(from, dx, dy) {
  const still = geometry();
  x('mousemove', '--sync', String(from.x), String(from.y));
  x('mousedown', '1');
  let nudge = 0;
  await until('the window following the caption', async () => {
    nudge = 1 - nudge;
    x('mousemove', '--sync', String(from.x + nudge), String(from.y));
    await pause(20);
    return geometry().x !== still.x;
  });
  x('mousemove', '--sync', String(from.x), String(from.y));
  let origin;
  await until('the window back under the press', async () => {
    origin = geometry();
    await pause(20);
    const again = geometry();
    return again.x === origin.x && again.y === origin.y;
  });
  const steps = 8;
  for (let i = 1; i <= steps; i += 1) {
    x('mousemove', '--sync', String(Math.round(from.x + (dx * i) / steps)), String(Math.round(from.y + (dy * i) / steps)));
    await pause(40);
  }
  await until('the moved window', async () => geometry().x === origin.x + dx && geometry().y === origin.y + dy);
  x('mouseup', '1');
  return origin;
}

before(async () => {
  service = await startService(root);
  await service.reset();
  const client = await connect(service.port);
  for (const name of ['alpha', 'beta']) {
    fs.mkdirSync(path.join(root, name));
    projects[name] = (await client.ask({ type: 'add_project', path: path.join(root, name) })).project.id;
  }
  client.ws.close();
  xvfb = await startX();
  wm = spawn('openbox', [], { env: { ...process.env, HOME: root, DISPLAY: xvfb.display }, stdio: 'ignore' });
});

after(async () => {
  wm?.kill();
  await stopAll({ desktop, service, xvfb, root });
});

test('the caption moves and maximises the window and its placement is saved once and reopened', async () => {
  await openDesktop();
  await until('the window manager', async () => geometry().width === 1100);
  const start = geometry();
  // The strip along the top edge moves the window.
  await captionDrag({ x: start.x + 700, y: start.y + 12 }, 120, 80);
  const moved = geometry();
  await until('the saved placement', async () => kv('window').startsWith('windowed '));
  const saved = kv('window').split(' ').map(Number);

  await step({ op: 'click', name: 'Maximize' });
  await shown('Restore');
  await until('maximised', async () => geometry().width === 1280);
  await until('the maximised record', async () => kv('window').startsWith('maximized '));
  // Maximised, it keeps the bounds it returns to.
  assert.deepEqual(kv('window').split(' ').slice(1).map(Number), saved.slice(1));
  await step({ op: 'click', name: 'Restore' });
  await shown('Maximize');
  await until('restored', async () => geometry().width === 1100);
  await until('the windowed record', async () => kv('window').startsWith('windowed '));

  // Twenty moves in a second: nothing is written until 500 ms after the last.
  // A busy machine may space two of the test's own moves (each a program
  // run) past that pause, and then the write is due: a write counts against
  // the burst only when the moves around it came well within the pause.
  let seen = kv('window');
  const id = windowId();
  let previous = Date.now();
  for (let i = 1; i <= 20; i += 1) {
    const issued = Date.now();
    x('windowmove', id, String(100 + i), '80');
    await pause(40);
    const current = kv('window');
    const spaced = Date.now() - previous;
    if (current !== seen) {
      assert.ok(spaced >= 250, `written during the burst, at move ${i}, ${spaced} ms after the move before`);
      seen = current;
    }
    previous = issued;
  }
  // The save after the burst names the last move's place.
  await until('the burst saved', async () => kv('window').startsWith('windowed 120 80 '));
  const record = kv('window').split(' ');
  assert.equal(record[0], 'windowed');
  assert.deepEqual(record.slice(3).map(Number), [1100, 720]);

  // A restart opens where the window was left.
  const left = geometry();
  await closeDesktop();
  await openDesktop();
  await until('reopened in place', async () => {
    const g = geometry();
    return g.x === left.x && g.y === left.y && g.width === 1100;
  });
  assert.notDeepEqual(moved, left);
});

test('the sidebar collapses to a strip that reveals it and its handle sets its width', async () => {
  const g = geometry();
  await shown('Projects');
  await step({ op: 'click', name: 'Hide sidebar' });
  await gone('Projects');
  // The pointer at the left edge reveals the panel; away, it hides again.
  x('mousemove', '--sync', String(g.x + 2), String(g.y + 300));
  await shown('Projects');
  x('mousemove', '--sync', String(g.x + 700), String(g.y + 300));
  await gone('Projects');
  x('mousemove', '--sync', String(g.x + 2), String(g.y + 300));
  await step({ op: 'click', name: 'Show sidebar' });
  x('mousemove', '--sync', String(g.x + 700), String(g.y + 300));
  await shown('Projects');

  // The handle straddles the panel's right edge; the width has a 180 px floor.
  await drag({ x: g.x + 240, y: g.y + 300 }, { x: g.x + 100, y: g.y + 300 });
  await until('the narrowest width', async () => kv('sidebar_width') === '180');
  await drag({ x: g.x + 180, y: g.y + 300 }, { x: g.x + 264, y: g.y + 300 });
  await until('the wider width', async () => kv('sidebar_width') === '264');
  await closeDesktop();
  await openDesktop({ sidebar_width: 'nan' });
  const projectsButton = await step({ op: 'where', name: 'Projects' });
  // 240 px wide: the header's two buttons end half a rem inside it.
  assert.ok(projectsButton.x < g.x + 240 && projectsButton.x > g.x + 160, JSON.stringify(projectsButton));
  await closeDesktop();
});

test('a drag reorders the pinned groups and the order stays over a restart', async () => {
  const keys = [`local/${projects.alpha}`, `local/${projects.beta}`];
  await openDesktop({ pinned_projects: JSON.stringify(keys), group_order: JSON.stringify(keys) });
  const alpha = await step({ op: 'where', name: 'alpha' });
  const beta = await step({ op: 'where', name: 'beta' });
  assert.ok(alpha.y < beta.y);
  await drag({ x: alpha.x + 20, y: alpha.y + alpha.height / 2 }, { x: beta.x + 20, y: beta.y + beta.height - 2 });
  await until('the saved order', async () => kv('group_order') === JSON.stringify([keys[1], keys[0]]));
  assert.equal(kv('pinned_projects'), JSON.stringify(keys));
  await closeDesktop();
  await openDesktop();
  const a = await step({ op: 'where', name: 'alpha' });
  const b = await step({ op: 'where', name: 'beta' });
  assert.ok(b.y < a.y, `${JSON.stringify(a)} ${JSON.stringify(b)}`);
  await closeDesktop();
});

async function hoverOver(name) {
  const at = await step({ op: 'where', name });
  x('mousemove', '--sync', String(Math.round(at.x + at.width / 2)), String(Math.round(at.y + at.height / 2)));
  return at;
}

test('a card follows its thread from the Workpool to the Inbox and acts on it', async () => {
  const client = await connect(service.port);
  const { thread: demo } = await client.ask({ type: 'create_thread', project_id: projects.alpha, name: 'demo' });
  const { thread: other } = await client.ask({ type: 'create_thread', project_id: projects.beta, name: 'other' });
  await openDesktop({ collapsed: '' });
  // The other thread fills the main pane: the only rows named "demo on local" are the sidebar's.
  await step({ op: 'click', name: 'other on local' });
  await gone('Nothing waiting');
  await until('the thread pane', async () => (await step({ op: 'names' })).names.some(([role, n]) => role === 'heading' && n === 'other'));

  const go = path.join(root, 'alpha', 'go');
  await service.queue('POST /v1/messages', streamed([bashBlock('while [ ! -e go ]; do sleep 0.05; done')], 'tool_use'));
  await service.queue('POST /v1/messages', streamed([textBlock('Done.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: demo.id, text: 'wait for it', mode: 'prompt', model: MODEL });
  await shown('demo on local');
  await hoverOver('demo on local');
  await shown('running for');
  fs.writeFileSync(go, '');
  await shown('last run');
  await gone('running for');

  // Folding the Inbox is remembered; unfolding it too.
  await step({ op: 'click', name: 'Fold' });
  await until('the folded Inbox', async () => kv('collapsed') === 'inbox');
  await gone('demo on local');
  await step({ op: 'click', name: 'Unfold' });
  await until('the unfolded Inbox', async () => kv('collapsed') === '');

  // A right press opens the card's menu.
  const card = await hoverOver('demo on local');
  x('click', '3');
  await shown('Regenerate title');
  x('key', 'Escape');
  await gone('Regenerate title');

  // Its moon snoozes it on the host; the other card's box archives that thread.
  x('mousemove', '--sync', String(card.x + card.width / 2), String(card.y + card.height / 2));
  await step({ op: 'click', name: 'Snooze' });
  await until('snoozed in service.db', async () =>
    serviceSql(`SELECT snoozed_at IS NOT NULL FROM threads WHERE id = '${demo.id}'`) === '1');
  await gone('demo on local');
  await hoverOver('other on local');
  await step({ op: 'click', name: 'Archive' });
  await until('archived in service.db', async () =>
    serviceSql(`SELECT archived_at IS NOT NULL FROM threads WHERE id = '${other.id}'`) === '1');
  client.ws.close();
  await closeDesktop();
});

test('a card\'s archive asks about the workspace, and the same button pressed again archives at once', async () => {
  const repo = path.join(root, 'gamma');
  makeRepo(repo);
  const client = await connect(service.port);
  const { project } = await client.ask({ type: 'add_project', path: repo });
  // The newer card comes first: the first "Archive" is the isolated thread's.
  const { thread: plain } = await client.ask({ type: 'create_thread', project_id: projects.alpha, name: 'plain' });
  const { thread: isolated } = await client.ask({ type: 'create_thread', project_id: project.id, workspace: true, name: 'isolated' });
  assert.ok(isolated.workspace, JSON.stringify(isolated));
  const archived = () => serviceSql(`SELECT archived_at IS NOT NULL FROM threads WHERE id = '${isolated.id}'`);
  await openDesktop({ collapsed: '' });
  // Another thread fills the main pane: the only rows named "isolated on local" are the sidebar's.
  await step({ op: 'click', name: 'plain on local' });
  await until('the thread pane', async () => (await step({ op: 'names' })).names.some(([role, n]) => role === 'heading' && n === 'plain'));

  const cards = (await step({ op: 'names' })).names.map(([, n]) => n);
  assert.ok(cards.indexOf('isolated on local') < cards.indexOf('plain on local'), JSON.stringify(cards));
  await hoverOver('isolated on local');
  await step({ op: 'click', name: 'Archive', exact: true });
  await shown('Archive, keep workspace on disk');
  assert.equal(archived(), '0');
  await step({ op: 'click', name: 'Archive', exact: true });
  await until('archived in service.db', async () => archived() === '1');
  await gone('Archive, keep workspace on disk');
  assert.equal(serviceSql(`SELECT archived_at IS NOT NULL FROM threads WHERE id = '${plain.id}'`), '0');
  client.ws.close();
  await closeDesktop();
});

test('"Regenerate title" renames a card\'s thread through the model, marked while it waits', async () => {
  const client = await connect(service.port);
  const { thread } = await client.ask({ type: 'create_thread', project_id: projects.beta, name: 'old name' });
  await service.queue('POST /v1/messages', streamed([textBlock('Done.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'tidy the config', mode: 'prompt', model: MODEL });
  await runOf(client, thread.id);
  // Titles by the model the stand-in serves; the naming answers once the test has seen the mark.
  const config = path.join(root, 'desktop-config', 'config.toml');
  const before = fs.existsSync(config) ? fs.readFileSync(config) : null;
  fs.writeFileSync(config, `[title]\nmodel = "${MODEL}"\nreasoning = "low"\nprompt = "Name it."\n`);
  await service.queue('POST /v1/messages', { ...streamed([textBlock('Tidied the config')], 'end_turn'), hold: 'naming' });
  await openDesktop({ collapsed: '' });
  await hoverOver('old name on local');
  x('click', '3');
  await step({ op: 'click', name: 'Regenerate title' });
  await gone('Regenerate title');
  // Asked again meanwhile, the menu says it is under way and offers nothing.
  await hoverOver('old name on local');
  x('click', '3');
  await shown('Regenerating the title');
  x('key', 'Escape');
  await service.control('release', { hold: 'naming' });
  await shown('Tidied the config on local');
  assert.equal(serviceSql(`SELECT name FROM threads WHERE id = '${thread.id}'`), 'Tidied the config');
  const naming = (await service.modelRequests()).at(-1);
  assert.match(JSON.stringify(naming.messages), /tidy the config/);
  client.ws.close();
  await closeDesktop();
  if (before) fs.writeFileSync(config, before);
  else fs.rmSync(config);
});

test('the version label opens the release notes, their text copies by drag and triple click, and Escape closes them', async () => {
  await openDesktop();
  const { names } = await step({ op: 'names' });
  const version = names.map(([, n]) => n).find((n) => /^\d+\.\d+\.\d+$/.test(n) || n === 'nightly');
  assert.ok(version, JSON.stringify(names));
  const notes = async () => (await step({ op: 'names' })).names.some(([role]) => role === 'dialog');
  assert.equal(await notes(), false);
  await step({ op: 'click', name: version, exact: true });
  await until('the release notes', notes);

  // A triple click takes the newest release's summary whole.
  const summary = fs.readFileSync(path.join(process.env.VELMORAN_SOURCE_DIR, 'src/desktop/app/changelog.md'), 'utf8')
    .split('\n').find((l) => l && !l.startsWith('#'));
  const at = await step({ op: 'where', name: summary });
  const middle = String(Math.round(at.y + at.height / 2));
  // A drag inside the dialog selects what it crosses: the summary's first half.
  x('mousemove', '--sync', String(at.x + 1), middle);
  x('mousedown', '1');
  for (const part of [0.2, 0.35, 0.5]) x('mousemove', '--sync', String(Math.round(at.x + at.width * part)), middle);
  x('mouseup', '1');
  x('key', 'ctrl+c');
  let dragged = '';
  await until('the dragged part on the clipboard', async () => {
    try {
      dragged = clipboard();
    } catch {
      return false;
    }
    return dragged.length > 0 && dragged.length < summary.length && summary.startsWith(dragged);
  });
  x('mousemove', '--sync', String(at.x + 10), middle);
  x('click', '--repeat', '3', '--delay', '60', '1');
  x('key', 'ctrl+c');
  await until('the summary on the clipboard', async () => {
    try {
      return clipboard() === summary;
    } catch {
      return false;
    }
  });
  x('key', 'Escape');
  await until('the notes closed', async () => !(await notes()));
  await closeDesktop();
});

test('the link menu copies a path and a thread link', async () => {
  const client = await connect(service.port);
  const { thread: linky } = await client.ask({ type: 'create_thread', project_id: projects.alpha, name: 'linky' });
  const { thread: target } = await client.ask({ type: 'create_thread', project_id: projects.alpha, name: 'target' });
  await service.queue('POST /v1/messages',
    streamed([textBlock(`[/etc/hosts](/etc/hosts)\n\n[the target thread](velmoran://thread/${target.id})`)], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: linky.id, text: 'links please', mode: 'prompt', model: MODEL });
  client.ws.close();
  // Opened on the Inbox: a thread stored as the pane would open once listed, after the click.
  await openDesktop({ pane: 'inbox' });
  await shown('linky on local');
  await step({ op: 'click', name: 'linky on local' });
  await shown('the target thread');

  // The paragraph spans the column: its first letters are the link's.
  const hosts = await step({ op: 'where', name: '/etc/hosts' });
  x('mousemove', '--sync', String(hosts.x + 12), String(Math.round(hosts.y + hosts.height / 2)));
  x('click', '1');
  await step({ op: 'click', name: 'Copy path' });
  await until('the path on the clipboard', async () => clipboard() === '/etc/hosts');
  await shown('Path copied');

  const link = await step({ op: 'where', name: 'the target thread' });
  x('mousemove', '--sync', String(link.x + 12), String(Math.round(link.y + link.height / 2)));
  x('click', '3');
  await shown(`velmoran://thread/${target.id}`);
  await step({ op: 'click', name: 'Copy thread link' });
  await until('the thread link on the clipboard', async () => clipboard() === `velmoran://thread/${target.id}`);
  await shown('Link copied');
  assert.ok(hosts.width > 0);
});
