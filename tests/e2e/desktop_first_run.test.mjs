// A new user's desktop on fresh folders: the first-run setup through to the
// window, a second real service added from Settings › Hosts, and the forge
// sign-in through the browser, where a recording `xdg-open` first on PATH
// follows the address with curl to the desktop's loopback callback. The
// desktop runs on an X server of its own, read through AT-SPI and clicked
// with xdotool; what it wrote is read back with Python's TOML reader and sqlite3.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until } from './desktop_run.mjs';
import { startPeer, startService } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_first_run_'));
const opened = path.join(root, 'opened.txt');
const hold = path.join(root, 'hold');
const dataDir = path.join(root, 'desktop-data');
const configDir = path.join(root, 'desktop-config');
let service;
let remote;
let remoteKey;
let forge;
let forgeBase;
let xvfb;
let desktop;
const { step, shown, gone } = driverSteps(() => desktop);
const key = (name) => execFileSync('xdotool', ['key', name], { env: { ...process.env, DISPLAY: xvfb.display } });
const type = (text) => execFileSync('xdotool', ['type', '--delay', '20', text], { env: { ...process.env, DISPLAY: xvfb.display } });
const toml = (file, name) => execFileSync('/usr/bin/python3', ['-c',
  'import sys, tomllib\nd = tomllib.load(open(sys.argv[1], "rb"))\nfor k in sys.argv[2].split("."): d = d[k]\nprint(d, end="")',
  file, name]).toString();
const sql = (statement) => execFileSync('sqlite3', [path.join(dataDir, 'desktop.db'), statement]).toString();
const openedAddresses = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);

function launch() {
  desktop = startDesktop(root, xvfb.display, service.port, {
    PATH: `${path.join(root, 'bin')}:${process.env.PATH}`,
    VELMORAN_TEST_OPENED: opened,
    VELMORAN_TEST_HOLD: hold,
    VELMORAN_FORGE_URL: forgeBase,
    VELMORAN_FORGE_CLIENT_ID: 'velmoran-test-client',
  }, [], { firstRun: true });
  return desktop.ready;
}

async function restart() {
  desktop.child.stdin.end();
  await new Promise((resolve) => { desktop.child.on('exit', resolve); });
  assert.equal(await launch(), 'ready', desktop.log());
}

before(async () => {
  fs.mkdirSync(path.join(root, 'bin'));
  // The browser: writes the address down and, unless held, follows it.
  fs.writeFileSync(path.join(root, 'bin', 'xdg-open'),
    '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$VELMORAN_TEST_OPENED"\n'
    + '[ -e "$VELMORAN_TEST_HOLD" ] || curl -sL -o /dev/null "$1" &\n', { mode: 0o755 });
  ({ peer: forge, address: forgeBase } = await startPeer('forge.mjs'));
  service = await startService(root);
  remote = await startService(path.join(root, 'b'), {
    before: ({ dataDir: bData, configDir: bConfig }) => {
      remoteKey = execFileSync(path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_service'),
        ['--data-dir', bData, '--config-dir', bConfig, 'key', 'add', 'b'], { env: { ...process.env, HOME: root } })
        .toString().trim();
    },
  });
  xvfb = await startX();
  assert.equal(await launch(), 'ready', desktop.log());
});

after(async () => {
  remote?.stop();
  forge?.stdin.end();
  await stopAll({ desktop, service, xvfb, root });
});

