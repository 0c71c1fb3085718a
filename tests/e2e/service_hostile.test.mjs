// The built service against hostile peers on /ws: a revoked API key's
// connections, floods of idle openings, reconnecting clients that fill the
// log, and crowds of large frames.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';

import { freePort, startPeer, startService } from './service_run.mjs';

const WebSocket = createRequire(import.meta.url)('ws');

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_service_hostile_'));
let service;
let publicPort;

// Runs `velmoran_service` or `velmoran` with the folders of `run`.
function keyCommand(program, words, run = service) {
  const ran = spawnSync(path.join(process.env.VELMORAN_BIN_DIR, program),
    ['--data-dir', run.dataDir, '--config-dir', run.configDir, 'key', ...words],
    { env: { ...process.env, HOME: root }, encoding: 'utf8' });
  assert.equal(ran.status, 0, ran.stderr);
  return ran;
}

// A client from `localAddress` (any 127.x address is this machine): its
// messages, its close, or the HTTP refusal of its opening.
function open(port, { headers = {}, localAddress = '127.0.0.1' } = {}) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { headers, localAddress });
    const client = { ws, messages: [] };
    client.closed = new Promise((done) => { ws.on('close', (code, reason) => done({ code, reason: String(reason) })); });
    let wake = () => {};
    ws.on('message', (data) => {
      client.messages.push(JSON.parse(String(data)));
      wake();
    });
    client.next = (pick) => new Promise((done) => {
      const look = () => {
        const at = client.messages.findIndex(pick);
        if (at >= 0) done(client.messages.splice(at, 1)[0]);
        else wake = look;
      };
      look();
    });
    ws.on('open', () => resolve(client));
    ws.on('unexpected-response', (req, res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    // An opening the service closed: no hang, a result the test can name.
    ws.on('error', (e) => resolve({ error: e.message }));
  });
}

// A WebSocket opening written by hand over TCP, for what a library would not
// send: a head that comes late, a frame that never ends.
function rawSocket(port, localAddress = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: '127.0.0.1', localAddress });
    socket.once('connect', () => resolve(socket));
    socket.once('error', reject);
  });
}
const openingHead = (port, headers = '') => 'GET /ws HTTP/1.1\r\nHost: 127.0.0.1:' + port + '\r\nConnection: Upgrade\r\n'
  + `Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n${headers}\r\n`;

// Sends the head (with `headers`, lines ending in CR LF) `delay` ms after
// connecting from `from`; resolves with the answer's status, or with
// "closed" when the service closed the socket first.
async function lateOpening(port, delay, { from = '127.0.0.1', headers = '' } = {}) {
  const socket = await rawSocket(port, from);
  return new Promise((resolve) => {
    let seen = '';
    socket.on('data', (d) => {
      seen += d.toString('latin1');
      const status = /^HTTP\/1\.1 (\d+)/.exec(seen);
      if (status) {
        socket.destroy();
        resolve(status[1]);
      }
    });
    socket.on('close', () => resolve('closed'));
    socket.on('error', () => {});
    setTimeout(() => socket.write(openingHead(port, headers)), delay);
  });
}

// Waits until the service has read everything `socket` sent: its end of
// the connection, in the kernel's table, holds no unread bytes.
async function readByService(socket) {
  const hex = (port) => port.toString(16).toUpperCase().padStart(4, '0');
  const ours = `:${hex(socket.remotePort)}`;
  const theirs = `0100007F:${hex(socket.localPort)}`;
  for (;;) {
    const row = fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').map((l) => l.trim().split(/\s+/))
      .find((f) => f[1]?.endsWith(ours) && f[2] === theirs);
    if (row && Number.parseInt(row[4].split(':')[1], 16) === 0) return;
    await new Promise((r) => { setTimeout(r, 10); });
  }
}

