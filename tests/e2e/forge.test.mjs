// The forge sign-in of a host from a terminal, and forge tokens on its
// public listener: the built service and command-line tool against the
// stand-in forge of tests/peers.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import { freePort, startPeer } from './service_run.mjs';

const WebSocket = createRequire(import.meta.url)('ws');

const bin = (name) => path.join(process.env.VELMORAN_BIN_DIR, name);
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_forge_'));
const dataDir = path.join(root, 'data');
const dirs = ['--data-dir', dataDir, '--config-dir', path.join(root, 'config')];
const forgeFile = path.join(dataDir, 'forge.json');

let forge;
let base;
let env;
let service;
let stderr = '';
let publicPort;


const control = async (route, body) => {
  const res = await fetch(`${base}/_control/${route}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return res.json();
};
const countRequests = async (method, p) => (await control('requests')).filter((r) => r.method === method && r.path === p).length;

// Runs a program to its end without holding up the forge's own replies.
const run = (program, args) => new Promise((resolve) => {
  const child = spawn(bin(program), args, { env });
  let out = '';
  let err = '';
  child.stdout.on('data', (c) => { out += c; });
  child.stderr.on('data', (c) => { err += c; });
  child.on('close', (status) => resolve({ status, stdout: out, stderr: err }));
});

const waitForLog = (text) => new Promise((resolve, reject) => {
  const check = () => {
    if (stderr.includes(text)) resolve();
    else if (service.exitCode !== null) reject(new Error(`service ended: ${stderr}`));
    else service.stderr.once('data', check);
  };
  check();
});

// A stand-in peer of tests/peers: its process and base address.
// The service with a public listener whose url is its own address; resolves
// with the listener's port once it listens.
const startService = async (folders, extraEnv = {}) => {
  const listen = await freePort();
  const config = folders[folders.indexOf('--config-dir') + 1];
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'service.toml'), `[public]\nlisten = "127.0.0.1:${listen}"\nurl = "ws://127.0.0.1:${listen}"\n`);
  service = spawn(bin('velmoran_service'), folders,
    { env: { ...env, ...extraEnv, VELMORAN_PORT: String(await freePort()) }, stdio: ['pipe', 'ignore', 'pipe'] });
  stderr = '';
  service.stderr.setEncoding('utf8');
  service.stderr.on('data', (c) => { stderr += c; });
  await waitForLog(`listening on ws://127.0.0.1:${listen}/ws (public: bearer token required)`);
  return listen;
};

// Opens the public listener with this bearer; the socket, or the refusal.
const open = (bearer, port = publicPort) => new Promise((resolve) => {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { headers: { Authorization: `Bearer ${bearer}` } });
  // Listened for at once: hello may come in the same turn as the opening.
  const hello = new Promise((r) => ws.once('message', (d) => r(JSON.parse(d))));
  ws.on('open', () => resolve({ ws, hello }));
  ws.on('unexpected-response', (req, res) => {
    let body = '';
    res.on('data', (c) => { body += c; });
    res.on('end', () => resolve({ status: res.statusCode, body }));
  });
  ws.on('error', () => {});
});
// The close's code and reason.
const closed = (ws) => new Promise((resolve) => (ws.readyState === WebSocket.CLOSED ? resolve({})
  : ws.on('close', (code, reason) => resolve({ code, reason: reason.toString('utf8') }))));

const sign = async (claims = {}, header = {}) => (await control('sign', { claims, header })).token;

before(async () => {
  ({ peer: forge, address: base } = await startPeer('forge.mjs'));
  env = {
    ...process.env, HOME: root, VELMORAN_BIND: '127.0.0.1', VELMORAN_FORGE_URL: `${base}/`,
    VELMORAN_FORGE_CLIENT_ID: 'velmoran-test-client', VELMORAN_LOG: 'velmoran_service::server=debug',
  };
  delete env.XDG_CONFIG_HOME;
  delete env.XDG_DATA_HOME;
});

