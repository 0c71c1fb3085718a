// The MCP envelope stream against a hand-written line client: in process
// (`mcp`) and through an embedded daemon (`mcp --socket`), and the relay's
// handshake against daemon stand-ins.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driver, fakeDaemon, peers, startServe, startXvfb, workplace } from './driver_run.mjs';

const { EnvelopeLineClient } = await import(path.join(peers, 'envelope_line_client.mjs'));

let x;
let place;
let daemon;
let env;

before(async () => {
  x = await startXvfb();
  place = workplace(x.display, 'quv_env_');
  env = { ...place.env, QUV_DRIVER_MCP_ENVELOPES: '1', QUV_TELEMETRY: '0',
    QUV_DRIVER_EMBEDDED_HOST_PID: String(process.pid) };
  daemon = await startServe(place, ['--embedded', '--socket', place.socket], env);
});

after(() => {
  daemon?.stop();
  x?.stop();
  place?.remove();
});

const forms = [['in process', ['mcp']], ['through the daemon', () => ['mcp', '--socket', place.socket]]];
const argsOf = (form) => (typeof form === 'function' ? form() : form);
const initialize = { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'line', version: '1' } };
const slow = (ms) => ({ name: 'run_script', arguments: { script: `await quv.sleep(${ms}); return 1` } });
// Long enough that the lines sent behind a slow call are read while it
// still runs, on however busy a machine.
const SLOW_MS = 10000;

function sessions() {
  return new Promise((resolve, reject) => execFile(driver, ['sessions', '--json', '--socket', place.socket], { env },
    (error, stdout) => (error ? reject(error) : resolve(JSON.parse(stdout).sessions))));
}

async function started(form) {
  const c = new EnvelopeLineClient(driver, argsOf(form), env);
  c.request('init', 'initialize', initialize);
  const reply = await c.reply('init');
  assert.deepEqual(reply.result.capabilities.experimental, { 'ai.quv.driver.envelopes': { version: 1 } });
  return c;
}

test('bad lines are answered and the stream goes on', async () => {
  for (const [name, form] of forms) {
    const c = new EnvelopeLineClient(driver, argsOf(form), env);
    c.request(1, 'tools/list');
    assert.equal((await c.reply(1)).error.message, 'Missing required per-request MCP metadata', name);
    const cases = [['\n', -32700], ['{"jsonrpc":"2.0","id":1\n', -32700], ['[{"jsonrpc":"2.0","id":1,"method":"ping"}]\n', -32600],
      ['{"jsonrpc":"2.0","id":1.5,"method":"ping"}\n', -32600], ['{"jsonrpc":"2.0","id":null,"method":"ping"}\n', -32600],
      ['{"jsonrpc":"1.0","id":1,"method":"ping"}\n', -32600]];
    for (const [line] of cases) c.send(line);
    c.send('{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}\n');
    c.request('init', 'initialize', initialize);
    await c.reply('init');
    c.request(18446744073709551615n.toString(), 'ping');
    c.send('{"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"}\n');
    await c.reply((r) => r.id === 18446744073709551615);
    const nulls = c.replies.filter((r) => r.id === null).map((r) => r.error.code);
    assert.deepEqual(nulls, cases.map(([, code]) => code), name);
    assert.equal(c.replies.length, 1 + cases.length + 3, name);
    assert.equal(await c.end(), 0, c.stderr);
  }
});

test('the driver envelope operations reach the receiver and keep their checks', async () => {
  for (const [name, form] of forms) {
    const c = await started(form);
    c.request('o', 'quv/driver/v1/open', {});
    const opened = (await c.reply('o')).result;
    const { connection_id: id, generation } = opened;
    assert.match(id, /^[0-9a-f-]{36}$/, name);
    const envelope = { arguments: {}, deadline_unix_ms: Date.now() + 60000, envelope_version: 1,
      name: 'get_screen_size', operation: 'call', request_id: 'r1' };
    c.request('e', 'quv/driver/v1/exchange', { connection_id: id, generation, envelope });
    const exchanged = (await c.reply('e')).result;
    assert.deepEqual([exchanged.ok, exchanged.request_id, exchanged.result.structuredContent.width], [true, 'r1', 1280]);
    // An operation runs in the loop and its id never becomes active: the
    // same id sent again at once is answered too.
    const cancel = { connection_id: id, generation, request_id: 'r9' };
    for (let i = 0; i < 2; i++) c.request('c', 'quv/driver/v1/cancel', cancel);
    const cancels = () => c.replies.filter((r) => r.id === 'c');
    await c.reply(() => cancels().length === 2);
    assert.deepEqual(cancels().map((r) => r.result), [{ ok: true }, { ok: true }], name);
    const other = '00000000-0000-4000-8000-000000000000';
    c.request('s', 'quv/driver/v1/close', { connection_id: id, generation: other });
    assert.deepEqual((await c.reply('s')).error, { code: -32409, message: 'stale_connection' });
    c.request('d', 'quv/driver/v1/close', { connection_id: `{${other}}`, generation });
    assert.deepEqual((await c.reply('d')).error, { code: -32404, message: 'unknown_route' });
    c.request('z', 'quv/driver/v1/close', { connection_id: id, generation });
    assert.deepEqual((await c.reply('z')).result, { ok: true });
    const binding = { connection_id: id, generation };
    const refusals = [
      ['quv/driver/v1/open', undefined, 'parameters_required'],
      ['quv/driver/v1/open', { a: 1 }, 'invalid_open_parameters'],
      ['quv/driver/v1/exchange', [1], 'invalid_binding'],
      ['quv/driver/v1/other', {}, 'unknown_operation'],
      ['quv/driver/v1/exchange', { ...binding, request_id: 'r' }, 'invalid_operation_parameters'],
      ['quv/driver/v1/close', { connection_id: id }, 'invalid_binding'],
      ['quv/driver/v1/close', { connection_id: 'x', generation }, 'invalid_binding'],
      ['quv/driver/v1/cancel', { ...binding, request_id: 5 }, 'invalid_binding'],
      ['quv/driver/v1/exchange', { ...binding, envelope: null }, 'envelope_required'],
      ['quv/driver/v1/cancel', { ...binding, request_id: null }, 'request_id_required'],
    ];
    for (const [i, [method, params, word]] of refusals.entries()) {
      c.request(`r${i}`, method, params);
      assert.deepEqual((await c.reply(`r${i}`)).error, { code: -32602, message: word }, `${name} ${method}`);
    }
    assert.equal(await c.end(), 0, c.stderr);
  }
});

