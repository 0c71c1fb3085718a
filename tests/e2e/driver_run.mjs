// The built quv-driver under a private X server: an Xvfb of its own
// (-displayfd), a temporary XDG_RUNTIME_DIR and HOME per test, daemons
// started and stopped by pid, and raw clients of the daemon's socket.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const driver = path.join(process.env.VELMORAN_BIN_DIR, 'quv-driver');

// The tools the driver lists, in its registration order.
export const driverTools = ['list_apps', 'list_windows', 'get_window_state', 'verify_state', 'launch_app',
  'kill_app', 'bring_to_front', 'set_window_frame', 'invoke_menu', 'debug_window_info', 'click', 'double_click',
  'right_click', 'drag', 'type_text', 'press_key', 'hotkey', 'set_value', 'scroll', 'clipboard_read',
  'clipboard_write', 'get_screen_size', 'get_desktop_state', 'get_cursor_position', 'move_cursor',
  'set_agent_cursor_enabled', 'set_agent_cursor_motion', 'get_agent_cursor_state', 'set_agent_cursor_theme',
  'check_permissions', 'health_report', 'get_config', 'set_config', 'get_accessibility_tree', 'zoom',
  'page', 'get_browser_state', 'browser_prepare', 'browser_navigate',
  'browser_motion_policy', 'browser_click', 'browser_type', 'browser_select', 'browser_dialog',
  'browser_set_input_files', 'browser_download', 'browser_pointer', 'start_recording', 'stop_recording',
  'get_recording_state', 'replay_trajectory', 'install_ffmpeg', 'start_session', 'get_session', 'list_sessions',
  'end_session', 'get_guide', 'run_steps', 'run_script', 'check_for_update', 'install_extension',
  'parse_visual_regions'];
export const peers = path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/peers');

export const sha256 = (data) => createHash('sha256').update(data).digest('hex');

// An X server that picks its own display; stop() ends it.
export async function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0', '1280x800x24'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    x.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    x.on('exit', () => reject(new Error('Xvfb ended before naming its display')));
  });
  // Ended so that it takes its socket with it.
  return { display, stop: () => x.kill('SIGTERM') };
}

// A folder for one test with the environment the driver runs in: its own
// HOME, XDG folders and TMPDIR, and no telemetry or update checks (a test of
// those turns them back on in its own environment).
export function workplace(display, name = 'quv_') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), name));
  const run = path.join(dir, 'run');
  const home = path.join(dir, 'home');
  fs.mkdirSync(run, { mode: 0o700 });
  fs.mkdirSync(home);
  // The browser's GL finds its shader cache by XDG_CACHE_HOME, else by the
  // password file's home, never by HOME.
  const env = { ...ownHome(process.env, home), DISPLAY: display, XDG_RUNTIME_DIR: run,
    XDG_CACHE_HOME: path.join(home, '.cache'), TMPDIR: ownTmpdir(dir), ...quietDriver };
  for (const k of Object.keys(env)) if (k.startsWith('QUV_') && !(k in quietDriver)) delete env[k];
  return { dir, env, socket: path.join(dir, 's'), pidFile: path.join(dir, 'pid'),
    lockOf: (socket) => path.join(run, 'quv-driver', 'pipe-locks', `${sha256(socket)}.lock`),
    remove: () => removeWorkplace(dir) };
}

// `dir`/tmp, made when missing: a TMPDIR for what a test starts. Chromium
// keeps its singleton socket in a folder under TMPDIR that only a clean exit
// removes, and the tests kill their browsers.
function ownTmpdir(dir) {
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(tmp, { recursive: true, mode: 0o700 });
  return tmp;
}

// The settings that keep a driver from sending telemetry or asking the
// release feed.
export const quietDriver = { DO_NOT_TRACK: '1', QUV_DRIVER_RS_UPDATE_CHECK: '0' };