// Keeps `count` sockets open from `from`, an address or a list of them
// taken in turn, opening another from the same address for each one the
// service closes, as a hostile program would. They stay idle, or, given
// `trickle`, each sends an opening's head one byte every `trickle` ms.
// `connected(n)` resolves once `n` sockets have connected in all,
// `steady(n)` once `n` of those open have sent two bytes or more.
function floodOf(port, from, count, { trickle } = {}) {
  let stopped = false;
  let connected = 0;
  const sockets = new Map();  // the bytes each has sent
  const waiting = [];
  const check = () => {
    const spoken = [...sockets.values()].filter((sent) => sent >= 2).length;
    for (const w of waiting.filter((x) => (x.spoken ? spoken : connected) >= x.n)) w.done();
  };
  const one = (i) => {
    if (stopped) return;
    const localAddress = Array.isArray(from) ? from[i % from.length] : from;
    const head = openingHead(port);
    const socket = net.connect({ port, host: '127.0.0.1', localAddress });
    sockets.set(socket, 0);
    let timer;
    const drip = () => {
      const sent = sockets.get(socket);
      if (sent === undefined || sent >= head.length) return;
      socket.write(head[sent]);
      sockets.set(socket, sent + 1);
      check();
      timer = setTimeout(drip, trickle);
    };
    socket.on('connect', () => {
      connected += 1;
      check();
      if (trickle) drip();
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      sockets.delete(socket);
      setImmediate(() => one(i));
    });
  };
  for (let i = 0; i < count; i += 1) one(i);
  const until = (n, spoken) => new Promise((done) => {
    waiting.push({ n, spoken, done });
    check();
  });
  return {
    connected: (n) => until(n, false),
    steady: (n) => until(n, true),
    stop() {
      stopped = true;
      for (const socket of sockets.keys()) socket.destroy();
    },
  };
}

// The service's peak resident memory, in MiB.
function peakMemory() {
  const status = fs.readFileSync(`/proc/${service.child.pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

// Resolves as `promise` does, or fails once `what` has not come in 30 s.
function within(promise, what) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not come within 30 s`)), 30_000);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// The log lines that contain `text`.
const logLines = (text) => service.stderr.split('\n').filter((line) => line.includes(text));

before(async () => {
  publicPort = await freePort();
  service = await startService(root, {
    before: ({ configDir }) => {
      fs.writeFileSync(path.join(configDir, 'service.toml'), `[public]\nlisten = "127.0.0.1:${publicPort}"\n`);
    },
  });
  await service.waitForLog(`listening on ws://127.0.0.1:${publicPort}/ws (public: bearer token required)`);
});

