// The daemon's two loopback HTTP listeners: the private envelope endpoint
// against raw sockets (each accepted answer checked by python3-h11), and
// the legacy MCP transport against the SDK's Streamable HTTP client, curl
// and raw sockets.
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driver, peers, runDriver, startServe, startXvfb, workplace } from './driver_run.mjs';

const token = 'tok-0123456789abcdefghijklmnopqrstuvwxyz';
let x;
let place;
let daemon;
let envelopePort;
let mcpPort;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

before(async () => {
  x = await startXvfb();
  place = workplace(x.display, 'quv_http_');
  envelopePort = await freePort();
  mcpPort = await freePort();
  const env = { ...place.env, QUV_TELEMETRY: '0', QUV_DRIVER_EMBEDDED_HOST_PID: String(process.pid),
    QUV_DRIVER_ENVELOPE_HTTP_PORT: String(envelopePort), QUV_DRIVER_RS_MCP_HTTP_PORT: `+${mcpPort}`,
    QUV_DRIVER_RS_MCP_HTTP_TOKEN: token };
  daemon = await startServe(place, ['--embedded', '--socket', place.socket], env);
  assert.match(daemon.stderr, new RegExp(`Private Driver envelope HTTP listening on 127.0.0.1:${envelopePort}`));
});

after(() => {
  daemon?.stop();
  x?.stop();
  place?.remove();
});

// Writes `bytes` (then `more` after `pauseMs`, unless it is null) and reads
// until the server closes: the whole answer text.
function raw(port, bytes, { more = null, pauseMs = 0, keepOpen = false } = {}) {
  return new Promise((resolve, reject) => {
    const conn = net.createConnection({ port, host: '127.0.0.1' });
    const chunks = [];
    conn.on('connect', () => {
      conn.write(bytes);
      if (more !== null) setTimeout(() => conn.write(more), pauseMs);
      else if (!keepOpen) conn.end();
    });
    conn.on('data', (d) => chunks.push(d));
    conn.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
    // A server that closes with our bytes unread resets the connection.
    conn.on('error', (e) => (e.code === 'ECONNRESET' ? resolve(Buffer.concat(chunks).toString('latin1')) : reject(e)));
  });
}

const statusOf = (text) => Number(text.slice(9, 12));
const bodyOf = (text) => JSON.parse(text.slice(text.indexOf('\r\n\r\n') + 4));

// Each answer read back by an independent HTTP/1.1 client implementation.
function checkedByH11(answers) {
  const script = `
import json, sys, h11
for text in json.load(sys.stdin):
    c = h11.Connection(h11.CLIENT)
    c.send(h11.Request(method="POST", target="/", headers=[("Host", "x"), ("Content-Length", "0")]))
    c.send(h11.EndOfMessage())
    c.receive_data(text.encode("latin1"))
    response = c.next_event()
    assert isinstance(response, h11.Response), response
    assert dict(response.headers)[b"connection"] == b"close"
    assert response.reason == b"Response", response.reason
    data = c.next_event()
    assert isinstance(data, h11.Data), data
    assert isinstance(c.next_event(), h11.EndOfMessage)
    json.loads(data.data)
`;
  const r = spawnSync('/usr/bin/python3', ['-c', script], { input: JSON.stringify(answers) });
  assert.equal(r.status, 0, r.stderr.toString());
}

