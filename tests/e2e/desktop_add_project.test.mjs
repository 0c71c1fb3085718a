// The add-project dialog under Xvfb on a temp HOME, with the desktop's
// "local" reached through a relay that counts the requests on the wire and
// a second real service "b" that holds a project of the same name: "~/" is
// listed at once, typing narrows it without a new list_dirs, Enter walks in,
// ctrl+Enter adds, and "Link" joins the two projects in desktop.db, whose
// "linked" chip lights up under the pointer; an older service's refusal of
// list_dirs says to type a full path.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { screenshot } from './desktop_paint.mjs';
import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { connect, startPeer, startService } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_add_project_'));
const desktopDb = path.join(root, 'desktop-data', 'desktop.db');
let service;
let remote;
let relay;
let relayBase;
let xvfb;
let desktop;
const { step, shown, gone } = driverSteps(() => desktop);
const key = (name) => execFileSync('xdotool', ['key', name], { env: { ...process.env, DISPLAY: xvfb.display } });
const type = (text) => execFileSync('xdotool', ['type', '--delay', '40', text], { env: { ...process.env, DISPLAY: xvfb.display } });
const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.log());
const listings = async () => (await (await fetch(`${relayBase}/_count?type=list_dirs`)).json()).count;
const sql = (db, statement) => execFileSync('sqlite3', [db, statement]).toString().trim();

before(async () => {
  execFileSync('git', ['init', '-q', path.join(root, 'work', 'app')]);
  for (const dir of ['.hidden', 'notes', path.join('work', 'lib'), path.join('far', 'app')]) {
    fs.mkdirSync(path.join(root, dir), { recursive: true });
  }
  service = await startService(root);
  remote = await startService(path.join(root, 'b'));
  const client = await connect(remote.port);
  await client.ask({ type: 'add_project', path: path.join(root, 'far', 'app') });
  client.ws.close();
  ({ peer: relay, address: relayBase } = await startPeer('ws_counting_relay.mjs', 'inherit',
    [`ws://127.0.0.1:${service.port}`]));
  const configDir = path.join(root, 'desktop-config');
  fs.mkdirSync(configDir, { recursive: true });
  fs.writeFileSync(path.join(configDir, 'hosts.toml'), `[hosts]\nb = "ws://127.0.0.1:${remote.port}/ws"\n`, { mode: 0o600 });
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, Number(new URL(relayBase).port));
  assert.equal(await desktop.ready, 'ready', desktop.log());
  await shown('Velmoran');
});

after(async () => {
  remote?.stop();
  relay?.stdin.end();
  await stopAll({ desktop, service, xvfb, root });
});

test('the dialog lists, narrows without asking again, walks in, adds and links', async () => {
  // The projects page, then its Add project; "b" is known with its project by then.
  await step({ op: 'click', name: 'Projects' });
  await shown('app');
  await step({ op: 'click', name: 'Add project' });
  await shown('notes');
  await shown('work');
  await until('one listing of ~/', async () => (await listings()) === 1);
  const hidden = (await step({ op: 'names' })).names.some(([, n]) => n === '.hidden');
  assert.equal(hidden, false, 'dot folders stay out until a "." is typed');

  type('wo');
  await gone('notes');
  await shown('work');
  assert.equal(await listings(), 1, 'typing within the folder narrows what was listed');

  key('Return');
  await shown('lib');
  await until('a listing of ~/work/', async () => (await listings()) === 2);
  key('Return');
  await until('a listing of ~/work/app/', async () => (await listings()) === 3);
  key('ctrl+Return');
  await shown('app is also a project on another host. Link them to show them as one project, with the threads of both.');
  assert.equal(sql(path.join(service.dataDir, 'service.db'), 'SELECT path FROM projects'), path.join(root, 'work', 'app'));
  // The prompt's text holds "Link" too: the button ends the other project's row, 24 px in from the dialog's edge.
  const dialog = await step({ op: 'where', name: 'Add project', role: 'dialog', exact: true });
  const row = await step({ op: 'where', name: `b ${path.join(root, 'far', 'app')}` });
  execFileSync('xdotool', ['mousemove', '--sync', String(Math.round(dialog.x + dialog.width - 44)),
    String(Math.round(row.y + row.height / 2)), 'click', '1'], { env: { ...process.env, DISPLAY: xvfb.display } });
  await until('a links row', async () => sql(desktopDb, "SELECT count(*) FROM links WHERE host = 'local'") === '1');
  await gone('app is also a project on another host');
});

test("the linked member's chip takes the hover fill under the pointer", async () => {
  // The project the test before linked: its group unfolded shows one row per host.
  await step({ op: 'click', name: 'Projects' });
  const { names } = await step({ op: 'names' });
  if (!names.some(([, n]) => n === 'linked')) {
    const fold = names.find(([role, n]) => role === 'push button' && /^(b, local|local, b)$/.test(n));
    assert.ok(fold, `the linked group lists both hosts: ${JSON.stringify(names)}`);
    await step({ op: 'click', name: fold[1], exact: true });
  }
  const chip = await step({ op: 'where', name: 'linked', exact: true });
  // The commonest colour of the chip's box, clear of its border.
  const fill = () => {
    const shot = screenshot(xvfb.display);
    const counts = new Map();
    for (let y = chip.y + 3; y < chip.y + chip.height - 3; y += 1) {
      for (let x = chip.x + 3; x < chip.x + chip.width - 3; x += 1) {
        const i = (y * shot.width + x) * 3;
        const key = [...shot.pixels.subarray(i, i + 3)].map((v) => v.toString(16).padStart(2, '0')).join('');
        counts.set(key, (counts.get(key) ?? 0) + 1);
      }
    }
    return `#${[...counts.entries()].reduce((a, b) => (b[1] > a[1] ? b : a))[0]}`;
  };
  // The default theme's hover fill.
  const hover = '#161c29';
  assert.notEqual(fill(), hover);
  execFileSync('xdotool', ['mousemove', '--sync', String(chip.x + Math.round(chip.width / 2)),
    String(chip.y + Math.round(chip.height / 2))], { env: { ...process.env, DISPLAY: xvfb.display } });
  await until('the hover fill', async () => fill() === hover);
});

test("an older service's refusal of list_dirs says to type a full path", async () => {
  await fetch(`${relayBase}/_refuse`, {
    method: 'POST', body: JSON.stringify({ type: 'list_dirs', message: 'bad request: unknown variant `list_dirs`' }),
  });
  await step({ op: 'click', name: 'Add project' });
  await shown("This host's service can't list directories (too old). Type a full path.");
  key('Escape');
  await gone("This host's service can't list directories");
});