test('a fresh desktop walks through the setup into the window, and stays past it', async () => {
  await shown('Best way to combobulate your codebase');
  await shown('Set up');
  key('Return');
  await shown('Choose a look');
  await step({ op: 'click', name: 'carbon' });
  await step({ op: 'click', name: 'hatching' });
  await step({ op: 'click', name: 'Bigger (ctrl =)' });
  const config = path.join(configDir, 'config.toml');
  await until('the look in config.toml', () => fs.existsSync(config) && toml(config, 'theme') === 'carbon'
    && toml(config, 'background.pattern') === 'hatching' && toml(config, 'fonts.size') === '14.0', 30, desktop.log);

  await step({ op: 'click', name: 'Continue' });
  await shown('Connect your proxy');
  await shown("Agents can't run until a host has a proxy with models.");
  await step({ op: 'click', name: 'Continue' });
  await shown('Add a project');
  await shown('Or add one later, from the sidebar.');
  // The add-project dialog is the step's own, listing "~/" at once.
  await shown('Add project');
  await shown('desktop-config');
  // Escape closes the dialog as anywhere else; the step's button brings it back.
  key('Escape');
  await gone('desktop-config');
  const { boxes } = await step({ op: 'boxes' });
  const [, , x, y, w, h] = boxes.find(([role, name]) => role === 'push button' && name === 'Add a project');
  execFileSync('xdotool', ['mousemove', '--sync', String(x + w / 2), String(y + h / 2), 'click', '1'],
    { env: { ...process.env, DISPLAY: xvfb.display } });
  await shown('desktop-config');
  await step({ op: 'click', name: 'Done' });
  await gone('Add a project');
  assert.equal(sql("SELECT value FROM kv WHERE key = 'onboarded'"), '1\n');

  await restart();
  await shown('Settings');
  await gone('Best way to combobulate your codebase');
});

test('Settings › Hosts adds a second real service to hosts.toml, and it connects', async () => {
  await step({ op: 'click', name: 'Settings' });
  await step({ op: 'click', name: 'Hosts' });
  await shown('local connected');
  await step({ op: 'click', name: 'Add host' });
  await step({ op: 'click', name: 'API key' });
  await step({ op: 'click', name: 'hostname' });
  type('b');
  await step({ op: 'click', name: 'wss://host/ws' });
  type(`ws://127.0.0.1:${remote.port}/ws`);
  await step({ op: 'click', name: 'Add host' });
  await shown("Paste the host's API key");
  await step({ op: 'click', name: 'vk_' });
  type(remoteKey);
  key('Return');
  const file = path.join(configDir, 'hosts.toml');
  await until('hosts.toml', () => fs.existsSync(file), 30, desktop.log);
  const want = fs.readFileSync(path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/fixtures/desktop/hosts_with_b.toml'), 'utf8')
    .replace('@PORT@', String(remote.port)).replace('@KEY@', remoteKey);
  assert.equal(fs.readFileSync(file, 'utf8'), want);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(toml(file, 'hosts.b.url'), `ws://127.0.0.1:${remote.port}/ws`);
  assert.equal(toml(file, 'hosts.b.key'), remoteKey);
  await shown('b connected', 60);
  assert.ok(!desktop.logFiles().includes(remoteKey), 'the key is never logged');
  key('Escape');
  await gone('Saved to ');
});

test('Forge providers signs in through the browser, cancels a wait, and signs out', async () => {
  await step({ op: 'click', name: 'Settings' });
  await step({ op: 'click', name: 'Forge providers' });
  await step({ op: 'click', name: 'Sign in' });
  await shown('signed in as ada', 60);
  const addresses = openedAddresses();
  assert.equal(addresses.length, 1, addresses.join('\n'));
  assert.ok(addresses[0].startsWith(`${forgeBase}/oauth/authorize?`), addresses[0]);
  const forgeFile = path.join(dataDir, 'forge.json');
  assert.equal(JSON.parse(fs.readFileSync(forgeFile, 'utf8')).username, 'ada');
  const logged = desktop.logFiles();
  assert.ok(logged.includes(`page=${forgeBase}/oauth/authorize`), logged);
  assert.ok(!logged.includes('code_challenge'), 'the page is logged without its query');
  assert.ok(logged.includes('signed in to the forge'), logged);

  await step({ op: 'click', name: 'Sign out' });
  await shown('Sign in');
  assert.ok(!fs.existsSync(forgeFile));

  // A wait called off: the late return finds no listener and stores nothing.
  fs.writeFileSync(hold, '');
  await step({ op: 'click', name: 'Sign in' });
  await shown('Waiting for your browser…');
  await until('the second address', () => openedAddresses().length === 2, 30, desktop.log);
  await step({ op: 'click', name: 'Cancel' });
  await shown('Sign in');
  await gone('Waiting for your browser…');
  try {
    execFileSync('curl', ['-sL', '-o', '/dev/null', '--max-time', '10', openedAddresses()[1]]);
  } catch {
    // The callback's listener is gone: nothing answers.
  }
  await new Promise((resolve) => { setTimeout(resolve, 500); });
  assert.ok(!fs.existsSync(forgeFile), 'a late callback stores nothing');
  await shown('Sign in');
});