// `env` with `home` as HOME and no XDG folders of its own, so that every
// one of them lies under `home`.
export function ownHome(env, home) {
  const own = { ...env, HOME: home };
  for (const k of Object.keys(own)) if (/^XDG_\w+_HOME$/.test(k)) delete own[k];
  return own;
}

// Processes the driver started outlive it (a browser it launched keeps
// writing its profile while it shuts down), so a folder is removed only once
// nothing running names it.
function removeWorkplace(dir) {
  const users = () => fs.readdirSync('/proc').filter((pid) => /^\d+$/.test(pid) && pid !== String(process.pid))
    .filter((pid) => {
      try {
        const state = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '')[0];
        const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
        return state !== 'Z' && (cmdline.includes(`${dir}/`) || cmdline.includes(`${dir}\0`));
      } catch {
        return false; // ended while we looked
      }
    });
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (let round = 0; round < 200; ++round) {
    const left = users();
    if (left.length === 0) break;
    for (const pid of left) try { process.kill(Number(pid), 'SIGKILL'); } catch { /* already gone */ }
    Atomics.wait(pause, 0, 0, 50);
  }
  fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}

// A private session bus for a workplace's `env`: its address and pid. Its
// socket lies in the workplace's TMPDIR, not in /tmp, where a bus the test
// kills would leave it.
export function sessionBus(env) {
  const [address, busPid] = spawnSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1',
    `--address=unix:dir=${env.TMPDIR}`], { encoding: 'utf8' }).stdout.trim().split('\n');
  return { address, busPid: Number(busPid) };
}

// A private session bus holding an unlocked keyring, for `env`: the bus's
// address and its pid. gnome-keyring-daemon answers --unlock before its
// collection is open and before it owns the secrets name, and a client
// that asks sooner starts a second, locked daemon: wait for both.
export function unlockedKeyring(env) {
  const { address, busPid } = sessionBus(env);
  const withBus = { ...env, DBUS_SESSION_BUS_ADDRESS: address };
  spawnSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], { env: withBus, input: 'pw',
    stdio: ['pipe', 'ignore', 'ignore'] });
  const ask = (dest, object, ...method) => spawnSync('gdbus', ['call', '--session', '--dest', dest, '--object-path',
    object, '--method', ...method], { env: withBus, encoding: 'utf8', timeout: 10000 }).stdout ?? '';
  const ready = () => ask('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner',
    'org.freedesktop.secrets').includes('true')
    && ask('org.freedesktop.secrets', '/org/freedesktop/secrets/collection/login',
      'org.freedesktop.DBus.Properties.Get', 'org.freedesktop.Secret.Collection', 'Locked').includes('false');
  for (const deadline = Date.now() + 30000; !ready();) {
    if (Date.now() > deadline) throw new Error('the keyring did not unlock within 30 s');
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);
  }
  return { address, busPid };
}

