// The desktop where it cannot show (no X display, a dead or silent one, a
// Wayland session without Xwayland), started as a user would, by itself and
// through velmoran: one line that names what was tried, status 1, and
// nothing written to its folders. Where a window opens, velmoran ends
// with 0 as soon as it is open and leaves the desktop running.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { startX, until } from './desktop_run.mjs';
import { freePort } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_no_display_'));
const bin = (name) => path.join(process.env.VELMORAN_BIN_DIR, name);
let xvfb;

after(async () => {
  if (xvfb) {
    const gone = new Promise((resolve) => { xvfb.x.on('exit', resolve); });
    xvfb.x.kill();
    await gone;
  }
  fs.rmSync(root, { recursive: true, force: true });
});

// A display number nobody serves: no X socket of that number, on a path or
// in the abstract namespace.
function unservedDisplay() {
  const sockets = fs.readFileSync('/proc/net/unix', 'utf8');
  for (let n = 5900; ; n += 1) {
    if (!sockets.includes(`/tmp/.X11-unix/X${n}\n`) && !fs.existsSync(`/tmp/.X11-unix/X${n}`)) return `:${n}`;
  }
}

// A display on loopback TCP (port 6000 + its number) that takes
// connections and never answers them, as a hung X server does.
async function silentDisplay() {
  for (let n = 100; ; n += 1) {
    const server = net.createServer(() => {});
    const listening = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(6000 + n, '127.0.0.1', () => resolve(true));
    });
    if (listening) return { server, display: `127.0.0.1:${n}` };
  }
}

// A home of its own with the program's environment and the variables given.
function environment(home, variables = {}) {
  const env = { ...process.env, HOME: home, NO_COLOR: '1', VELMORAN_UPDATE_URL: '' };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_SESSION_TYPE', 'QT_QPA_PLATFORM', 'XDG_CONFIG_HOME',
    'XDG_DATA_HOME']) delete env[name];
  return { ...env, ...variables };
}

// The program's exit status and output; null status when it still ran after a minute.
function run(program, args, env) {
  return new Promise((resolve) => {
    const child = spawn(bin(program), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, stdout, stderr });
    });
  });
}

test('where no window can show both programs say why in one line, end with 1 and leave nothing behind', async () => {
  const unserved = unservedDisplay();
  const silent = await silentDisplay();
  // Named after no socket of the runtime folder.
  const wayland = `velmoran-no-compositor-${process.pid}`;
  const viaX = ': run it in a graphical session or set DISPLAY to one';
  const underWayland = ' (it reaches a Wayland session only through Xwayland)';
  const cases = [
    { variables: {}, why: `DISPLAY is not set${viaX}` },
    { variables: { DISPLAY: unserved }, why: `${unserved} does not answer${viaX}` },
    { variables: { WAYLAND_DISPLAY: wayland }, why: `DISPLAY is not set${underWayland}${viaX}` },
    { variables: { WAYLAND_DISPLAY: wayland, DISPLAY: unserved, XDG_SESSION_TYPE: 'wayland' },
      why: `${unserved} does not answer${underWayland}${viaX}` },
    { variables: { QT_QPA_PLATFORM: 'wayland' },
      why: `QT_QPA_PLATFORM asks for wayland, which this build has not${underWayland}: unset QT_QPA_PLATFORM or set it to xcb` },
    { variables: { QT_QPA_PLATFORM: 'wayland;xcb', DISPLAY: unserved },
      why: `QT_QPA_PLATFORM asks for wayland, which this build has not, and ${unserved} does not answer${underWayland}${viaX}` },
    { variables: { DISPLAY: silent.display }, why: `${silent.display} gave no answer in 5 s${viaX}` },
  ];
  try {
    for (const { variables, why } of cases) {
      for (const program of ['velmoran_desktop', 'velmoran']) {
        // Once on the default folders of an empty home, once on named ones.
        for (const named of [false, true]) {
          const home = fs.mkdtempSync(path.join(root, 'home_'));
          const folders = named ? ['--data-dir', path.join(home, 'data'), '--config-dir', path.join(home, 'config')] : [];
          const what = `${program} ${folders.join(' ')} with ${JSON.stringify(variables)}`;
          const ran = await run(program, folders, environment(home, variables));
          assert.equal(ran.status, 1, `${what}: ${ran.stderr}`);
          assert.equal(ran.stdout, '', what);
          assert.equal(ran.stderr, `the desktop needs an X display, and ${why}\n`, what);
          assert.deepEqual(fs.readdirSync(home), [], what);
        }
      }
    }
  } finally {
    silent.server.close();
  }
});

test('velmoran ends with 0 once the window is open, and the desktop runs on', async () => {
  xvfb = await startX();
  const home = fs.mkdtempSync(path.join(root, 'home_'));
  const data = path.join(home, 'data');
  const env = { ...environment(home, { DISPLAY: xvfb.display }), QT_QPA_PLATFORM: 'xcb', VELMORAN_PORT: String(await freePort()) };
  // A process group of its own, which the desktop it starts shares.
  const cli = spawn(bin('velmoran'), ['--data-dir', data, '--config-dir', path.join(home, 'config')],
    { env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let stderr = '';
  cli.stderr.on('data', (d) => { stderr += d; });
  const status = await new Promise((resolve) => { cli.on('exit', (code) => resolve(code)); });
  try {
    assert.equal(status, 0, stderr);
    // The window listens for later launches while it runs.
    assert.ok(fs.existsSync(path.join(data, 'desktop.port')), stderr);
    const alive = spawnSync('pgrep', ['-g', String(cli.pid), '-x', 'velmoran_deskto']);
    assert.equal(alive.status, 0, `the desktop still runs: ${stderr}`);
  } finally {
    try { process.kill(-cli.pid, 'SIGTERM'); } catch { /* already gone */ }
  }
  await until('the desktop ended', () => spawnSync('pgrep', ['-g', String(cli.pid)]).status !== 0, 60);
});