const post = (target, headers, body = '{}') =>
  `POST ${target} HTTP/1.1\r\nHost: x\r\n${headers}Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;

test('the envelope listener refuses bad requests in its order, and each answer is valid HTTP/1.1', async () => {
  const cases = [
    ['16 KiB without the head end', `POST / HTTP/1.1\r\nX: ${'a'.repeat(16384)}`, 431, 'headers_too_large'],
    ['HTTP/1.0 before the method', 'GET / HTTP/1.0\r\n\r\n', 400, 'http_1_1_required'],
    ['GET', 'GET /v1/connections HTTP/1.1\r\n\r\n', 405, 'unsupported_method'],
    ['lower-case post', 'post /v1/connections HTTP/1.1\r\n\r\n', 405, 'unsupported_method'],
    ['a query', post('/v1/connections?a=1', ''), 400, 'invalid_path'],
    ['a percent escape', post('/v1/%63onnections', ''), 400, 'invalid_path'],
    ['Origin first', 'POST /v1/connections HTTP/1.1\r\nORIGIN:\r\nContent-Length: +1\r\n\r\n', 403,
      'browser_origin_forbidden'],
    ['Origin after a bad length', 'POST /v1/connections HTTP/1.1\r\nContent-Length: 1 2\r\nOrigin: x\r\n\r\n', 400,
      'invalid_content_length'],
    ['a chunked body', 'POST /v1/connections HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n', 400,
      'transfer_encoding_forbidden'],
    ['1 MiB and a byte', 'POST /v1/connections HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n', 413, 'body_too_large'],
    ['beyond 64 bits', 'POST /v1/connections HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n', 413,
      'body_too_large'],
    ['no length', 'POST /v1/connections HTTP/1.1\r\n\r\n', 411, 'content_length_required'],
    ['129-byte generation', post('/v1/connections', `x-quv-driver-generation: ${'g'.repeat(129)}\r\n`), 400,
      'invalid_generation'],
    ['a broken request line', 'POST  / HTTP/1.1\r\n\r\n', 400, 'invalid_http'],
    ['closed in the head', 'POST / HTTP/1.1\r\n', 400, 'incomplete_headers'],
    ['blank lines alone', '\r\n\r\n', 400, 'incomplete_headers'],
    ['closed in the body', 'POST /v1/connections HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}', 400, 'incomplete_body'],
    ['an unknown route', post('/v1/nothing', ''), 404, 'unknown_route'],
    ['HTTP/2.0', 'POST / HTTP/2.0\r\n\r\n', 400, 'invalid_http'],
    ['65 fields', `POST / HTTP/1.1\r\n${'X: a\r\n'.repeat(65)}\r\n`, 400, 'invalid_http'],
    ['bare line feeds never end the head', 'POST / HTTP/1.1\nContent-Length: 0\n\n', 400, 'incomplete_headers'],
    ['the asterisk target', post('*', ''), 400, 'invalid_path'],
    ['an empty length', 'POST /v1/connections HTTP/1.1\r\nContent-Length:\r\n\r\n', 400, 'invalid_content_length'],
    ['a second length', 'POST /v1/connections HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\n{}', 400,
      'invalid_content_length'],
    ['a second generation', post('/v1/connections', 'x-quv-driver-generation: a\r\nX-Quv-Driver-Generation: a\r\n'),
      400, 'invalid_generation'],
    ['an empty generation', post('/v1/connections', 'x-quv-driver-generation:\r\n'), 400, 'invalid_generation'],
  ];
  const answers = [];
  for (const [name, bytes, status, code] of cases) {
    const text = await raw(envelopePort, bytes);
    assert.equal(statusOf(text), status, `${name}: ${text}`);
    assert.deepEqual(bodyOf(text), { error: code }, name);
    answers.push(text);
  }
  // A head that ends exactly at the limit is read; bytes past the body are ignored.
  const exact = `POST /v1/connections HTTP/1.1\r\nContent-Length: 2\r\nX: ${'a'.repeat(16384 - 57)}\r\n\r\n`;
  assert.equal(exact.length, 16384);
  const opened = await raw(envelopePort, `${exact}{}GET / HTTP/1.1\r\n\r\n`);
  assert.equal(statusOf(opened), 200, opened);
  answers.push(opened);
  const { connection_id: id, generation } = bodyOf(opened);
  const stale = await raw(envelopePort, post(`/v1/connections/${id}/exchange`,
    'x-quv-driver-generation: 00000000-0000-4000-8000-000000000000\r\n'));
  assert.deepEqual([statusOf(stale), bodyOf(stale)], [409, { error: 'stale_connection' }]);
  // A generation of 128 bytes is the longest the listener passes on.
  const longest = await raw(envelopePort, post(`/v1/connections/${id}/exchange`,
    `x-quv-driver-generation: ${'g'.repeat(128)}\r\n`));
  assert.deepEqual([statusOf(longest), bodyOf(longest)], [409, { error: 'stale_connection' }]);
  const closed = await raw(envelopePort, `DELETE /v1/connections/${id} HTTP/1.1\r\nx-quv-driver-generation: ${generation}\r\n\r\n`);
  assert.deepEqual([statusOf(closed), bodyOf(closed)], [200, { ok: true }]);
  answers.push(stale, closed);
  checkedByH11(answers);
});

test('the envelope listener holds 64 connections, times out a stalled body and ignores other users', async () => {
  const started = Date.now();
  const stalled = [];
  for (let i = 0; i < 64; i++) {
    stalled.push(raw(envelopePort, 'POST /v1/connections HTTP/1.1\r\nContent-Length: 2\r\n\r\n{', { keepOpen: true }));
  }
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await raw(envelopePort, post('/v1/connections', '')), '');
  const timedOut = await Promise.all(stalled);
  for (const text of timedOut) assert.deepEqual([statusOf(text), bodyOf(text)], [408, { error: 'read_timeout' }]);
  assert.ok(Date.now() - started >= 9500, `${Date.now() - started} ms`);
  checkedByH11([timedOut[0]]);

  const client = `const c = require('net').createConnection(${envelopePort}, '127.0.0.1');
    let n = 0; c.on('connect', () => c.write('POST /v1/connections HTTP/1.1\\r\\nContent-Length: 2\\r\\n\\r\\n{}'));
    c.on('data', (d) => { n += d.length; }); c.on('error', () => {});
    c.on('close', () => { process.stdout.write(String(n)); });`;
  const other = spawnSync('setpriv', ['--reuid', '65534', '--regid', '65534', '--clear-groups', process.execPath, '-e', client],
    { timeout: 20000 });
  assert.equal(other.stdout.toString(), '0', other.stderr.toString());
});

test('a bad envelope permission mode stops the start with its text', async () => {
  const other = workplace(x.display, 'quv_http_mode_');
  try {
    const env = { ...other.env, QUV_TELEMETRY: '0', QUV_DRIVER_ENVELOPE_HTTP_PORT: String(await freePort()),
      QUV_DRIVER_ENVELOPE_PERMISSION_MODE: 'Standard' };
    const r = await runDriver(['serve', '--socket', other.socket], { env });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /quv-driver serve error: QUV_DRIVER_ENVELOPE_PERMISSION_MODE must be standard or unrestricted/);
  } finally {
    other.remove();
  }
});

test('a daemon started without --embedded binds its envelope connections in its own mode', async () => {
  const other = workplace(x.display, 'quv_http_plain_');
  const port = await freePort();
  const plain = await startServe(other, ['--socket', other.socket, '--pid-file', other.pidFile],
    { ...other.env, QUV_TELEMETRY: '0', QUV_DRIVER_ENVELOPE_HTTP_PORT: String(port) });
  try {
    const base = `http://127.0.0.1:${port}/v1/connections`;
    const opened = await fetch(base, { method: 'POST', body: '{}' });
    assert.equal(opened.status, 200);
    const { connection_id: id, generation } = await opened.json();
    const envelope = { arguments: {}, deadline_unix_ms: Date.now() + 60000, envelope_version: 1,
      name: 'get_screen_size', operation: 'call', request_id: 'r1' };
    const reply = await fetch(`${base}/${id}/exchange`, { method: 'POST', body: JSON.stringify(envelope),
      headers: { 'x-quv-driver-generation': generation } });
    const body = await reply.json();
    assert.deepEqual([reply.status, body.ok, body.completion_known, body.result.structuredContent.width],
      [200, true, true, 1280], JSON.stringify(body));
  } finally {
    plain.stop();
    other.remove();
  }
});

