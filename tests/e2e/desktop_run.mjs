// The desktop under test: an X server of its own and the desktop program
// run by the AT-SPI driver, which finds, clicks and reads its elements.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import { connect, runtimeDir, startService } from './service_run.mjs';

// Xvfb on a display it picks, its screen `size` pixels.
export function startX(size = '1280x800') {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '1', '-noreset', '-screen', '0', `${size}x24`, '-nolisten', 'tcp'],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    x.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ x, display: `:${out.trim()}` });
    });
    x.on('exit', () => reject(new Error('Xvfb ended')));
  });
}

// Stops the server and waits until it is gone: a server still shutting
// down unlinks its socket even after a new server has taken its number.
async function stopX(server) {
  if (!server || server.x.exitCode !== null || server.x.signalCode !== null) return;
  const gone = new Promise((resolve) => { server.x.on('exit', resolve); });
  server.x.kill();
  await gone;
}

// Ends a desktop test's programs, its X server last, and removes its folder.
export async function stopAll({ desktop, service, xvfb, root }) {
  desktop?.child.stdin.end();
  service?.stop();
  await stopX(xvfb);
  fs.rmSync(root, { recursive: true, force: true });
}

// A fresh service, an X server and the desktop on it over that service,
// ready; what started is stopped again when the desktop does not come up.
export async function startServiceAndDesktop(root) {
  const service = await startService(root);
  await service.reset();
  const xvfb = await startX();
  const desktop = startDesktop(root, xvfb.display, service.port);
  const ready = await desktop.ready;
  if (ready !== 'ready') {
    const log = desktop.log();
    await stopAll({ desktop, service, xvfb, root });
    assert.fail(`the desktop did not come up (${ready}):\n${log}`);
  }
  return { service, xvfb, desktop };
}

// A fresh service holding one project (the folder "project" in `root`)
// with one thread named `name`, an X server and the desktop on them, ready.
// With `sharedData` the desktop's data folder is the service's, as both
// programs' default is: the service the desktop starts when that one is
// gone serves the same threads.
export async function startDesktopWithThread(root, name, { sharedData = false } = {}) {
  const project = path.join(root, 'project');
  fs.mkdirSync(project);
  const service = await startService(root);
  await service.reset();
  const client = await connect(service.port);
  const added = await client.ask({ type: 'add_project', path: project });
  const { thread } = await client.ask({ type: 'create_thread', project_id: added.project.id, name });
  client.ws.close();
  const xvfb = await startX();
  const desktop = startDesktop(root, xvfb.display, service.port, {}, [], { dataDir: sharedData ? service.dataDir : undefined });
  assert.equal(await desktop.ready, 'ready', desktop.log());
  return { service, xvfb, desktop, thread, project };
}

// This build's version, as base/version.hpp names it.
export const VERSION = /kVersion = "([^"]+)"/.exec(
  fs.readFileSync(path.join(process.env.VELMORAN_SOURCE_DIR, 'src/base/version.hpp'), 'utf8'))[1];

// Marks the setup done in a desktop.db of its own, as a finished first run
// of this build leaves it (so no release notes show either).
export function markOnboarded(dataDir) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  execFileSync('sqlite3', [path.join(dataDir, 'desktop.db'),
    'CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL); '
    + `INSERT OR IGNORE INTO kv VALUES ('onboarded', '1'), ('last_version', '${VERSION}');`]);
}

// The desktop under the driver: `send(command)` resolves with its answer.
// `args` follow the folder options (a launch folder, say). Unless
// `firstRun`, it starts past the first-run setup. Its data and settings
// folders are "desktop-data" and "desktop-config" in `root` unless
// `dataDir` and `configDir` name others. With `wrap`, that command runs the
// rest (say, in a mount namespace of its own), and the folders are its to make.
export function startDesktop(root, display, port, extraEnv = {}, args = [],
  { firstRun = false, dataDir = path.join(root, 'desktop-data'), configDir = path.join(root, 'desktop-config'),
    wrap = [] } = {}) {
  if (wrap.length === 0) {
    fs.mkdirSync(configDir, { recursive: true });
    if (!firstRun) markOnboarded(dataDir);
  }
  const env = {
    ...process.env, HOME: root, XDG_RUNTIME_DIR: runtimeDir(root), DISPLAY: display, QT_QPA_PLATFORM: 'xcb',
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1',
    // The desktop checks no release feed unless a test names one.
    VELMORAN_PORT: String(port), NO_COLOR: '1', VELMORAN_UPDATE_URL: '',
    // The driver's imports leave no compiled copies in the checkout.
    PYTHONDONTWRITEBYTECODE: '1', ...extraEnv,
  };
  const [command, ...rest] = [...wrap, 'dbus-run-session', '--', '/usr/bin/python3',
    path.join(process.env.VELMORAN_SOURCE_DIR, 'src/ui/testing/atspi_driver.py'), 'Velmoran', '--',
    path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_desktop'), '--data-dir', dataDir, '--config-dir', configDir, ...args];
  const child = spawn(command, rest, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  // The accessibility daemons print on the same stdout: only the driver's lines count.
  lines.on('line', (line) => {
    if (line === 'ready' || line.startsWith('{')) waiting.shift()?.(line);
  });
  const nextLine = () => new Promise((resolve) => waiting.push(resolve));
  const ready = nextLine();
  const send = async (command) => {
    const answer = nextLine();
    child.stdin.write(`${JSON.stringify(command)}\n`);
    return JSON.parse(await answer);
  };
  // What the desktop wrote to its log files so far.
  const logFiles = () => {
    const dir = path.join(dataDir, 'logs');
    if (!fs.existsSync(dir)) return '';
    return fs.readdirSync(dir).map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('');
  };
  return { child, ready, send, dataDir, log: () => log, logFiles };
}

// One more launch of the program on a running desktop's folders, asked to
// open `folder`: it should hand the folder over and exit. Resolves with its
// exit code, or rejects when it still runs after 60 s (it became a desktop).
// A relative `folder` is read against `cwd` (else the test's own folder).
export function launchAgain(desktop, root, display, folder, cwd = undefined) {
  const child = spawn(path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_desktop'),
    ['--data-dir', desktop.dataDir, '--config-dir', path.join(root, 'desktop-config'), folder],
    { env: { ...process.env, HOME: root, XDG_RUNTIME_DIR: runtimeDir(root), DISPLAY: display, QT_QPA_PLATFORM: 'xcb' },
      cwd, stdio: 'ignore' });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill(); reject(new Error(`the launch of ${folder} did not hand over`)); }, 60000);
    child.on('exit', (code) => { clearTimeout(timer); resolve(code); });
  });
}

// Polls `check` every 100 ms until it gives something, for at most `seconds`.
export async function until(what, check, seconds = 30, log = () => '') {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const found = await check();
    if (found) return found;
    if (Date.now() >= deadline) throw new Error(`${what} never came\n${log()}`);
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
}

// The driver's commands to the desktop `current()` gives, each of which must
// succeed; a failure shows what the window held.
export function driverSteps(current) {
  const step = async (command) => {
    const desktop = current();
    const answer = await desktop.send(command);
    assert.ok(answer.ok, `${JSON.stringify(command)}: ${answer.error}\n${JSON.stringify(answer.names)}\n${desktop.log()}`);
    return answer;
  };
  return {
    step,
    shown: (name, seconds = 30) => step({ op: 'wait', name, seconds }),
    gone: (name, seconds = 30) => step({ op: 'wait', name, gone: true, seconds }),
  };
}
