// A desktop the driver can see as a user's: Xvfb, a session bus, the
// accessibility bus, openbox managing the screen, and applications started
// into it (the GTK fixture, xterm, zenity). Everything started here is ended
// by its pid.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { startXvfb, waitFor, workplace } from './driver_run.mjs';

const source = process.env.VELMORAN_SOURCE_DIR;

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
    return { display: x.display, place, env, fixture, launch, quietly, stop };
  } catch (e) {
    stop();
    throw e;
  }
}