after(() => {
  service?.kill('SIGKILL');
  forge.stdin.end();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('sign-in from a terminal', () => {
  test('login waits through pending and slow_down and keeps the sign-in in forge.json', async () => {
    await control('set', { device_answers: ['authorization_pending', 'slow_down'] });
    const login = await run('velmoran_service', [...dirs, 'login']);
    assert.equal(login.status, 0, login.stderr);
    assert.equal(login.stderr, `To sign in to the forge, open ${base}/device\nand enter the code WXYZ-1234\nSigned in as ada.\n`);
    assert.equal(fs.readFileSync(forgeFile, 'utf8'), [
      '{', `  "forge": "${base}",`, '  "client_id": "velmoran-test-client",', '  "sub": "u-1",', '  "username": "ada",',
      '  "picture": "https://pictures.example/ada.png",', '  "refresh_token": "rt-1"', '}'].join('\n'));
    assert.equal(fs.statSync(forgeFile).mode & 0o777, 0o600);
    assert.equal(await countRequests('POST', '/api/oauth/token'), 3);
  });

  test('whoami and logout, from the service program and the command-line tool', async () => {
    for (const program of ['velmoran_service', 'velmoran']) {
      const who = await run(program, [...dirs, 'whoami']);
      assert.equal(who.status, 0, who.stderr);
      assert.equal(who.stdout, 'ada (u-1)\n');
    }
    const saved = fs.readFileSync(forgeFile);
    const out = await run('velmoran', [...dirs, 'logout']);
    assert.equal(out.status, 0, out.stderr);
    assert.equal(out.stderr, `Signed out ada here. To end the sign-in on the forge too, revoke Velmoran at ${base}/settings\n`);
    assert.equal((await run('velmoran_service', [...dirs, 'whoami'])).stdout, `Not signed in to ${base}.\n`);
    assert.equal((await run('velmoran_service', [...dirs, 'logout'])).stderr, 'Not signed in.\n');
    fs.writeFileSync(forgeFile, saved, { mode: 0o600 });
  });

  test('the command-line tool signs in too, and a refusal ends the command', async () => {
    await control('set', { device_answers: ['access_denied'] });
    const denied = await run('velmoran', [...dirs, 'login']);
    assert.equal(denied.status, 1);
    assert.match(denied.stderr, /Error: the sign-in was turned down\n$/);
  });
});

describe('forge tokens on the public listener', () => {
  let key;
  before(async () => {
    key = (await run('velmoran', [...dirs, 'key', 'add', 'laptop'])).stdout.trim();
    publicPort = await startService(dirs);
  });
  after(() => service.kill('SIGKILL'));

  const audience = () => `ws://127.0.0.1:${publicPort}/ws`;
  // The key set is fetched after this moment, and an unknown key id asks
  // for it again only once a minute has passed since.
  let keysFetchedBy;

  test('a token signed for this host by its forge account is admitted, once the key set is fetched', async () => {
    keysFetchedBy = Date.now();
    const { ws } = await open(await sign({ aud: audience() }));
    assert.ok(ws, 'admitted');
    await waitForLog('who="forge account ada"');
    ws.close();
    const again = await open(await sign({ aud: [audience(), 'wss://other.example/ws'] }));
    assert.ok(again.ws);
    again.ws.close();
    assert.equal(await countRequests('GET', '/api/oauth/jwks'), 1);
  });

  test('every other token is refused with its reason', async () => {
    const now = Math.floor(Date.now() / 1000);
    const unsigned = (claims) => `${Buffer.from('{"alg":"none","typ":"at+jwt","kid":"k1"}').toString('base64url')}.${
      Buffer.from(JSON.stringify(claims)).toString('base64url')}.`;
    const good = await sign({ aud: audience() });
    const cases = [
      [await sign({ aud: 'wss://other.example/ws' }), `forge token is for another server; this one is ${audience()}`],
      [await sign({ aud: audience(), exp: now - 60 }), 'forge token expired'],
      [await sign({ aud: audience(), client_id: 'other-app' }), 'forge token was issued to another app than Velmoran'],
      [await sign({ aud: audience(), sub: 'u-2' }),
        "forge token is another forge account's than the one this server is signed in with"],
      [await sign({ aud: audience(), iss: 'https://other-forge.example' }), 'forge token from another forge'],
      [await sign({ aud: audience() }, { typ: 'JWT' }), 'not a forge access token (typ at+jwt)'],
      [await sign({ aud: audience() }, { kid: 'k9' }), 'forge token signed by an unknown key'],
      [unsigned({ aud: audience(), sub: 'u-1' }), 'forge token not signed with RS256'],
      [`${good.slice(0, good.lastIndexOf('.') + 1)}${'A'.repeat(342)}`, 'forge token signature is invalid'],
      ['a.b.c', 'malformed forge token'],
    ];
    let unknownKeyBy;
    for (const [token, reason] of cases) {
      const refused = await open(token);
      if (reason === 'forge token signed by an unknown key') unknownKeyBy = Date.now();
      assert.equal(refused.status, 401, reason);
      assert.equal(refused.body, reason);
    }
    // The unknown key id asked nothing: the set was fetched under a minute
    // before it (a machine too busy for that leaves the count unchecked).
    if (unknownKeyBy - keysFetchedBy < 58000) assert.equal(await countRequests('GET', '/api/oauth/jwks'), 1);
  });

  test('a sign-in that has ended takes API keys only', async () => {
    const saved = fs.readFileSync(forgeFile, 'utf8');
    fs.writeFileSync(forgeFile, saved.replace('"rt-1"', 'null'));
    const refused = await open(await sign({ aud: audience() }));
    assert.equal(refused.body, "this host isn't signed in to the forge, so it takes API keys only");
    fs.writeFileSync(forgeFile, saved);
  });

  test('a connection ends when its token does, and when its key is revoked', async () => {
    // Past its expiry, inside the 30 seconds of grace, with room for a busy
    // machine between the signing and the admission.
    const { ws } = await open(await sign({ aud: audience(), exp: Math.floor(Date.now() / 1000) - 20 }));
    assert.ok(ws, 'admitted');
    await closed(ws);
    await waitForLog('forge token expired: closing the connection');

    const keyed = await open(key);
    assert.ok(keyed.ws, 'admitted');
    assert.equal((await keyed.hello).type, 'hello');
    const revoked = await run('velmoran', [...dirs, 'key', 'revoke', 'laptop']);
    assert.equal(revoked.status, 0, revoked.stderr);
    keyed.ws.send(JSON.stringify({ type: 'list_projects', id: 1 }));
    assert.deepEqual(await closed(keyed.ws), { code: 1008, reason: 'API key revoked' });
    await waitForLog("the connection's API key was revoked: closing it");
  });
});

describe('tokens of a forge written elsewhere', () => {
  test("oidc-provider's key set and its at+jwt access tokens for a resource", async () => {
    const { peer, address } = await startPeer('oidc_forge.mjs');
    try {
      // A client-credentials grant's token names the client as its subject.
      const other = path.join(root, 'oidc');
      const folders = ['--data-dir', path.join(other, 'data'), '--config-dir', path.join(other, 'config')];
      fs.mkdirSync(path.join(other, 'data'), { recursive: true });
      fs.writeFileSync(path.join(other, 'data', 'forge.json'), JSON.stringify({ forge: address,
        client_id: 'velmoran-test-client', sub: 'velmoran-test-client', username: 'app', refresh_token: 'r' }));
      const port = await startService(folders, { VELMORAN_FORGE_URL: address });
      const grant = async (resource) => {
        const res = await fetch(`${address}/_control/token`, { method: 'POST', body: JSON.stringify({ resource }) });
        return (await res.json()).access_token;
      };
      const { ws } = await open(await grant(`ws://127.0.0.1:${port}/ws`), port);
      assert.ok(ws, stderr);
      ws.close();
      const refused = await open(await grant('wss://elsewhere.example/ws'), port);
      assert.equal(refused.body, `forge token is for another server; this one is ws://127.0.0.1:${port}/ws`);
    } finally {
      service.kill('SIGKILL');
      peer.stdin.end();
    }
  });
});
