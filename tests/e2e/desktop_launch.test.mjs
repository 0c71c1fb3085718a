// Later launches on a running desktop's data folder, through the real
// program: each hands its folder over and exits, the running window opens
// it as a project of "local", and the window keeps listening, so no second
// desktop ever starts on the same folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, launchAgain, startServiceAndDesktop, stopAll, until as waitFor } from './desktop_run.mjs';
import { runtimeDir } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_launch_'));
let service;
let xvfb;
let desktop;
const { step, shown, gone } = driverSteps(() => desktop);
const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.log());
const projects = () => execFileSync('sqlite3', [path.join(service.dataDir, 'service.db'), 'SELECT path FROM projects'])
  .toString().trim().split('\n').filter(Boolean);

before(async () => {
  for (const name of ['alpha', 'beta']) fs.mkdirSync(path.join(root, name));
  ({ service, xvfb, desktop } = await startServiceAndDesktop(root));
  await shown('Velmoran');
});

after(() => stopAll({ desktop, service, xvfb, root }));

// The desktop on this data folder: its process, found by its command line.
const desktopPid = () => fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).find((pid) => {
  try {
    const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    return path.basename(args[0]) === 'velmoran_desktop' && args.includes(desktop.dataDir);
  } catch {
    return false;  // a process that ended while the list was read
  }
});

test('the window reaches its hosts from a thread named net', () => {
  const pid = desktopPid();
  assert.ok(pid, 'the desktop process is running');
  const names = fs.readdirSync(`/proc/${pid}/task`).map((t) => fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim());
  // Threads it starts for its own work (the resolver's) take its name too.
  assert.ok(names.includes('net'), names.join(', '));
});

test('two launches into a running window each open their folder and the window keeps listening', async () => {
  for (const name of ['alpha', 'beta']) {
    const folder = path.join(root, name);
    assert.equal(await launchAgain(desktop, root, xvfb.display, folder), 0);
    await until(`${name} added on local`, async () => projects().includes(folder));
    await shown(`Create thread in ${name}`);
  }
  const handedOver = desktop.logFiles().split('another launch handed over').length - 1;
  assert.equal(handedOver, 2, desktop.logFiles());
  assert.ok(!desktop.logFiles().includes('desktop exited'));
});

test('a folder its host lists already opens as the new-thread form, its composer taking the keys', async () => {
  await step({ op: 'click', name: 'Projects' });
  await gone('Create thread in beta');
  assert.equal(await launchAgain(desktop, root, xvfb.display, path.join(root, 'alpha')), 0);
  await shown('Create thread in alpha');
  xdo('type', '--delay', '30', 'hello');
  await until('the typed text in the composer',
    async () => (await step({ op: 'text', name: 'Write to the agent' })).text === 'hello');
});

test('a launched folder opens its form in front of the settings page', async () => {
  await step({ op: 'click', name: 'Settings' });
  await shown('Appearance');
  assert.equal(await launchAgain(desktop, root, xvfb.display, path.join(root, 'beta')), 0);
  await gone('Appearance');
  await shown('Create thread in beta');
});

test('a relative folder is handed over made absolute as written, a link before ".." kept', async () => {
  // jump/.. is the folder above jump's target; folding ".." away would name the launch folder itself.
  fs.mkdirSync(path.join(root, 'gamma', 'sub'), { recursive: true });
  fs.symlinkSync(path.join(root, 'gamma', 'sub'), path.join(root, 'jump'));
  const before = desktop.logFiles().split('another launch handed over').length;
  assert.equal(await launchAgain(desktop, root, xvfb.display, 'jump/..', root), 0);
  const line = await until('the relative launch handed over', async () => desktop.logFiles()
    .split('\n').filter((l) => l.includes('another launch handed over'))[before - 1]);
  assert.ok(line.includes(path.join(fs.realpathSync(root), 'jump') + '/..'), line);
});

test('a launch on a terminal colours its console log unless NO_COLOR is set and not empty', () => {
  const cases = [
    { noColor: undefined, coloured: true },
    { noColor: '', coloured: true },
    { noColor: '1', coloured: false },
  ];
  for (const { noColor, coloured } of cases) {
    const env = { ...process.env, HOME: root, XDG_RUNTIME_DIR: runtimeDir(root), DISPLAY: xvfb.display, QT_QPA_PLATFORM: 'xcb' };
    delete env.NO_COLOR;
    if (noColor !== undefined) env.NO_COLOR = noColor;
    // script(1) gives the launch a terminal for its standard error and prints what it wrote there.
    const launch = [path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_desktop'), '--data-dir', desktop.dataDir,
      '--config-dir', path.join(root, 'desktop-config')].map((a) => `'${a}'`).join(' ');
    const shown = execFileSync('script', ['-qec', launch, '/dev/null'], { env, timeout: 60000 }).toString();
    const what = `NO_COLOR ${noColor === undefined ? 'unset' : JSON.stringify(noColor)}: ${JSON.stringify(shown)}`;
    assert.ok(shown.includes('handed over to the running desktop'), what);
    assert.equal(shown.includes('\x1b['), coloured, what);
    if (coloured) assert.ok(shown.includes('\x1b[32m INFO\x1b[0m \x1b[2mvelmoran_desktop:\x1b[0m handed over'), what);
  }
});
