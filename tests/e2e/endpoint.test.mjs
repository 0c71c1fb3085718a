// The built service's /ws endpoint as clients meet it: Node's `ws` on the
// loopback listener and on a public listener that takes API keys.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import { freePort } from './service_run.mjs';

// The npm peers are found through NODE_PATH, which only require() reads.
const WebSocket = createRequire(import.meta.url)('ws');

const service = path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_service');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_endpoint_'));
const dirs = ['--data-dir', path.join(root, 'data'), '--config-dir', path.join(root, 'config')];
const env = {
  ...process.env, HOME: root, COMPUTERNAME: 'e2e-host', VELMORAN_BIND: '127.0.0.1', VELMORAN_LOG: 'velmoran_service::server=debug',
};
delete env.XDG_CONFIG_HOME;
delete env.XDG_DATA_HOME;


let child;
let stderr = '';
let localPort;
let publicPort;
let key;

function waitForLog(text) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (stderr.includes(text)) resolve();
      else if (child.exitCode !== null) reject(new Error(`service ended: ${stderr}`));
      else child.stderr.once('data', check);
    };
    check();
  });
}

// Opens a WebSocket; resolves with the socket and a queue of parsed messages,
// or with the HTTP refusal.
function connect(port, headers = {}) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { headers });
    const messages = [];
    const waiting = [];
    ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (waiting.length) waiting.shift()(m);
      else messages.push(m);
    });
    const next = () => new Promise((r) => (messages.length ? r(messages.shift()) : waiting.push(r)));
    ws.on('open', () => resolve({ ws, next }));
    ws.on('unexpected-response', (req, res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    ws.on('error', () => {});
  });
}

// The answer to request `id`; pushes to every client that come first are passed over.
async function replyTo(next, id) {
  for (;;) {
    const m = await next();
    if (m.reply_to === id) return m;
  }
}

// The messages up to the first that `found` accepts, that one last.
async function until(next, found) {
  const messages = [];
  for (;;) {
    messages.push(await next());
    if (found(messages.at(-1))) return messages;
  }
}

function request(port, method, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

before(async () => {
  localPort = await freePort();
  publicPort = await freePort();
  fs.mkdirSync(path.join(root, 'config'), { recursive: true });
  fs.writeFileSync(path.join(root, 'config', 'service.toml'), `[public]\nlisten = "127.0.0.1:${publicPort}"\n`);
  const added = spawnSync(service, [...dirs, 'key', 'add', 'laptop'], { env, encoding: 'utf8' });
  assert.equal(added.status, 0, added.stderr);
  key = added.stdout.trim();
  // One stored thread, as a client that made it earlier left it.
  const seeded = spawnSync('sqlite3', [path.join(root, 'data', 'service.db'),
    `INSERT INTO threads (id, project_id, cwd, name, created_at, updated_at) VALUES ('t1', 'p1', '${root}', 'first', 1000, 1000)`],
  { encoding: 'utf8' });
  assert.equal(seeded.status, 0, seeded.stderr);
  child = spawn(service, dirs, { env: { ...env, VELMORAN_PORT: String(localPort) }, stdio: ['pipe', 'ignore', 'pipe'] });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => { stderr += c; });
  await waitForLog(`listening on ws://127.0.0.1:${publicPort}/ws (public: bearer token required)`);
  await waitForLog(`listening on ws://127.0.0.1:${localPort}/ws`);
});

after(() => {
  child.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
});