const mcpUrl = () => `http://127.0.0.1:${mcpPort}/mcp`;
const bearer = { authorization: `Bearer ${token}`, 'content-type': 'application/json' };
const initialize = { jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'fetch', version: '1' } } };

async function mcpPost(message, headers = {}) {
  const res = await fetch(mcpUrl(), { method: 'POST', headers: { ...bearer, ...headers }, body: JSON.stringify(message) });
  const text = await res.text();
  return { status: res.status, session: res.headers.get('mcp-session-id'), body: text ? JSON.parse(text) : null };
}

test('the SDK client initializes, lists and calls over the legacy transport', async () => {
  const out = await new Promise((resolve, reject) => execFile(process.execPath,
    [path.join(peers, 'driver_http_session.mjs'), mcpUrl()], { env: { ...process.env, MCP_HTTP_TOKEN: token },
      timeout: 60000 }, (e, stdout, stderr) => (e ? reject(new Error(`${e.message}\n${stderr}`)) : resolve(stdout))));
  const seen = JSON.parse(out);
  assert.match(seen.sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.ok(seen.tools.includes('health_report'));
  assert.equal(seen.health.structuredContent.platform, 'linux');
});

test('curl meets the legacy transport\'s refusals and keeps a connection alive', () => {
  const curl = (args) => spawnSync('curl', ['-sS', '-i', ...args], { timeout: 20000 }).stdout.toString();
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
  const forbidden = curl(['-H', `Authorization: Bearer ${token}`, '-H', 'Origin: http://x', '-d', body, mcpUrl()]);
  assert.match(forbidden, /^HTTP\/1\.1 403 Forbidden\r\n/);
  assert.match(forbidden, /"Browser-origin requests are forbidden"/);
  const anonymous = curl(['-d', body, mcpUrl()]);
  assert.match(anonymous, /^HTTP\/1\.1 401 Unauthorized\r\n[^]*Connection: close\r\n/);
  assert.match(anonymous, /"code":-32001,"message":"Authentication required"/);
  const get = curl(['-H', `Authorization: Bearer ${token}`, mcpUrl()]);
  assert.match(get, /^HTTP\/1\.1 405 Method Not Allowed\r\n[^]*Connection: keep-alive\r\n/);
  const old = curl(['--http1.0', '-H', `Authorization: Bearer ${token}`, '-d', body, mcpUrl()]);
  assert.match(old, /Connection: close\r\n/);
  const one = ['-H', `Authorization: Bearer ${token}`, '-d', body, mcpUrl()];
  const twice = spawnSync('curl', ['-sS', '-v', ...one, '--next', ...one], { timeout: 20000 });
  assert.match(twice.stderr.toString(), /Re-using existing connection/);
  assert.equal((twice.stdout.toString().match(/"Missing Mcp-Session-Id; send initialize first"/g) ?? []).length, 2);
  // The refusal gives the request's id back as it was written.
  const fractional = JSON.stringify({ jsonrpc: '2.0', id: 1.5, method: 'tools/list' });
  assert.match(curl(['-H', `Authorization: Bearer ${token}`, '-d', fractional, mcpUrl()]),
    /\r\n\r\n\{"error":\{"code":-32600,"message":"Missing Mcp-Session-Id; send initialize first"\},"id":1\.5,"jsonrpc":"2\.0"\}$/);
});

test('MCP sessions: 257 initializes push out the first, other protocol versions are pointed to stdio', async () => {
  const first = await mcpPost(initialize);
  assert.equal(first.status, 200);
  const list = { jsonrpc: '2.0', id: 2, method: 'tools/list' };
  assert.equal((await mcpPost(list, { 'mcp-session-id': first.session })).status, 200);
  const second = await mcpPost(initialize);
  for (let i = 0; i < 255; i++) await mcpPost(initialize);
  const gone = await mcpPost(list, { 'mcp-session-id': first.session });
  assert.deepEqual([gone.status, gone.body.error.message], [404, 'Unknown MCP session; send initialize again']);
  assert.equal((await mcpPost(list, { 'mcp-session-id': second.session })).status, 200);
  assert.equal((await mcpPost(list)).status, 400);
  // An `id` of null needs a session, then is taken as a notification.
  assert.equal((await mcpPost({ ...list, id: null })).status, 400);
  assert.equal((await mcpPost({ ...list, id: null }, { 'mcp-session-id': second.session })).status, 202);
  // An initialize the dispatch refuses opens no session.
  const refused = await mcpPost({ ...initialize, params: { ...initialize.params, _meta: 5 } });
  assert.deepEqual([refused.status, refused.session, 'error' in refused.body], [200, null, true]);
  // So does one in the array form: it is answered, and needs and opens none.
  const { jsonrpc, method, id, params } = initialize;
  const array = await mcpPost([jsonrpc, method, id, params]);
  assert.deepEqual([array.status, array.session, 'result' in array.body], [200, null, true]);

  const modern = await mcpPost(list, { 'mcp-protocol-version': '2026-07-28' });
  assert.equal(modern.status, 400);
  assert.deepEqual(modern.body, { error: { code: -32600, data: { requested: '2026-07-28', supported: ['2025-06-18'] },
    message: 'This HTTP endpoint supports legacy MCP only. Modern MCP is currently available over stdio; use '
      + 'quv-driver mcp or request HTTP protocol version 2025-06-18.' }, id: 2, jsonrpc: '2.0' });
  const discover = await mcpPost({ jsonrpc: '2.0', id: 3, method: 'server/discover' });
  assert.equal(discover.body.error.data.requested, '2026-07-28');
  const notification = await fetch(mcpUrl(), { method: 'POST', headers: bearer,
    body: JSON.stringify({ jsonrpc: '2.0', method: 'initialize' }) });
  assert.deepEqual([notification.status, await notification.text()], [202, '']);
});

test('the legacy transport bounds heads and bodies', async () => {
  const auth = `Authorization: Bearer ${token}\r\n`;
  const headOf = (length) => {
    const start = `POST /mcp HTTP/1.1\r\n${auth}Connection: close\r\nX: `;
    return `${start}${'a'.repeat(length - start.length - 4)}\r\n\r\n`;
  };
  assert.equal(headOf(65537).length, 65537);
  assert.match(await raw(mcpPort, headOf(65537)), /^HTTP\/1\.1 200 OK\r\n[^]*"Parse error"/);
  assert.equal(await raw(mcpPort, headOf(65538)), '');
  assert.equal(await raw(mcpPort, `POST /mcp HTTP/1.1\r\n${auth}Content-Length: 16777217\r\n\r\n`), '');
  // Without the token nothing of the announced body is waited for.
  assert.match(await raw(mcpPort, 'POST /mcp HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n', { keepOpen: true }),
    /^HTTP\/1\.1 401 /);
  // Two requests in one write are answered in order.
  const ping = (id) => { const b = JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' });
    return `POST /mcp HTTP/1.1\r\n${auth}Content-Length: ${b.length}\r\n\r\n${b}`; };
  const both = await raw(mcpPort, `${ping(1)}${ping(2).replace('HTTP/1.1\r\n', 'HTTP/1.1\r\nConnection: close\r\n')}`);
  assert.equal((both.match(/HTTP\/1\.1 400 Bad Request/g) ?? []).length, 2);
});

test('the legacy transport reads the bearer token, the method and the length as sent', async () => {
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
  const ask = (head, body = ping, length = String(Buffer.byteLength(body))) =>
    raw(mcpPort, `${head}\r\nConnection: close\r\nContent-Length: ${length}\r\n\r\n${body}`);
  const postWith = (headers) => `POST /mcp HTTP/1.1${headers}`;
  const served = 'Missing Mcp-Session-Id; send initialize first';
  const cases = [
    ['scheme word and header name in capitals', postWith(`\r\nAUTHORIZATION: BEARER ${token}`), 400, served],
    ['two spaces before the token', postWith(`\r\nAuthorization: Bearer  ${token}`), 401, 'Authentication required'],
    ['a wrong token after the right one', postWith(`\r\nAuthorization: Bearer ${token}\r\nAuthorization: Bearer x`), 401,
      'Authentication required'],
    ['the right token after a wrong one', postWith(`\r\nAuthorization: Bearer x\r\nAuthorization: Bearer ${token}`), 400,
      served],
    ['post in lower case, to any path', `post /elsewhere HTTP/1.1\r\nAuthorization: Bearer ${token}`, 400, served],
    ['PUT', `PUT /mcp HTTP/1.1\r\nAuthorization: Bearer ${token}`, 405, 'Use POST /mcp with a JSON-RPC body'],
    ['OPTIONS', `OPTIONS /mcp HTTP/1.1\r\nAuthorization: Bearer ${token}`, 405, 'Use POST /mcp with a JSON-RPC body'],
  ];
  for (const [name, head, status, message] of cases) {
    const answer = await ask(head);
    assert.equal(statusOf(answer), status, `${name}: ${answer}`);
    assert.equal(bodyOf(answer).error.message, message, name);
  }
  // A length of letters reads as none: the empty body does not parse.
  const letters = await ask(postWith(`\r\nAuthorization: Bearer ${token}`), '', 'abc');
  assert.equal(statusOf(letters), 200, letters);
  assert.deepEqual(bodyOf(letters).error, { code: -32700, message: 'Parse error' });
});

// One kept-alive connection: `ask` writes a request and resolves with the
// next whole answer.
function keptAlive(port) {
  const conn = net.createConnection({ port, host: '127.0.0.1' });
  let pending = Buffer.alloc(0);
  let waiter = null;
  const take = () => {
    const text = pending.toString('latin1');
    const end = text.indexOf('\r\n\r\n');
    if (!waiter || end < 0) return;
    const length = Number(/content-length: *(\d+)/i.exec(text.slice(0, end))?.[1] ?? 0);
    if (pending.length < end + 4 + length) return;
    const answer = text.slice(0, end + 4 + length);
    pending = pending.subarray(end + 4 + length);
    const resolve = waiter;
    waiter = null;
    resolve(answer);
  };
  conn.on('data', (d) => { pending = Buffer.concat([pending, d]); take(); });
  conn.on('error', () => {});
  // A close before the answer resolves the ask with nothing.
  conn.on('close', () => waiter?.(''));
  const ask = (message, headers = '') => new Promise((resolve) => {
    if (conn.destroyed) resolve('');
    waiter = resolve;
    const body = JSON.stringify(message);
    conn.write(`POST /mcp HTTP/1.1\r\nAuthorization: Bearer ${token}\r\n${headers}Content-Length: ${body.length}\r\n\r\n${body}`);
    take();
  });
  return { ask, end: () => conn.destroy() };
}

test('a connection that showed the token may idle between requests; a silent stranger is closed', async () => {
  const agent = keptAlive(mcpPort);
  let stranger;
  try {
    const opened = await agent.ask(initialize);
    assert.equal(statusOf(opened), 200, opened);
    const session = /mcp-session-id: *(\S+)/i.exec(opened)[1];
    // The stranger's 10 s start after the agent's last answer: once it is
    // closed, the agent has idled past them too, like an agent thinking.
    stranger = net.createConnection({ port: mcpPort, host: '127.0.0.1' });
    stranger.on('error', () => {});
    await new Promise((resolve) => stranger.on('close', resolve));
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const listed = await agent.ask({ jsonrpc: '2.0', id: 2, method: 'tools/list' }, `Mcp-Session-Id: ${session}\r\n`);
    assert.equal(statusOf(listed), 200, listed);
    assert.ok(bodyOf(listed).result.tools.length > 0);
  } finally {
    agent.end();
    stranger?.destroy();
  }
});
