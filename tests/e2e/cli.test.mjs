// velmoran, the command-line tool, as a user runs it: API keys in a data
// folder of its own, and the desktop program started beside it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_cli_'));
const env = { ...process.env, HOME: root };
delete env.XDG_CONFIG_HOME;
delete env.XDG_DATA_HOME;

const run = (program, args, cwd = root) => spawnSync(program, args, { cwd, env, encoding: 'utf8' });
const velmoran = path.join(process.env.VELMORAN_BIN_DIR, 'velmoran');

after(() => fs.rmSync(root, { recursive: true, force: true }));

// A copy of the tool in a folder of its own, with or without a stand-in
// desktop beside it that writes down its arguments.
const lone = (withDesktop) => {
  const dir = fs.mkdtempSync(path.join(root, 'bin_'));
  fs.copyFileSync(velmoran, path.join(dir, 'velmoran'));
  fs.chmodSync(path.join(dir, 'velmoran'), 0o755);
  if (withDesktop) {
    fs.writeFileSync(path.join(dir, 'velmoran_desktop'), `#!/bin/sh\nprintf '%s\\n' "$@" > "${dir}/args.tmp"\nmv "${dir}/args.tmp" "${dir}/args"\n`,
      { mode: 0o755 });
  }
  return dir;
};

test('the tool needs none of ICU, the picture codecs, zlib or SQLite', () => {
  const dynamic = spawnSync('readelf', ['-d', velmoran], { encoding: 'utf8' });
  assert.equal(dynamic.status, 0, dynamic.stderr);
  const needed = [...dynamic.stdout.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  assert.ok(needed.includes('libc.so.6'), dynamic.stdout);
  assert.deepEqual(needed.filter((lib) => /^lib(icu|png|jpeg|turbojpeg|webp|z\.|sqlite)/.test(lib)), []);
});

describe('keys', () => {
  test('add, list and revoke work on the database of the data folder', () => {
    const added = run(velmoran, ['--data-dir', 'rel', 'key', 'add', 'ci']);
    assert.equal(added.status, 0, added.stderr);
    const key = added.stdout.trim();
    assert.match(key, /^vk_[A-Za-z0-9_-]{43}$/);
    assert.equal(added.stderr, "Key ci added. It is shown only now: put it in the client's hosts.toml.\n");
    const db = path.join(root, 'rel', 'service.db');
    const stored = spawnSync('sqlite3', [db, "SELECT hash FROM api_keys WHERE name = 'ci'"], { encoding: 'utf8' });
    assert.equal(stored.stdout.trim(), crypto.createHash('sha256').update(key).digest('hex'));

    const listed = run(velmoran, ['--data-dir', 'rel', 'key', 'list']);
    assert.equal(listed.status, 0, listed.stderr);
    assert.match(listed.stdout, /^ci\t\d{4}-\d\d-\d\d \d\d:\d\d\n$/);
    const made = Date.parse(`${listed.stdout.slice(3, 19).replace(' ', 'T')}Z`);
    assert.ok(Math.abs(Date.now() - made) < 120000, listed.stdout);

    const revoked = run(velmoran, ['--data-dir', 'rel', 'key', 'revoke', 'ci']);
    assert.equal(revoked.status, 0, revoked.stderr);
    assert.equal(run(velmoran, ['--data-dir', 'rel', 'key', 'list']).stdout, '');
    const again = run(velmoran, ['--data-dir', 'rel', 'key', 'revoke', 'ci']);
    assert.equal(again.status, 1);
    assert.equal(again.stderr, 'Error: no key named ci\n');
  });

  test('wrong words get the usage, and only before the first word are options read', () => {
    for (const args of [['key'], ['key', 'list', '--data-dir', 'x'], ['key', 'add']]) {
      const used = run(velmoran, ['--data-dir', 'rel', ...args]);
      assert.equal(used.status, 1, args.join(' '));
      assert.equal(used.stderr, 'Error: usage: key add <name> | key list | key revoke <name>\n');
    }
    const unknown = run(velmoran, ['--data', 'x']);
    assert.equal(unknown.status, 1);
    assert.match(unknown.stderr, /^Error: unknown argument --data\noptions: --data-dir DIR/);
  });

  test('they run in the service program beside it; without one it says so', () => {
    const dir = lone(false);
    const failed = run(path.join(dir, 'velmoran'), ['--data-dir', 'rel', 'key', 'list']);
    assert.equal(failed.status, 1);
    assert.equal(failed.stdout, '');
    assert.equal(failed.stderr,
      `Error: there is no velmoran_service beside velmoran (${path.join(dir, 'velmoran_service')}): the key commands and recover run in it\n`);
  });
});

describe('the desktop', () => {
  const argsOf = async (dir) => {
    // The stand-in is a shell the tool leaves running: on a busy machine it may take a while to start.
    const deadline = Date.now() + 60000;
    while (!fs.existsSync(path.join(dir, 'args')) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    return fs.readFileSync(path.join(dir, 'args'), 'utf8').split('\n').slice(0, -1);
  };

  test('other words start the desktop beside it with the absolute folders first', async () => {
    const dir = lone(true);
    const started = run(path.join(dir, 'velmoran'), ['--config-dir', 'c', '--data-dir', 'd', 'foo']);
    assert.equal(started.status, 0, started.stderr);
    assert.equal(started.stdout + started.stderr, '');
    assert.deepEqual(await argsOf(dir), ['--data-dir', path.join(root, 'd'), '--config-dir', path.join(root, 'c'), 'foo']);

    const words = lone(true);
    assert.equal(run(path.join(words, 'velmoran'), ['login', 'now', '-x']).status, 0);
    assert.deepEqual(await argsOf(words), ['login', 'now', '-x']);
  });

  test('a desktop that is missing or cannot start fails as "start" and its path, with the system\'s reason', () => {
    const missing = lone(false);
    const failed = run(path.join(missing, 'velmoran'), []);
    assert.equal(failed.status, 1);
    assert.equal(failed.stdout, '');
    assert.equal(failed.stderr,
      `Error: start ${path.join(missing, 'velmoran_desktop')}\n\nCaused by:\n    No such file or directory\n`);

    // Not a program: its mode lets nobody run it.
    const plain = lone(false);
    fs.writeFileSync(path.join(plain, 'velmoran_desktop'), 'not a program\n', { mode: 0o644 });
    const refused = run(path.join(plain, 'velmoran'), ['--data-dir', 'd', 'foo']);
    assert.equal(refused.status, 1);
    assert.equal(refused.stderr,
      `Error: start ${path.join(plain, 'velmoran_desktop')}\n\nCaused by:\n    Permission denied\n`);
  });

  test('help, -h and --help print the usage', () => {
    const dir = lone(false);
    for (const word of ['help', '-h', '--help']) {
      const help = run(path.join(dir, 'velmoran'), [word]);
      assert.equal(help.status, 0, word);
      assert.equal(help.stderr, '');
      assert.ok(help.stdout.startsWith('usage: velmoran [options]'), help.stdout);
      for (const named of ['service.toml', 'VELMORAN_PORT', 'VELMORAN_UPDATE_URL=', 'VELMORAN_PRICES_URL=', 'logout']) {
        assert.ok(help.stdout.includes(named), `${word} names ${named}`);
      }
      assert.ok(!help.stdout.includes('config.toml'), help.stdout);
    }
  });
});