describe('connection', () => {
  test('hello comes first, then every frame is answered or ignored', async () => {
    const { ws, next } = await connect(localPort);
    const hello = await next();
    assert.deepEqual(Object.keys(hello), ['type', 'host_name', 'version', 'service_id', 'protocol']);
    assert.equal(hello.type, 'hello');
    assert.equal(hello.host_name, 'e2e-host');
    assert.equal(hello.version, '0.0.12');
    assert.equal(hello.protocol, 2);
    assert.ok(hello.service_id.length > 0);

    ws.send('not json');
    const notJson = await next();
    assert.equal(notJson.type, 'error');
    assert.equal(notJson.reply_to, null);
    assert.match(notJson.message, /^bad request: /);

    ws.send('{"type":"nope","id":7}');
    const nope = await next();
    assert.equal(nope.reply_to, 7);
    assert.match(nope.message, /^bad request: unknown variant `nope`/);

    ws.send(Buffer.from([0, 1, 2]));
    // A service started with its folders given doesn't update itself.
    ws.send('{"type":"check_update","id":8}');
    assert.deepEqual(await next(), { type: 'update', reply_to: 8, version: null });
    ws.close();
  });

  test('requests reach the service and come back answered', async () => {
    const { ws, next } = await connect(localPort);
    await next();
    ws.send('{"type":"list_threads","id":1}');
    const listed = await replyTo(next, 1);
    assert.equal(listed.type, 'threads');
    assert.deepEqual(listed.threads.map((t) => [t.id, t.name]), [['t1', 'first']]);

    ws.send('{"type":"pin_thread","id":2,"thread_id":"t1","pinned":true}');
    const answers = [await next(), await next()];
    assert.deepEqual(answers.find((m) => m.type === 'ok'), { type: 'ok', reply_to: 2 });
    assert.deepEqual(answers.find((m) => m.type === 'threads').threads.map((t) => t.pinned), [true]);
    ws.send('{"type":"pin_thread","id":3,"thread_id":"nope","pinned":true}');
    assert.deepEqual(await replyTo(next, 3), { type: 'error', reply_to: 3, message: 'no such thread' });
    // The model is looked up in the real proxy client, which has no proxy to ask.
    ws.send('{"type":"prompt","id":4,"thread_id":"t1","text":"hi","mode":"prompt","model":"m1"}');
    const prompted = await replyTo(next, 4);
    assert.equal(prompted.type, 'error');
    assert.match(prompted.message, /^No model proxy is set up\./);
    ws.close();
  });

  test('a change one client makes reaches every client as a push', async () => {
    const clients = [await connect(localPort), await connect(localPort)];
    for (const c of clients) await c.next();
    clients[0].ws.send('{"type":"rename_thread","id":5,"thread_id":"t1","name":"  renamed "}');
    // Pushes of earlier changes may still be on their way; the renaming
    // client's reply and the push may come in either order.
    const renamed = (m) => m.type === 'threads' && m.threads[0].name === 'renamed';
    const seen = await Promise.all(clients.map(({ next }) => until(next, renamed)));
    for (const messages of seen) {
      const push = messages.at(-1);
      assert.equal(push.reply_to, null);
      assert.deepEqual(push.threads.map((t) => t.id), ['t1']);
    }
    const ok = seen[0].find((m) => m.reply_to === 5) ?? await replyTo(clients[0].next, 5);
    assert.deepEqual(ok, { type: 'ok', reply_to: 5 });
    for (const { ws } of clients) ws.close();
  });
});

describe('public listener', () => {
  test('an API key is admitted with the scheme in any case', async () => {
    for (const scheme of ['Bearer', 'bearer', 'BEARER']) {
      const { ws, next } = await connect(publicPort, { Authorization: `${scheme} ${key}` });
      assert.ok(ws, `refused with ${scheme}`);
      assert.equal((await next()).type, 'hello');
      ws.close();
    }
    await waitForLog('authorized peer=127.0.0.1:');
    await waitForLog('who="key laptop"');
    assert.ok(!stderr.includes(key), 'the key reached the log');
  });

  test('anything else is refused with 401 and the reason', async () => {
    const cases = [
      [{}, 'no bearer token'],
      [{ Authorization: 'Bearer' }, 'bad authorization header'],
      [{ Authorization: `Basic ${key}` }, 'not a bearer token'],
      [{ Authorization: `Bearer ${key}x` }, 'unknown key'],
      [{ Authorization: 'Bearer opaque' }, 'unknown token'],
      [{ Authorization: 'Bearer e30.e30.c2ln' },
        'this host takes API keys only: this service has no [public] url in service.toml'],
    ];
    for (const [headers, reason] of cases) {
      const refused = await connect(publicPort, headers);
      assert.equal(refused.status, 401, reason);
      assert.equal(refused.headers['www-authenticate'], 'Bearer');
      assert.equal(refused.body, reason);
    }
    await waitForLog('WARN velmoran_service::server: refused: unknown key peer=127.0.0.1:');
  });

  test('the HTTP layer answers what is not a WebSocket opening, never with 401', async () => {
    for (const port of [localPort, publicPort]) {
      assert.deepEqual(await request(port, 'GET', '/'), { status: 404, body: '' });
      assert.equal((await request(port, 'POST', '/ws')).status, 405);
      const plain = await request(port, 'GET', '/ws');
      assert.equal(plain.status, 400);
    }
  });

  test('a page in a browser is refused on every listener', async () => {
    for (const port of [localPort, publicPort]) {
      const refused = await connect(port, { Origin: 'https://example.org', Authorization: `Bearer ${key}` });
      assert.equal(refused.status, 403);
      assert.match(refused.body, /Origin/);
    }
  });
});
