// The computer history of the built quv-driver as its owner meets it: the
// installed program (the package's current pointer names this build) with a
// private session bus holding an unlocked keyring for the history key.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { driver, peers, startServe, startXvfb, unlockedKeyring, workplace } from './driver_run.mjs';

const keyService = 'com.norvane.quv-driver.computer-history.v1';
const keyUser = 'yypolwgwp-gvcx-gze-r3';

// An installed driver home and a keyring of its own; stop() ends the bus.
function installedHistory(display) {
  const place = workplace(display ?? ':0', 'quv_history_');
  if (!display) delete place.env.DISPLAY;
  const home = path.join(place.dir, 'driver-home');
  const installed = path.join(home, 'packages', 'current', 'quv-driver');
  fs.mkdirSync(path.dirname(installed), { recursive: true });
  fs.symlinkSync(driver, installed);
  const { address, busPid } = unlockedKeyring(place.env);
  const env = { ...place.env, QUV_DRIVER_RS_HOME: home, DBUS_SESSION_BUS_ADDRESS: address, DO_NOT_TRACK: '1' };
  const keyring = (args, input) => execFileSync('secret-tool', args, { env, input, encoding: 'utf8' });
  return {
    place, env, installed, keyring, root: path.join(home, 'computer-history'),
    hasKey: () => {
      try {
        return keyring(['lookup', 'service', keyService, 'user', keyUser]) !== '';
      } catch {
        return false;
      }
    },
    stop: () => { process.kill(busPid, 'SIGTERM'); place.remove(); },
  };
}

test('purge-offline destroys the key and the chunks, leaving what the history never wrote in chunks', () => {
  const h = installedHistory();
  try {
    h.keyring(['store', '--label=history', 'service', keyService, 'user', keyUser],
      Buffer.alloc(32, 7).toString('base64'));
    assert.equal(h.hasKey(), true);
    const chunks = path.join(h.root, 'chunks');
    fs.mkdirSync(chunks, { recursive: true, mode: 0o700 });
    fs.chmodSync(h.root, 0o700);
    fs.writeFileSync(path.join(h.root, '.quv-history-root-v1'), 'quv-history-root-v1\n', { mode: 0o600 });
    fs.writeFileSync(path.join(h.root, 'state.json'), '{"enabled":true,"paused":false}', { mode: 0o600 });
    fs.writeFileSync(path.join(chunks, '1.cborseq'), 'sealed');
    const strangers = ['old.cborseq.bak', 'notes'];
    for (const name of strangers) fs.writeFileSync(path.join(chunks, name), 'kept');
    fs.mkdirSync(path.join(chunks, 'x.cborseq'));

    // From the installed path, as the owner runs it.
    const purged = spawnSync(h.installed, ['history', 'purge-offline', '--yes'], { env: h.env, encoding: 'utf8',
      timeout: 60000 });
    assert.equal(purged.stderr, '');
    assert.equal(purged.stdout, 'history purge complete: destroyed 1 key(s), removed 2 file(s)\n');
    assert.equal(purged.status, 0);
    assert.equal(h.hasKey(), false);
    assert.deepEqual(fs.readdirSync(chunks).sort(), ['notes', 'old.cborseq.bak', 'x.cborseq']);
    assert.equal(fs.existsSync(path.join(h.root, 'state.json')), false);
  } finally {
    h.stop();
  }
});

test('a history call nobody can confirm says what allows it in the plain program', async () => {
  const x = await startXvfb();
  const h = installedHistory(x.display);
  const daemon = await startServe(h.place, ['--socket', h.place.socket, '--experimental-history'], h.env);
  try {
    const seen = await new Promise((resolve, reject) => {
      const child = execFile(process.execPath, [path.join(peers, 'driver_sdk_session.mjs'), driver, 'mcp', '--socket',
        h.place.socket], { env: h.env, timeout: 120000 },
      (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(JSON.parse(stdout))));
      child.stdin.end(JSON.stringify({ name: 'history_query', arguments: {} }));
    });
    const [refused] = seen.calls;
    assert.equal(refused.isError, true);
    assert.equal(refused.structuredContent.refusal.code, 'authorization_required');
    const hint = 'Nobody can confirm this call here: this quv-driver runs without a confirmation provider, so '
      + 'retrying will not help. Tell the user what was refused. The person who owns this computer can allow it at '
      + 'start-up: run quv-driver serve --permission-mode bounded --capability-manifest <file> '
      + '--approve-capability-manifest, with a manifest that lists this operation.';
    assert.equal(refused.structuredContent.hint, hint);
    assert.equal(refused.content[0].text, `no request-bound confirmation provider is available\nNext: ${hint}`);
  } finally {
    daemon.stop();
    h.stop();
    x.stop();
  }
});

test('once admitted, a bare mcp goes through the daemon it starts, and its actions are recorded', async () => {
  const x = await startXvfb();
  const h = installedHistory(x.display);
  const run = (args) => spawnSync(h.installed, args, { env: h.env, encoding: 'utf8', timeout: 60000 });
  try {
    const enabled = run(['history', 'enable']);
    assert.equal(enabled.status, 0, enabled.stderr);
    // No daemon answers now: the bare command starts one itself, through the
    // log-on entry, whose plain serve admits the preview by the preference.
    assert.equal(run(['autostart', 'enable']).status, 0);
    assert.equal(run(['stop']).status, 0);
    const seen = await new Promise((resolve, reject) => {
      const child = execFile(process.execPath, [path.join(peers, 'driver_sdk_session.mjs'), h.installed, 'mcp'],
        { env: h.env, timeout: 120000 },
        (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(JSON.parse(stdout))));
      child.stdin.end(`${JSON.stringify({ name: 'move_cursor', arguments: { x: 30, y: 40 } })}\n`);
    });
    const names = seen.tools.map((t) => t.name);
    assert.ok(names.includes('history_status') && names.includes('history_query'), names.join(' '));
    const pid = fs.readFileSync(path.join(h.env.XDG_RUNTIME_DIR, 'quv-driver', 'quv-driver.pid'), 'utf8').trim();
    assert.deepEqual(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(1, -1), ['serve']);
    const listed = run(['history', 'list', '--json']);
    assert.equal(listed.status, 0, listed.stderr);
    const actions = JSON.parse(listed.stdout).events.filter((e) => e.data.action_id)
      .map((e) => [e.type, e.data.capability, e.subject]);
    const subject = actions[0]?.[2];
    assert.match(subject ?? '', /^action\/[0-9a-f]{32}$/, listed.stdout);
    assert.deepEqual(actions, [
      ['quv-driver.history.action_started.v0', 'agent_cursor.move', subject],
      ['quv-driver.history.action_completed.v0', 'agent_cursor.move', subject],
    ]);
  } finally {
    run(['stop']);
    h.stop();
    x.stop();
  }
});
