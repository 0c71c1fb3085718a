// The host list through a real ssh tunnel: a loopback sshd with a host key
// of its own and key-only logins, and two built services, the first naming
// the second in hosts.toml by an ssh:// address. ssh reads its configuration
// from the real home whatever $HOME says, so the services find an `ssh` on
// PATH that passes the test's own.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { connect, freePort, startService } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_hosts_'));
const stops = [];
after(() => {
  for (const stop of stops.reverse()) stop();
  fs.rmSync(root, { recursive: true, force: true });
});

async function startSshd() {
  const dir = path.join(root, 'ssh');
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  for (const key of ['host_key', 'user_key']) {
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(dir, key)]);
  }
  fs.copyFileSync(path.join(dir, 'user_key.pub'), path.join(dir, 'authorized_keys'));
  fs.writeFileSync(path.join(dir, 'sshd_config'), [
    'ListenAddress 127.0.0.1', `HostKey ${dir}/host_key`, `AuthorizedKeysFile ${dir}/authorized_keys`,
    'PasswordAuthentication no', 'KbdInteractiveAuthentication no', 'UsePAM no', 'StrictModes no',
    'PidFile none', 'AllowTcpForwarding yes', ''].join('\n'));
  fs.writeFileSync(path.join(dir, 'ssh_config'), ['Host *', `  IdentityFile ${dir}/user_key`, '  IdentitiesOnly yes',
    '  UserKnownHostsFile /dev/null', '  StrictHostKeyChecking no', '  LogLevel ERROR', ''].join('\n'));
  fs.writeFileSync(path.join(dir, 'bin', 'ssh'), `#!/bin/sh\nexec /usr/bin/ssh -F ${dir}/ssh_config "$@"\n`,
    { mode: 0o700 });
  // sshd wants its privilege separation folder, which a fresh machine lacks.
  try {
    fs.mkdirSync('/run/sshd', { recursive: true });
  } catch {
    // Not ours to make: sshd says so if it needs it.
  }
  const port = await freePort();
  const sshd = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', path.join(dir, 'sshd_config'), '-p', String(port)],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  stops.push(() => sshd.kill('SIGKILL'));
  await new Promise((resolve, reject) => {
    let seen = '';
    sshd.stderr.on('data', (d) => {
      seen += d;
      if (seen.includes('Server listening')) resolve();
    });
    sshd.on('exit', () => reject(new Error(`sshd ended: ${seen}`)));
  });
  return { port, bin: path.join(dir, 'bin') };
}

// The ssh processes the service started.
const sshChildren = (pid) => {
  try {
    return execFileSync('pgrep', ['-P', String(pid), '-x', 'ssh']).toString().trim().split('\n');
  } catch {
    return [];
  }
};

// Polls `check` for up to 30 s: a process's end can take seconds on a loaded machine.
async function until(check) {
  const deadline = Date.now() + 30000;
  while (!check() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
  return check();
}

test('an ssh host is reached through a tunnel the service starts once and stops when its entry goes', async () => {
  const sshd = await startSshd();
  process.env.PATH = `${sshd.bin}:${process.env.PATH}`;
  const b = await startService(path.join(root, 'b'));
  stops.push(b.stop);
  const closed = await freePort();
  let hostsFile;
  const a = await startService(path.join(root, 'a'), {
    before: ({ configDir }) => {
      hostsFile = path.join(configDir, 'hosts.toml');
      fs.writeFileSync(hostsFile, [
        '[hosts]',
        `tunnelled = "ssh://127.0.0.1:${sshd.port}/${b.port}"`,
        `unreachable = "ssh://127.0.0.1:${closed}"`,
        `keyed = { url = "127.0.0.1:${b.port}", key = "k-secret" }`, ''].join('\n'));
    },
  });
  stops.push(a.stop);
  const client = await connect(a.port);

  const first = (await client.ask({ type: 'list_hosts' })).hosts;
  assert.deepEqual(first.map((h) => h.name), ['keyed', 'tunnelled', 'unreachable']);
  assert.deepEqual(first[0], { name: 'keyed', url: `ws://127.0.0.1:${b.port}/ws`, bearer: null, error: null });
  assert.match(first[1].url, /^ws:\/\/127\.0\.0\.1:\d+\/ws$/);
  assert.equal(first[1].error, null);
  assert.equal(first[2].url, `ssh://127.0.0.1:${closed}`);
  assert.match(first[2].error, new RegExp(`^ssh: connect to host 127\\.0\\.0\\.1 port ${closed}: Connection refused$`));

  // Through the tunnel answers the second host.
  const tunnelled = await connect(Number(/:(\d+)\/ws$/.exec(first[1].url)[1]));
  const direct = await connect(b.port);
  const [hello, own] = await Promise.all([tunnelled.next((m) => m.type === 'hello'), direct.next((m) => m.type === 'hello')]);
  assert.equal(hello.service_id, own.service_id);
  tunnelled.ws.close();
  direct.ws.close();

  const ssh = sshChildren(a.child.pid);
  assert.equal(ssh.length, 1);
  const again = (await client.ask({ type: 'list_hosts' })).hosts;
  assert.equal(again[1].url, first[1].url);
  assert.deepEqual(sshChildren(a.child.pid), ssh);

  fs.writeFileSync(hostsFile, '[hosts]\n');
  assert.deepEqual((await client.ask({ type: 'list_hosts' })).hosts, []);
  assert.ok(await until(() => sshChildren(a.child.pid).length === 0), 'the tunnel stopped');
  client.ws.close();
});
