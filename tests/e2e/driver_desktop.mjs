// A desktop for the built quv-driver to read: an Xvfb of its own, a private
// session bus, the accessibility bus and openbox, GTK programs started in
// it by pid, and MCP SDK clients of `quv-driver mcp` (direct, or through a
// `serve` daemon) in its environment.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { driver, startServe, startXvfb, waitFor, workplace } from './driver_run.mjs';

const sdk = path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/peers/node_modules/@modelcontextprotocol/sdk/dist/esm');
const { Client } = await import(path.join(sdk, 'client/index.js'));
const { StdioClientTransport } = await import(path.join(sdk, 'client/stdio.js'));

export const fixtures = path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/fixtures');

// The first line a child writes, within a generous deadline.
function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} wrote nothing`)), 30000);
    createInterface({ input: child.stdout }).once('line', (line) => { clearTimeout(timer); resolve(line.trim()); });
    child.on('exit', () => reject(new Error(`${what} ended`)));
  });
}

// Everything a desktop test needs; stop() ends what it started, by pid.
export async function startDesktop(name = 'quv_desktop_') {
  const x = await startXvfb();
  const place = workplace(x.display, name);
  const children = [];
  const started = (argv, env) => {
    const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'ignore'], detached: true });
    children.push(child);
    return child;
  };
  const stop = () => {
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
      }
    }
    x.stop();
    place.remove();
  };
  try {
    const config = path.join(place.dir, 'session-bus.conf');
    fs.writeFileSync(config, '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
      + '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig><type>session</type><keep_umask/>'
      + `<listen>unix:dir=${place.env.XDG_RUNTIME_DIR}</listen><auth>EXTERNAL</auth><policy context="default">`
      + '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n');
    const bus = started(['dbus-daemon', `--config-file=${config}`, '--nofork', '--print-address=1'], place.env);
    const env = { ...place.env, DBUS_SESSION_BUS_ADDRESS: await firstLine(bus, 'dbus-daemon'),
      GTK_MODULES: 'gail:atk-bridge', ACCESSIBILITY_ENABLED: '1', GDK_BACKEND: 'x11', GSETTINGS_BACKEND: 'memory',
      NO_AT_BRIDGE: '', DO_NOT_TRACK: '1', QUV_DRIVER_RS_UPDATE_CHECK: '0' };
    delete env.AT_SPI_BUS_ADDRESS;
    delete env.WAYLAND_DISPLAY;
    started(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'], env);
    const run = (argv) => spawnSync(argv[0], argv.slice(1), { env, encoding: 'utf8', timeout: 5000 }).stdout || '';
    await waitFor(() => run(['xprop', '-root', 'AT_SPI_BUS']).includes(' = ')
      && run(['gdbus', 'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
        '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.a11y.Bus']).includes('true'),
    'the accessibility bus', 30000);
    const ready = path.join(place.dir, 'openbox-ready');
    started(['openbox', '--sm-disable', '--startup', `touch ${ready}`], env);
    await waitFor(() => fs.existsSync(ready), 'openbox', 30000);
    return {
      env,
      place,
      stop,
      // The hostile fixture with its spec, once its window is up: {pid, child}.
      async hostile(spec) {
        const child = started(['/usr/bin/python3', path.join(fixtures, 'quv_hostile.py'), JSON.stringify(spec)], env);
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
        return { pid, child, kill: () => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } } };
      },
      // An MCP SDK client of `quv-driver mcp`, straight or through a daemon.
      async mcp({ through } = {}) {
        const args = through ? ['mcp', '--socket', through] : ['mcp', '--direct'];
        const client = new Client({ name: 'desktop-check', version: '1.0.0' });
        await client.connect(new StdioClientTransport({ command: driver, args, env, stderr: 'ignore' }));
        return client;
      },
      serve: () => startServe(place),
    };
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