after(() => {
  service?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('a revoked API key', () => {
  // Either program revokes by changing the store alone; the running service
  // closes what the key admitted, whether it asks for what memory answers
  // or sends nothing at all, and another key's connection stays.
  for (const program of ['velmoran_service', 'velmoran']) {
    test(`closes every connection it admitted when ${program} revokes it`, async () => {
      const name = `laptop-${program}`;
      const key = keyCommand(program, ['add', name]).stdout.trim();
      const other = keyCommand(program, ['add', `${name}-2`]).stdout.trim();
      const asking = await open(publicPort, { headers: { Authorization: `Bearer ${key}` } });
      const silent = await open(publicPort, { headers: { Authorization: `Bearer ${key}` } });
      const staying = await open(publicPort, { headers: { Authorization: `Bearer ${other}` } });
      for (const c of [asking, silent, staying]) await c.next((m) => m.type === 'hello');
      let id = 0;
      const listProjects = async (c) => {
        id += 1;
        const mine = id;
        c.ws.send(JSON.stringify({ type: 'list_projects', id: mine }));
        return c.next((m) => m.reply_to === mine);
      };
      assert.equal((await listProjects(asking)).type, 'projects');

      const revoked = keyCommand(program, ['revoke', name]);
      assert.equal(revoked.stderr, `Key ${name} revoked: new connections with it are refused, and open ones are closed.\n`);
      // The asking client goes on asking; no answer may stop it.
      const asked = (async () => {
        while (asking.ws.readyState === WebSocket.OPEN) {
          asking.ws.send(JSON.stringify({ type: 'list_projects', id: 1000 }));
          await new Promise((r) => { setTimeout(r, 20); });
        }
      })();
      for (const [c, what] of [[asking, 'the asking client\'s close'], [silent, 'the silent client\'s close']]) {
        assert.deepEqual(await within(c.closed, what), { code: 1008, reason: 'API key revoked' });
      }
      await asked;
      assert.equal((await listProjects(staying)).type, 'projects');
      assert.deepEqual(await open(publicPort, { headers: { Authorization: `Bearer ${key}` } }),
        { status: 401, body: 'unknown key' });
      staying.ws.close();
    });
  }
});

describe('openings', () => {
  // A program that keeps 300 idle sockets open, reopening each one closed,
  // takes no room from clients of other addresses, even ones whose head
  // comes late; and its silent sockets go before a client of its own
  // address that has begun to speak.
  test('a flood of idle sockets locks no client out', async () => {
    // The public listener answers a head without a key with 401: it was heard.
    for (const [port, answer] of [[service.port, '101'], [publicPort, '401']]) {
      const flood = floodOf(port, '127.0.0.2', 300);
      try {
        await within(flood.connected(300), 'the flood\'s 300 sockets');
        const late = await within(Promise.all(Array.from({ length: 10 }, () => lateOpening(port, 100))), 'the late openings\' answers');
        assert.deepEqual(late, Array(10).fill(answer), `port ${port}`);
      } finally {
        flood.stop();
      }
    }
    // A client of the flood's own address whose head has begun is not among
    // the first to go, though it is the oldest.
    const begun = await rawSocket(service.port);
    const head = openingHead(service.port);
    let answer = '';
    begun.on('data', (d) => { answer += d.toString('latin1'); });
    const closed = new Promise((resolve) => { begun.on('close', resolve); });
    begun.write(head.slice(0, 20));
    await readByService(begun);
    const flood = floodOf(service.port, '127.0.0.1', 300);
    try {
      // The flood turns over twice.
      await within(flood.connected(900), 'the flood\'s turnover');
      begun.write(head.slice(20));
      await within(Promise.race([closed, new Promise((r) => { begun.on('data', () => answer.includes('"hello"') && r()); })]),
        'the opening\'s end');
      assert.match(answer, /^HTTP\/1\.1 101 [^]*"type":"hello"/);
    } finally {
      flood.stop();
      begun.destroy();
    }
  });
});

// A flood of idle sockets from 300 addresses, one each, every one of which
// sorts after 127.0.0.1, on a service of its own whose listeners have seen
// no other flood, signed in to a stand-in forge.
describe('a flood from many addresses', () => {
  const floodRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_service_flood_'));
  const addresses = Array.from({ length: 300 }, (_, i) => `127.1.${Math.floor(i / 250)}.${(i % 250) + 1}`);
  let forge;
  let forgeBase;
  let flooded;
  let floodedPublic;
  const forgeControl = async (route, body) => {
    const res = await fetch(`${forgeBase}/_control/${route}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return res.json();
  };

  before(async () => {
    ({ peer: forge, address: forgeBase } = await startPeer('forge.mjs'));
    floodedPublic = await freePort();
    flooded = await startService(floodRoot, {
      env: { VELMORAN_FORGE_URL: forgeBase, VELMORAN_FORGE_CLIENT_ID: 'velmoran-test-client' },
      before: ({ dataDir, configDir }) => {
        fs.writeFileSync(path.join(configDir, 'service.toml'),
          `[public]\nlisten = "127.0.0.1:${floodedPublic}"\nurl = "ws://127.0.0.1:${floodedPublic}"\n`);
        fs.writeFileSync(path.join(dataDir, 'forge.json'), JSON.stringify({ forge: forgeBase,
          client_id: 'velmoran-test-client', sub: 'u-1', username: 'ada', refresh_token: 'rt-1' }), { mode: 0o600 });
      },
    });
    await flooded.waitForLog(`listening on ws://127.0.0.1:${floodedPublic}/ws (public: bearer token required)`);
  });

  after(() => {
    flooded?.stop();
    forge?.stdin.end();
    fs.rmSync(floodRoot, { recursive: true, force: true });
  });

  // Each opening the flood loses comes back at once, so the client is the
  // oldest of the openings that spoke no more than it.
  test('a client whose head comes late is upgraded every time', async () => {
    const flood = floodOf(flooded.port, addresses, 300);
    try {
      await within(flood.connected(600), 'the flood\'s turnover');
      const answers = [];
      for (let i = 0; i < 10; i += 1) answers.push(await within(lateOpening(flooded.port, 200), 'a late opening\'s answer'));
      assert.deepEqual(answers, Array(10).fill('101'));
    } finally {
      flood.stop();
    }
  });

  // Its bearer check waits on the forge's key set meanwhile.
  test('an opening whose whole head has come is never closed for the flood', async () => {
    await forgeControl('set', { hold_keys: true });
    const { token } = await forgeControl('sign', { claims: { aud: `ws://127.0.0.1:${floodedPublic}/ws` } });
    const checked = open(floodedPublic, { headers: { Authorization: `Bearer ${token}` } });
    const keysAsked = async () => {
      while (!(await forgeControl('requests')).some((r) => r.path === '/api/oauth/jwks')) {
        await new Promise((r) => { setTimeout(r, 20); });
      }
    };
    await within(keysAsked(), 'the fetch of the key set');
    const flood = floodOf(floodedPublic, addresses, 300);
    try {
      await within(flood.connected(600), 'the flood\'s turnover');
      await forgeControl('release', {});
      const answer = await within(checked, 'the checked opening\'s answer');
      // Admitted; or refused, where a busy machine made the fetch outlast its limit.
      if (answer.ws) {
        assert.equal((await within(answer.next((m) => m.type === 'hello'), 'the hello')).type, 'hello');
        answer.ws.close();
      } else {
        assert.equal(answer.status, 401, JSON.stringify(answer));
      }
    } finally {
      flood.stop();
    }
  });
});

// A socket from each of 300 addresses, each trickling its head a byte
// every few seconds, on a service of its own: honest openings, whose head
// comes at once or 200 ms late, from 127.0.0.1 or an address of their own,
// are all upgraded on either listener; connections upgraded before stay;
// and the log tells the flood once a listener, with whom to block.
describe('a trickling flood from many addresses', () => {
  const trickleRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_service_trickle_'));
  const addresses = Array.from({ length: 300 }, (_, i) => `127.2.${Math.floor(i / 250)}.${(i % 250) + 1}`);
  let flooded;
  let floodedPublic;

  before(async () => {
    floodedPublic = await freePort();
    flooded = await startService(trickleRoot, {
      before: ({ configDir }) => {
        fs.writeFileSync(path.join(configDir, 'service.toml'), `[public]\nlisten = "127.0.0.1:${floodedPublic}"\n`);
      },
    });
    await flooded.waitForLog(`listening on ws://127.0.0.1:${floodedPublic}/ws (public: bearer token required)`);
  });

  after(() => {
    flooded?.stop();
    fs.rmSync(trickleRoot, { recursive: true, force: true });
  });

  test('keeps no honest opening out, and is logged once with the addresses to block', async () => {
    const key = keyCommand('velmoran_service', ['add', 'honest'], flooded).stdout.trim();
    const listeners = [[flooded.port, ''], [floodedPublic, `Authorization: Bearer ${key}\r\n`]];
    const upgraded = await Promise.all(listeners.map(([port, auth]) => open(port, auth ? { headers: { Authorization: `Bearer ${key}` } } : {})));
    for (const c of upgraded) await c.next((m) => m.type === 'hello');
    for (const [port, headers] of listeners) {
      const flood = floodOf(port, addresses, 300, { trickle: 2500 });
      try {
        // Each of the flood's sockets that stayed has trickled for a while.
        await within(flood.steady(200), 'the flood\'s second bytes');
        const answers = [];
        for (let round = 0; round < 10; round += 1) {
          answers.push(...await within(Promise.all(Array.from({ length: 10 }, (_, i) => lateOpening(port, i % 2 ? 200 : 0,
            { from: i < 5 ? '127.0.0.1' : '127.0.0.9', headers }))), 'the honest openings\' answers'));
        }
        assert.deepEqual(answers.filter((a) => a !== '101'), [], `port ${port}: ${answers.join(' ')}`);
      } finally {
        flood.stop();
      }
      const told = flooded.stderr.split('\n').filter((l) => l.includes(`a flood of openings on 127.0.0.1:${port}: `));
      assert.equal(told.length, 1, told.join('\n'));
      assert.match(told[0], /WARN velmoran_service::server: a flood of openings on [^ ]+: \d+ connections from \d+ addresses are in their opening, past the cap of 256 \(the most from 127\.2\.[^)]*\): the slowest to send their request are closed while it lasts; if it goes on, block those addresses/);
    }
    for (const c of upgraded) {
      c.ws.send(JSON.stringify({ type: 'list_projects', id: 7 }));
      assert.equal((await within(c.next((m) => m.reply_to === 7), 'the upgraded client\'s answer')).type, 'projects');
      c.ws.close();
    }
  });
});

describe('the log', () => {
  // Refused openings and bad frames of a client that reconnects each time
  // share one allowance: ten lines in ten seconds, and the next line says
  // how many were held back.
  test('a peer that reconnects cannot flood it', async () => {
    const from = '127.0.0.4';
    const events = 300;
    const began = Date.now();
    for (let i = 0; i < events / 2; i += 1) {
      const refused = await open(publicPort, { headers: { Authorization: 'Bearer vk_nothing' }, localAddress: from });
      assert.equal(refused.status, 401);
      const c = await open(service.port, { localAddress: from });
      c.ws.send('not json');
      await c.next((m) => m.type === 'error');
      c.ws.close();
    }
    // Each window opens at an event and lasts ten seconds: the events span
    // two windows at most, or more where a busy machine spreads them out.
    const windows = Math.max(2, Math.floor((Date.now() - began) / 10_000) + 1);
    const peer = `peer=${from}:`;
    // The last event's line comes once the window has passed.
    await new Promise((r) => { setTimeout(r, 10_500); });
    await open(publicPort, { headers: { Authorization: 'Bearer vk_nothing' }, localAddress: from });
    await within(service.waitForLog(`more from this peer not logged) ${peer}`), 'the count of lines held back');
    const lines = logLines(peer).filter((l) => l.includes(' WARN '));
    const held = lines.map((l) => Number(/\((\d+) more from this peer not logged\)/.exec(l)?.[1] ?? 0));
    assert.equal(lines.length + held.reduce((a, b) => a + b, 0), events + 1, lines.join('\n'));
    assert.ok(lines.length <= 10 * windows + 1, `${windows} windows\n${lines.join('\n')}`);
  });

  test('line separators and C1 controls a client sends are escaped', async () => {
    const c = await open(service.port, { localAddress: '127.0.0.5' });
    // The reader's refusal names the tag it was given.
    c.ws.send(JSON.stringify({ type: 'forged\u2028line\u0085next\u009b31m', id: 1 }));
    await c.next((m) => m.type === 'error');
    c.ws.close();
    await within(service.waitForLog('unknown variant `forged\\u{2028}line\\u{85}next\\u{9b}31m`'), 'the escaped line');
    assert.ok(!/[\u2028\u2029\u0085\u009b]/.test(service.stderr), 'a raw separator reached the log');
  });
});

describe('frames', () => {
  // Twelve clients each send 50 MiB of a 60 MiB frame and hold it there:
  // the service holds no more than its budget of them, answers the frames
  // past it with an error once they end, and every connection goes on.
  test('a crowd of large frames keeps the service within its frame budget', async () => {
    const size = 60 << 20;
    const sent = 50 << 20;
    const clients = [];
    for (let i = 0; i < 12; i += 1) {
      const socket = await rawSocket(service.port, '127.0.0.6');
      socket.write(openingHead(service.port));
      let seen = Buffer.alloc(0);
      let wake = () => {};
      socket.on('data', (d) => {
        seen = Buffer.concat([seen, d]);
        wake();
      });
      socket.on('error', () => {});
      // Server frames are unmasked; the ones here are short.
      const frames = () => {
        const out = [];
        let at = seen.indexOf('\r\n\r\n') + 4;
        while (at > 3 && at + 2 <= seen.length) {
          let length = seen[at + 1] & 0x7f;
          let start = at + 2;
          if (length === 126) {
            length = seen.readUInt16BE(at + 2);
            start = at + 4;
          }
          if (start + length > seen.length) break;
          out.push(seen.subarray(start, start + length).toString());
          at = start + length;
        }
        return out;
      };
      const frameCount = (n) => new Promise((done) => {
        const look = () => (frames().length >= n ? done(frames()) : (wake = look));
        look();
      });
      await within(frameCount(1), 'the hello frame');
      clients.push({ socket, frameCount });
    }
    // A text frame's head with a zero mask, so the payload goes as it is.
    const head = Buffer.alloc(14);
    head[0] = 0x81;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(size), 2);
    const chunk = Buffer.alloc(1 << 20, 'a');
    const write = (socket, bytes) => new Promise((done) => {
      for (let i = 0; i < bytes / chunk.length - 1; i += 1) socket.write(chunk);
      socket.write(chunk, done);
    });
    await Promise.all(clients.map(async ({ socket }) => {
      socket.write(head);
      await write(socket, sent);
    }));
    const peak = peakMemory();
    assert.ok(peak < 500, `the service held ${peak} MiB`);
    await Promise.all(clients.map(({ socket }) => write(socket, size - sent)));
    const answers = [];
    for (const { socket, frameCount } of clients) {
      const [, answer] = await within(frameCount(2), 'the large frame\'s answer');
      answers.push(JSON.parse(answer).message);
      // The connection goes on.
      const ask = Buffer.from('{"type":"list_projects","id":9}');
      socket.write(Buffer.concat([Buffer.from([0x81, 0x80 | ask.length, 0, 0, 0, 0]), ask]));
      assert.equal(JSON.parse((await within(frameCount(3), 'the projects answer'))[2]).type, 'projects');
      socket.destroy();
    }
    const refused = answers.filter((m) => m === 'the service is holding too many large frames: send this one again later');
    assert.ok(refused.length >= 1 && refused.length < answers.length, answers.join('\n'));
    for (const m of answers.filter((a) => !refused.includes(a))) assert.match(m, /^bad request: expected value/);
  });
});