// Runs the driver to its end: {status, stdout, stderr}.
export function runDriver(args, { env, input = '', timeoutMs = 30000, program = driver } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${args.join(' ')} did not end`)); },
      timeoutMs);
    // 'close', not 'exit': the output may still be in the pipes when the process has ended.
    child.on('close', (status, signal) => { clearTimeout(timer); resolve({ status, signal, stdout, stderr }); });
    // The driver may end before it reads its input.
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

// A daemon of `serve` with the arguments, once it listens.
export async function startServe(place, args = ['--socket', place.socket, '--pid-file', place.pidFile],
  env = place.env) {
  const child = spawn(driver, ['serve', ...args], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const daemon = { child, stderr: '', exited: new Promise((r) => child.on('exit', (status) => r(status))) };
  child.stderr.on('data', (d) => { daemon.stderr += d; });
  const deadline = Date.now() + 20000;
  while (!daemon.stderr.includes('daemon listening on')) {
    if (child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`serve did not start: ${daemon.stderr}`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  daemon.stop = () => child.kill('SIGKILL');
  return daemon;
}

// Writes the bytes on one connection, ends the writing side, and reads to
// the end: the answer lines (and the whole text).
export function exchange(socket, bytes) {
  return new Promise((resolve, reject) => {
    const conn = net.createConnection(socket);
    let text = '';
    conn.setEncoding('utf8');
    conn.on('connect', () => conn.end(bytes));
    conn.on('data', (d) => { text += d; });
    conn.on('end', () => resolve({ text, lines: text.split('\n').filter((l) => l).map((l) => JSON.parse(l)) }));
    conn.on('error', reject);
  });
}

// One request line on a connection of its own, answered.
export async function request(socket, message) {
  const { lines } = await exchange(socket, `${JSON.stringify(message)}\n`);
  return lines[0];
}

export async function waitFor(check, what, limitMs = 10000) {
  const deadline = Date.now() + limitMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A daemon under an X server of its own, for a test file's hooks.
export async function daemonFixture() {
  const x = await startXvfb();
  const place = workplace(x.display);
  const daemon = await startServe(place).catch((e) => { x.stop(); place.remove(); throw e; });
  return { x, place, daemon, stop: () => { daemon.stop(); x.stop(); place.remove(); } };
}

// A scripted stand-in of tests/peers with its control calls; `stops` gets
// the function that ends it.
export async function startPeer(script, stops) {
  const child = spawn('node', [path.join(peers, script)], { stdio: ['pipe', 'pipe', 'inherit'] });
  stops.push(() => child.stdin.end());
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      const m = text.match(/LISTEN (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', () => reject(new Error(`${script} ended`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const control = async (what, body) => (await fetch(`${base}/_control/${what}`, { method: 'POST', body })).json();
  return {
    base,
    route: (route, reply) => control('route', JSON.stringify({ route, reply })),
    requests: () => control('requests', ''),
    reset: () => control('reset', ''),
  };
}

// The sink's capture bodies, read by Python's json as the service would.
export async function captured(sink) {
  const bodies = (await sink.requests()).filter((r) => r.url === '/capture/').map((r) => r.body);
  const checked = spawnSync('python3', ['-c', `
import json, sys
for line in sys.stdin.read().splitlines():
    body = json.loads(line)
    def ordered(o):
        if isinstance(o, dict):
            assert list(o) == sorted(o), list(o)
            for v in o.values(): ordered(v)
    ordered(body)
    assert body["properties"]["$lib"] == "quv-driver-rs"
    print(body["event"])
`], { input: bodies.join('\n'), encoding: 'utf8' });
  assert.equal(checked.status, 0, checked.stderr);
  return { events: checked.stdout.split('\n').filter((l) => l), text: bodies.join('\n'),
    bodies: bodies.map((b) => JSON.parse(b)) };
}

// A daemon stand-in on a socket of this user: answers metadata as this
// build would, and each other first line as `script` says.
export async function fakeDaemon(socket, script, changed = {}) {
  const metadata = { driver_version: '0.62.1', contract_version: '0.9.0', tools_list_schema_version: '1',
    capability_version: '1', mcp_protocol_version: '2025-06-18', pid: process.pid, embedded: false,
    permissions_pending: false, ...changed };
  const methods = [];
  const server = net.createServer((conn) => {
    let buffered = '';
    conn.on('data', (d) => {
      buffered += d;
      const lf = buffered.indexOf('\n');
      if (lf < 0) return;
      const line = JSON.parse(buffered.slice(0, lf));
      buffered = buffered.slice(lf + 1);
      methods.push(line.method);
      if (line.method === 'metadata') {
        conn.end(`${JSON.stringify({ ok: true, result: metadata })}\n`);
      } else {
        script(line, conn);
      }
    });
    conn.on('error', () => {});
  });
  await new Promise((r) => server.listen(socket, r));
  server.methods = methods;  // of every request line read, in order
  return server;
}
