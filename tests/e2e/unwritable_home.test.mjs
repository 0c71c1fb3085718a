// A home where the data folder cannot be made or written: the service, the
// key commands of velmoran and the desktop each name the folder, what is
// wrong with it and the option that chooses another, and end with status 1.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startX } from './desktop_run.mjs';

const bin = (name) => path.join(process.env.VELMORAN_BIN_DIR, name);
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_unwritable_home_'));
let xvfb;

before(async () => { xvfb = await startX(); });
after(() => {
  xvfb?.x.kill();
  fs.rmSync(root, { recursive: true, force: true });
});

const programs = [
  { name: 'velmoran key list', argv: [bin('velmoran'), 'key', 'list'], prefix: 'Error: ' },
  { name: 'velmoran_service', argv: [bin('velmoran_service')], prefix: 'Error: ' },
  // On a display, so that the data folder is what stops it.
  { name: 'velmoran_desktop', argv: [bin('velmoran_desktop')], prefix: '' },
];

// A private mount namespace keeps the read-only mount to the one run.
const canMount = spawnSync('unshare', ['-m', '--propagation', 'private', 'true']).status === 0;

// A home that `mount`, a shell line, mounts over in a mount namespace of
// the run's own; `wrong` says what is wrong with its data folder.
const mountedHome = (folder, wrong, mount) => () => {
  const home = path.join(root, folder);
  fs.mkdirSync(home, { recursive: true });
  return { home, wrong: wrong(home), wrap: ['unshare', '-m', '--propagation', 'private', 'sh', '-c', `${mount} && exec "$@"`, 'sh'] };
};

const homes = [
  {
    name: 'under a regular file',
    make() {
      const file = path.join(root, 'file');
      fs.writeFileSync(file, 'not a folder\n');
      return { home: path.join(file, 'home'), wrong: ` cannot be made (create ${file}: not a folder)`, wrap: [] };
    },
  },
  {
    name: 'on a read-only file system',
    skip: !canMount && 'no mount namespace can be made here',
    make: mountedHome('readonly', (home) => ` cannot be made (create ${home}/.local: Read-only file system)`,
      'mount -t tmpfs -o ro tmpfs "$HOME"'),
  },
  {
    // The folder is there, the owner's own, on a mount made read-only since.
    name: 'whose data folder is on a read-only mount',
    skip: !canMount && 'no mount namespace can be made here',
    make: mountedHome('readonly_data', () => ' is on a read-only file system',
      'mount -t tmpfs tmpfs "$HOME" && mkdir -m 700 -p "$HOME/.local/share/velmoran" && mount -o remount,ro "$HOME"'),
  },
];

for (const home of homes) {
  describe(`a home ${home.name}`, { skip: home.skip }, () => {
    for (const program of programs) {
      test(`${program.name} names the data folder and --data-dir`, () => {
        const { home: dir, wrong, wrap } = home.make();
        const env = {
          ...process.env, HOME: dir, DISPLAY: xvfb.display, QT_QPA_PLATFORM: 'xcb', VELMORAN_BIND: '127.0.0.1',
          VELMORAN_PORT: '0', VELMORAN_UPDATE_URL: '',
        };
        delete env.XDG_DATA_HOME;
        delete env.XDG_CONFIG_HOME;
        const [command, ...args] = [...wrap, ...program.argv];
        const ran = spawnSync(command, args, { env, encoding: 'utf8', timeout: 60_000 });
        assert.equal(ran.status, 1, ran.stderr);
        const folder = path.join(dir, '.local', 'share', 'velmoran');
        assert.equal(ran.stderr,
          `${program.prefix}data folder ${folder}${wrong}: choose another with --data-dir\n`);
      });
    }
  });
}
