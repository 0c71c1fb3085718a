// Later launches on a running desktop's data folder, through the real
// program: each hands its folder over and exits, the running window opens
// it as a project of "local", and the window keeps listening, so no second
// desktop ever starts on the same folder, not even when two start at once.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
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

// The desktops on a data folder: their processes, found by their command lines.
const desktopPids = (dataDir) => fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((pid) => {
  try {
    const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    return path.basename(args[0]) === 'velmoran_desktop' && args.includes(dataDir);
  } catch {
    return false;  // a process that ended while the list was read
  }
});
const desktopPid = () => desktopPids(desktop.dataDir)[0];

// `velmoran` on a data folder, in a process group of its own that the
// desktop it starts shares: its exit status once the window is open or
// the launch was handed over.
function launchThroughCli(dataDir) {
  const child = spawn(path.join(process.env.VELMORAN_BIN_DIR, 'velmoran'),
    ['--data-dir', dataDir, '--config-dir', path.join(root, 'desktop-config')],
    { env: { ...process.env, HOME: root, XDG_RUNTIME_DIR: runtimeDir(root), DISPLAY: xvfb.display, QT_QPA_PLATFORM: 'xcb',
      VELMORAN_PORT: String(service.port), VELMORAN_UPDATE_URL: '' },
    stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  // 'exit', not 'close': the desktop it leaves running keeps its standard error.
  const status = new Promise((resolve) => { child.on('exit', (code) => resolve(code)); });
  return { group: child.pid, status, stderr: () => stderr };
}

// What the listener on `port` answers a launch for `dataDir`.
function handOver(port, dataDir) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(`${JSON.stringify({ data_dir: dataDir, open: null })}\n`));
    let reply = '';
    socket.on('data', (d) => { reply += d; });
    socket.on('close', () => resolve(reply));
    socket.on('error', (e) => resolve(e.message));
  });
}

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

test('two launches at the same moment on a new data folder make one window, the other handed over', async () => {
  for (let round = 0; round < 20; round += 1) {
    const dataDir = path.join(root, `together-${round}`);
    const launches = [launchThroughCli(dataDir), launchThroughCli(dataDir)];
    const statuses = await Promise.all(launches.map((l) => l.status));
    const said = launches.map((l) => l.stderr()).join('\n');
    try {
      assert.deepEqual(statuses, [0, 0], `round ${round}: ${said}`);
      assert.equal(desktopPids(dataDir).length, 1, `round ${round}: one desktop runs: ${said}`);
      const port = Number(fs.readFileSync(path.join(dataDir, 'desktop.port'), 'utf8'));
      assert.equal(await handOver(port, dataDir), 'ok\n', `round ${round}: desktop.port names the window's listener`);
      const log = fs.readdirSync(path.join(dataDir, 'logs'))
        .map((f) => fs.readFileSync(path.join(dataDir, 'logs', f), 'utf8')).join('');
      assert.equal(log.split('handed over to the running desktop').length - 1, 1, `round ${round}: ${log}`);
    } finally {
      for (const { group } of launches) {
        try { process.kill(-group, 'SIGTERM'); } catch { /* already gone */ }
      }
      await until(`round ${round}'s desktop ended`, async () => launches.every(({ group }) =>
        spawnSync('pgrep', ['-g', String(group)]).status !== 0), 60);
    }
  }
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