test('at most 32 requests run at once, and the end of input releases the stream\'s sessions', async () => {
  for (const [name, form] of forms) {
    const c = await started(form);
    c.request('first', 'tools/call', slow(SLOW_MS));
    for (let i = 1; i < 32; i++) c.request(`q${i}`, 'tools/call', { name: 'get_screen_size', arguments: {} });
    c.request('over', 'tools/call', { name: 'get_screen_size', arguments: {} });
    const over = await c.reply('over');
    assert.deepEqual(over.error, { code: -32029, message: 'in_flight_limit' }, name);
    assert.equal(c.replies.filter((r) => r.id === 'first').length, 0, name);
    await c.reply('q31', 30000);
    // Collected: the id may be used again.
    c.request('first', 'ping');
    await c.reply((r) => r.id === 'first' && r.result && !r.result.content);
    if (name === 'through the daemon') {
      assert.ok((await sessions()).some((s) => s.implicit && s.transport === 'mcp_stdio'), name);
    }
    assert.equal(await c.end(), 0, c.stderr);
    if (name === 'through the daemon') {
      assert.deepEqual((await sessions()).filter((s) => s.implicit), [], name);
    }
  }
});

test('a duplicate active id and an over-long line end the stream without a reply', async () => {
  for (const [name, form] of forms) {
    const c = await started(form);
    c.request('d', 'tools/call', slow(SLOW_MS));
    c.request('d', 'ping');
    assert.notEqual(await c.ended(), 0, name);
    assert.equal(c.replies.filter((r) => r.id === 'd').length, 0, name);
    const expected = name === 'in process' ? 'duplicate active MCP request ID' : 'MCP envelope daemon connection ended';
    assert.match(c.stderr, new RegExp(expected), name);

    const long = await started(form);
    // Exactly the limit is read (and answered: it is no JSON), one byte more is not.
    long.send(`${' '.repeat(1048575)}\n`);
    await long.reply((r) => r.id === null);
    long.send(`${'x'.repeat(1048576)}\n`);
    assert.notEqual(await long.ended(), 0, name);
    if (name === 'in process') assert.match(long.stderr, /MCP envelope request exceeds size limit/);
  }
});

test('the relay checks the opening reply and passes on what follows it', async () => {
  const accept = '{"ok":true,"result":{"mcp_envelope_stream":1}}';
  const padded = (total) => `${accept.slice(0, -1)},"pad":"${'p'.repeat(total - accept.length - 10)}"}\n`;
  assert.equal(padded(16384).length, 16384);
  const cases = [
    [padded(16384), 0, ''],
    [padded(16385), 1, 'MCP envelope handshake exceeds limit'],
    ['{"ok":true,"result":{"mcp_envelope_stream":1.0}}\n', 1, 'Selected daemon does not support MCP envelopes'],
    ['{"ok":true,"result":{"mcp_envelope_stream":"1"}}\n', 1, 'Selected daemon does not support MCP envelopes'],
    ['{"ok":false,"error":"MCP envelope stream unavailable","exit_code":77}\n', 1,
      'Selected daemon does not support MCP envelopes'],
    ['not json\n', 1, 'Invalid MCP envelope handshake'],
  ];
  for (const [reply, status, text] of cases) {
    const other = workplace(x.display, 'quv_fake_');
    const behind = '{"jsonrpc":"2.0","id":"early","result":{}}\n';
    const server = await fakeDaemon(other.socket, (line, conn) => conn.write(reply + behind));
    try {
      const child = spawn(driver, ['mcp', '--socket', other.socket], { env: { ...other.env, QUV_DRIVER_MCP_ENVELOPES: '1', QUV_TELEMETRY: '0' },
        stdio: ['pipe', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (d) => { stdout += d; });
      child.stderr.on('data', (d) => { stderr += d; });
      if (status === 0) {
        const deadline = Date.now() + 10000;
        while (!stdout.includes('\n') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
        child.stdin.end();
      }
      const code = await new Promise((r) => child.on('exit', r));
      assert.equal(code, status, `${text}: ${stderr}`);
      if (status === 0) assert.equal(stdout, behind);
      else assert.equal(stderr, `quv-driver-rs: ${text}\n`);
    } finally {
      server.close();
      other.remove();
    }
  }
});
