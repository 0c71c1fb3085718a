// A desktop the driver can see as a user's: Xvfb, a session bus, the
// accessibility bus, openbox managing the screen, applications started
// into it (the GTK fixtures, xterm, zenity), and MCP SDK clients of
// `quv-driver mcp` (direct, or through a `serve` daemon) in its
// environment. Everything started here is ended by its pid.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { driver, startServe, startXvfb, waitFor, workplace } from './driver_run.mjs';

const source = process.env.VELMORAN_SOURCE_DIR;
const sdk = path.join(source, 'tests/peers/node_modules/@modelcontextprotocol/sdk/dist/esm');
const { Client } = await import(path.join(sdk, 'client/index.js'));
const { StdioClientTransport } = await import(path.join(sdk, 'client/stdio.js'));

export const fixtures = path.join(source, 'tests/fixtures');

// The first line a child writes, or an error once it ends without one.
function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.on('exit', () => reject(new Error(`${what} ended before it was ready`)));
  });
}

export async function startDesktop(name = 'quv_desktop_') {
  const x = await startXvfb();
  const place = workplace(x.display, name);
  const children = [];
  const stop = () => {
    for (const child of children.reverse()) if (child.exitCode === null) child.kill('SIGKILL');
    x.stop();
    place.remove();
  };
  try {
    const run = path.join(place.dir, 'run');
    for (const sub of ['config', 'cache', 'data']) fs.mkdirSync(path.join(place.dir, sub), { mode: 0o700 });
    const busConfig = path.join(place.dir, 'session-bus.conf');
    // A bus that starts nothing on demand: only the launcher below owns the
    // accessibility bus's name.
    fs.writeFileSync(busConfig, '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
      + '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig><type>session</type><keep_umask/>'
      + `<listen>unix:dir=${run}</listen><auth>EXTERNAL</auth><policy context="default">`
      + '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n');
    const bus = spawn('dbus-daemon', [`--config-file=${busConfig}`, '--nofork', '--print-address=1'],
      { env: place.env, stdio: ['ignore', 'pipe', 'ignore'] });
    children.push(bus);
    const address = (await firstLine(bus, 'the session bus')).trim();
    const env = { ...place.env, DBUS_SESSION_BUS_ADDRESS: address, XDG_CONFIG_HOME: path.join(place.dir, 'config'),
      XDG_CACHE_HOME: path.join(place.dir, 'cache'), XDG_DATA_HOME: path.join(place.dir, 'data'),
      GTK_MODULES: 'gail:atk-bridge', ACCESSIBILITY_ENABLED: '1', GDK_BACKEND: 'x11', GSETTINGS_BACKEND: 'memory' };
    delete env.NO_AT_BRIDGE;
    delete env.WAYLAND_DISPLAY;
    delete env.AT_SPI_BUS_ADDRESS;
    children.push(spawn('/usr/libexec/at-spi-bus-launcher', ['--launch-immediately'], { env, stdio: 'ignore' }));
    const quietly = (program, args) => {
      try { return execFileSync(program, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }); }
      catch { return ''; }
    };
    await waitFor(() => quietly('xprop', ['-root', 'AT_SPI_BUS']).includes(' = ')
      && quietly('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
        '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.a11y.Bus']).includes('true'),
    'the accessibility bus', 30000);
    // openbox runs its startup command once it manages the screen: only
    // windows mapped after that are sure to be managed.
    const ready = path.join(place.dir, 'openbox-ready');
    children.push(spawn('openbox', ['--sm-disable', '--startup', `touch ${ready}`], { env, stdio: 'ignore' }));
    await waitFor(() => fs.existsSync(ready), 'openbox', 30000);

    // The GTK fixture with its form; resolves once it says it is ready,
    // with every line it printed (and goes on printing) in `lines`.
    const fixture = async (title, extra = []) => {
      const child = spawn('/usr/bin/python3', [path.join(source, 'tests/fixtures/quv_fixture.py'), '--title', title,
        ...extra], { env, stdio: ['ignore', 'pipe', 'ignore'] });
      children.push(child);
      const lines = [];
      const readyLine = new Promise((resolve, reject) => {
        createInterface({ input: child.stdout }).on('line', (line) => {
          lines.push(line);
          if (line === 'ready') resolve();
        });
        child.on('exit', () => reject(new Error(`the fixture ${title} ended`)));
      });
      await readyLine;
      return { pid: child.pid, lines, child };
    };
    // Another program on the desktop, by its pid.
    const launch = (program, args) => {
      const child = spawn(program, args, { env, stdio: 'ignore' });
      children.push(child);
      return child;
    };
    // The hostile fixture with its spec, once its window is up.
    const hostile = async (spec) => {
      const child = spawn('/usr/bin/python3', [path.join(fixtures, 'quv_hostile.py'), JSON.stringify(spec)],
        { env, stdio: ['ignore', 'pipe', 'ignore'] });
      children.push(child);
      const lines = createInterface({ input: child.stdout });
      const pid = await new Promise((resolve, reject) => {
        let own;
        const timer = setTimeout(() => reject(new Error('the fixture did not get ready')), 60000);
        lines.on('line', (line) => {
          if (line.startsWith('pid:')) own = Number(line.slice(4));
          if (line === 'ready') { clearTimeout(timer); resolve(own); }
        });
        child.on('exit', () => reject(new Error('the fixture ended')));
      });
      return { pid, child, kill: () => child.kill('SIGKILL') };
    };
    // An MCP SDK client of `quv-driver mcp`, straight or through a daemon.
    const mcp = async ({ through } = {}) => {
      const args = through ? ['mcp', '--socket', through] : ['mcp', '--direct'];
      const client = new Client({ name: 'desktop-check', version: '1.0.0' });
      await client.connect(new StdioClientTransport({ command: driver, args, env, stderr: 'ignore' }));
      return client;
    };
    const serve = () => startServe(place, undefined, env);
    return { display: x.display, place, env, fixture, launch, quietly, hostile, mcp, serve, stop };
  } catch (e) {
    stop();
    throw e;
  }
}

export const textOf = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

// The lines as a reader that splits at every Unicode line break sees them
// (Python's str.splitlines, many renderers).
export const unicodeLines = (text) => text.split(/\r\n|[\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029]/);

// The window of the fixture's pid, by list_windows.
export async function windowOf(client, pid) {
  let found;
  await waitFor(async () => {
    const listed = await client.callTool({ name: 'list_windows', arguments: { pid } });
    found = listed.structuredContent?.windows?.find((w) => w.pid === pid);
    return found;
  }, `a window of pid ${pid}`, 30000);
  return found;
}
