// The desktop where it cannot show, started as a user would, by itself and
// through velmoran: one line that names the X display it needs, status 1,
// and nothing written to its folders. Where a window opens, velmoran ends
// with 0 as soon as it is open and leaves the desktop running.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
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

// A home of its own with the program's environment; DISPLAY as given.
function environment(home, display) {
  const env = { ...process.env, HOME: home, NO_COLOR: '1', VELMORAN_UPDATE_URL: '' };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME']) delete env[name];
  if (display !== undefined) env.DISPLAY = display;
  return env;
}

test('without an X display both programs say so in one line, end with 1 and leave nothing behind', () => {
  const unserved = unservedDisplay();
  const cases = [
    { display: undefined, why: 'DISPLAY is not set' },
    { display: unserved, why: `${unserved} does not answer` },
  ];
  for (const { display, why } of cases) {
    for (const program of ['velmoran_desktop', 'velmoran']) {
      // Once on the default folders of an empty home, once on named ones.
      for (const named of [false, true]) {
        const home = fs.mkdtempSync(path.join(root, 'home_'));
        const folders = named ? ['--data-dir', path.join(home, 'data'), '--config-dir', path.join(home, 'config')] : [];
        const what = `${program} ${folders.join(' ')} with DISPLAY ${display ?? 'unset'}`;
        const ran = spawnSync(bin(program), folders, { env: environment(home, display), encoding: 'utf8', timeout: 60000 });
        assert.equal(ran.status, 1, `${what}: ${ran.stderr}`);
        assert.equal(ran.stdout, '', what);
        assert.equal(ran.stderr,
          `the desktop needs an X display, and ${why}: run it in a graphical session or set DISPLAY to one\n`, what);
        assert.deepEqual(fs.readdirSync(home), [], what);
      }
    }
  }
});

test('velmoran ends with 0 once the window is open, and the desktop runs on', async () => {
  xvfb = await startX();
  const home = fs.mkdtempSync(path.join(root, 'home_'));
  const data = path.join(home, 'data');
  const env = { ...environment(home, xvfb.display), QT_QPA_PLATFORM: 'xcb', VELMORAN_PORT: String(await freePort()) };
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
