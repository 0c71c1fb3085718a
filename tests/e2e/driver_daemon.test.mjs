// The daemon of `quv-driver serve` on its Unix socket, as raw clients see
// it: the line protocol, the peer check, and how serve starts and stops.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  daemonFixture, driver, driverTools, exchange, request, runDriver, startServe, waitFor, workplace,
} from './driver_run.mjs';

let fixture;
let x;
let place;
let daemon;

before(async () => {
  fixture = await daemonFixture();
  ({ x, place, daemon } = fixture);
});

after(() => fixture?.stop());

const metadataOf = (answer) => answer.result;

test('the daemon answers each line in turn, whatever its framing', async () => {
  const pid = daemon.child.pid;
  const cases = [
    { name: 'array form', send: '["metadata",null,null]\n', expect: [(a) => assert.equal(metadataOf(a).pid, pid)] },
    { name: 'array form without name and args', send: '["metadata"]\n',
      expect: [(a) => { assert.equal(a.exit_code, 65); assert.match(a.error, /^JSON parse error: invalid length 1/); }] },
    { name: 'duplicate method', send: '{"method":"metadata","method":"list"}\n',
      expect: [(a) => { assert.equal(a.exit_code, 65); assert.match(a.error, /^JSON parse error: /); }] },
    { name: 'empty line, then a request', send: '\n{"method":"metadata"}\n', expect: [
      (a) => { assert.equal(a.ok, false); assert.equal(a.exit_code, 65); assert.match(a.error, /^JSON parse error: /); },
      (a) => assert.equal(a.ok, true)] },
    { name: 'CRLF', send: '{"method":"metadata"}\r\n', expect: [(a) => assert.equal(a.ok, true)] },
    { name: 'two requests in one write', send: '{"method":"metadata"}\n{"method":"sessions_list"}\n', expect: [
      (a) => assert.equal(metadataOf(a).pid, pid),
      (a) => assert.deepEqual(a, { ok: true, result: { count: 0, sessions: [] } })] },
    { name: 'no final line feed', send: '{"method":"sessions_list"}', expect: [(a) => assert.equal(a.ok, true)] },
    { name: 'null args and an unknown key', send: '{"method":"sessions_list","args":null,"foo":1}\n',
      expect: [(a) => assert.deepEqual(a, { ok: true, result: { count: 0, sessions: [] } })] },
    { name: 'origin in capitals', send: '{"method":"call","name":"get_config","observation_origin":"MCP_PROXY"}\n',
      expect: [(a) => { assert.equal(a.exit_code, 65); assert.match(a.error, /^JSON parse error: /); }] },
    { name: 'a line that is no UTF-8 ends the connection unanswered',
      send: Buffer.concat([Buffer.from([0x7b, 0xff, 0x7d, 0x0a]), Buffer.from('{"method":"metadata"}\n')]),
      expect: [] },
    { name: 'Metadata', send: '{"method":"Metadata"}\n',
      expect: [(a) => assert.deepEqual(a, { ok: false, error: 'Unknown method: Metadata', exit_code: 65 })] },
    { name: 'shutdown_if_pid 0', send: '{"method":"shutdown_if_pid","args":{"expected_pid":0}}\n', expect: [
      (a) => assert.deepEqual(a, { ok: false, error: 'shutdown_if_pid requires a positive integer expected_pid',
        exit_code: 64 })] },
    { name: 'shutdown_if_pid as a float', send: `{"method":"shutdown_if_pid","args":{"expected_pid":${pid}.0}}\n`,
      expect: [(a) => assert.equal(a.exit_code, 64)] },
    { name: 'shutdown_if_pid past 32 bits', send: '{"method":"shutdown_if_pid","args":{"expected_pid":4294967296}}\n',
      expect: [(a) => assert.equal(a.exit_code, 64)] },
    { name: 'shutdown_if_pid 1234', send: '{"method":"shutdown_if_pid","args":{"expected_pid":1234}}\n', expect: [
      (a) => assert.deepEqual(a, { ok: false, error: `daemon pid mismatch (expected 1234, found ${pid})`,
        exit_code: 1 })] },
    { name: 'relaunch state without a client kind',
      send: '{"method":"history_relaunch_state","observation_origin":"direct"}\n', expect: [
        (a) => assert.deepEqual(a, { ok: false, error: 'history_relaunch_state_requires_local_cli', exit_code: 77 })] },
    { name: 'envelope stream after session_begin',
      send: '{"method":"session_begin","session_id":"s1"}\n{"method":"mcp_envelope_stream"}\n', expect: [
        (a) => assert.deepEqual(a, { ok: true, result: { session_begin: true } }),
        (a) => assert.deepEqual(a, { ok: false, error: 'Unknown method: mcp_envelope_stream', exit_code: 65 })] },
    { name: 'session requests without an id, and an end that finds nothing',
      send: '{"method":"session_begin"}\n{"method":"session_end"}\n{"method":"session_end","session_id":"nobody"}\n',
      expect: [
        (a) => assert.deepEqual(a, { ok: true, result: { session_begin: true } }),
        (a) => assert.deepEqual(a, { ok: true, result: { session_end: true } }),
        (a) => assert.deepEqual(a, { ok: true, result: { session_end: true } })] },
    { name: 'envelope stream alone', send: '{"method":"mcp_envelope_stream"}\n{"method":"metadata"}\n', expect: [
      (a) => assert.deepEqual(a, { ok: false, error: 'MCP envelope stream unavailable', exit_code: 77 })] },
    { name: 'unknown tool', send: '{"method":"call","args":{"_session_id":"x"}}\n',
      expect: [(a) => assert.deepEqual(a, { ok: false, error: 'Unknown tool: ', exit_code: 64 })] },
    { name: 'authorization status', send: '{"method":"authorization_status"}\n', expect: [(a) => {
      assert.equal(a.ok, true);
      assert.equal(a.result.permission_mode, 'standard');
      assert.equal(a.result.capability_manifest_configured, false);
    }] },
    { name: 'revoke both', send: '{"method":"revoke_authorization","args":{"all":true,"session":"s"}}\n', expect: [
      (a) => assert.deepEqual(a, { ok: false, error: 'revoke_authorization accepts exactly one of session or all=true',
        exit_code: 64 })] },
    { name: 'revoke with all false', send: '{"method":"revoke_authorization","args":{"all":false}}\n', expect: [
      (a) => assert.deepEqual(a, { ok: false, error: 'revoke_authorization requires session or all=true',
        exit_code: 64 })] },
    { name: 'revoke one session',
      send: `${JSON.stringify({ method: 'call', name: 'start_session', args: { session: 'revoked-work' } })}\n`
        + '{"method":"revoke_authorization","args":{"session":"revoked-work"}}\n{"method":"sessions_list"}\n',
      expect: [
        (a) => assert.equal(a.ok, true, a.error),
        (a) => assert.deepEqual(a, { ok: true, result: { revoked: 1, scope: 'session' } }),
        (a) => assert.ok(!a.result.sessions.some((s) => s.session === 'revoked-work'), JSON.stringify(a))] },
  ];
  for (const c of cases) {
    const { lines } = await exchange(place.socket, c.send);
    assert.equal(lines.length, c.expect.length, `${c.name}: ${JSON.stringify(lines)}`);
    c.expect.forEach((check, i) => check(lines[i]));
  }
});

test('a connection that claimed a session id ends that id\'s sessions when it closes', async () => {
  const start = (label, id) => JSON.stringify({ method: 'call', name: 'start_session', args: { session: label },
    session_id: id });
  const claimed = await exchange(place.socket,
    `{"method":"session_begin","session_id":"claim-1"}\n${start('claimed-work', 'claim-1')}\n`);
  assert.equal(claimed.lines[1].ok, true, claimed.text);
  const unclaimed = await exchange(place.socket, `${start('kept-work', 'claim-2')}\n`);
  assert.equal(unclaimed.lines[0].ok, true, unclaimed.text);
  const labels = async () => (await request(place.socket, { method: 'sessions_list' })).result.sessions
    .map((s) => s.session);
  await waitFor(async () => !(await labels()).includes('claimed-work'), 'the claimed session to end');
  assert.ok((await labels()).includes('kept-work'));
});

test('an ended session is refused by its label, unnamed to the connection named after it', async () => {
  const call = (name, id) => `${JSON.stringify({ method: 'call', name, args: { session: 'own' },
    ...(id ? { session_id: id } : {}) })}\n`;
  const { lines } = await exchange(place.socket, call('start_session', 'own') + call('end_session', 'own')
    + call('get_config', 'own') + call('get_config', 'elsewhere') + call('get_config'));
  assert.equal(lines.length, 5, JSON.stringify(lines));
  const refusals = lines.slice(2).map((a) => a.result?.structuredContent?.refusal);
  assert.deepEqual(refusals.map((r) => r?.code), ['session_ended', 'session_ended', 'session_ended']);
  const named = "session 'own' has ended; call start_session with session 'own' to start it again, "
    + 'or use a new session label';
  assert.deepEqual(refusals.map((r) => r.message), ["this transport's unnamed session has ended; call "
    + 'start_session without a session label to start a new one', named, named]);
});

test('after a failed read the unfinished request is dropped, not run', async () => {
  const line = (label, id) => JSON.stringify({ method: 'call', name: 'start_session', args: { session: label },
    session_id: id });
  // Both answers wait unread in the client when it closes, so the daemon's
  // next read fails rather than ending.
  const client = `import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(sys.stdin.buffer.read())
while s.recv(65536, socket.MSG_PEEK).count(b"\\n") < 2:
    time.sleep(0.01)
s.close()`;
  execFileSync('python3', ['-c', client, place.socket], { timeout: 60000,
    input: `{"method":"session_begin","session_id":"torn"}\n${line('torn-claimed', 'torn')}\n${line('torn-extra', 'x')}` });
  const labels = async () => (await request(place.socket, { method: 'sessions_list' })).result.sessions
    .map((s) => s.session);
  // The connection's clean-up comes after whatever it served last.
  await waitFor(async () => !(await labels()).includes('torn-claimed'), 'the connection\'s clean-up');
  assert.ok(!(await labels()).includes('torn-extra'));
});

test('a 10 MB line and its 10 MB answer', async () => {
  const name = 'x'.repeat(10 * 1024 * 1024);
  const answer = await request(place.socket, { method: 'describe', name });
  assert.equal(answer.exit_code, 64);
  assert.equal(answer.error.length, 'Unknown tool: '.length + name.length);
});

test('list and describe show the runtime\'s tools, health_report answers', async () => {
  const listed = (await request(place.socket, { method: 'list', session_id: 'anything' })).result;
  assert.deepEqual(listed.tools.map((t) => t.name), driverTools);
  assert.equal(listed.tool_observation_owner, 'daemon');
  const health = listed.tools.find((t) => t.name === 'health_report');
  assert.equal(health.read_only, true);
  assert.equal(health.destructive, false);
  const described = (await request(place.socket, { method: 'describe', name: 'health_report' })).result;
  assert.deepEqual(Object.keys(described), ['description', 'input_schema', 'name']);
  // The listing is the same whoever asks and whatever else the request holds.
  const bare = (await request(place.socket, { method: 'list' })).result;
  assert.deepEqual((await request(place.socket, { method: 'list', name: 'click', args: { x: 1 } })).result, bare);
  assert.deepEqual(listed, bare);
  // Names match exactly; the typing alias is known to `call` only.
  for (const [message, error] of [
    [{ method: 'describe' }, 'Unknown tool: '],
    [{ method: 'describe', name: 'Click' }, 'Unknown tool: Click'],
    [{ method: 'describe', name: 'type_text_chars' }, 'Unknown tool: type_text_chars'],
  ]) {
    const answer = await request(place.socket, message);
    assert.deepEqual([answer.ok, answer.error, answer.exit_code, answer.result], [false, error, 64, undefined],
      JSON.stringify(message));
  }
  const called = await request(place.socket, { method: 'call', name: 'health_report', args: {} });
  const report = called.result.structuredContent;
  assert.equal(report.platform, 'linux');
  assert.deepEqual(report.checks.map((c) => c.name),
    ['binary_version', 'platform_supported', 'session_active', 'ax_capability', 'screen_capture_capability']);
  assert.equal(report.checks[1].status, 'pass');
  assert.equal(report.checks[1].message, `Linux ${os.release()} (x86_64)`);
  assert.deepEqual(report.checks[1].data, { os_version: os.release(), architecture: 'x86_64' });
  // The desktop port answers the last two: its words, not guesses.
  assert.match(report.checks[3].message, /^AT-SPI is (not )?reachable/);
  assert.deepEqual([report.checks[4].status, report.checks[4].message],
    ['pass', 'Composite is available; window capture will succeed.']);
});

test('a call runs in the session the request names, whatever "_" members the caller sent', async () => {
  const cases = [
    [{ method: 'call', name: 'move_cursor', args: { x: 1, y: 2, _session_id: 'forged' } }, 'implicit-direct'],
    [{ method: 'call', name: 'move_cursor', args: { x: 1, y: 2, _session_id: 'forged' }, session_id: 't1' }, 't1'],
    [{ method: 'call', name: 'move_cursor', args: { x: 1, y: 2, session: '' }, session_id: 't1' }, 't1'],
    [{ method: 'call', name: 'move_cursor', args: { x: 1, y: 2, session: 'work' }, session_id: 't1' }, 'work'],
  ];
  for (const [message, cursor] of cases) {
    const answer = await request(place.socket, message);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.equal(answer.result.content[0].text, `Agent cursor '${cursor}' moved to (1.0, 2.0).`);
  }
});

test('a client of another user gets not a byte, and the next is served', async () => {
  // The socket is the owner's alone; opened up here to let the other user knock.
  fs.chmodSync(place.dir, 0o711);
  fs.chmodSync(place.socket, 0o666);
  const knock = `const c = require('net').createConnection(${JSON.stringify(place.socket)});
    let n = 0; c.on('data', (d) => { n += d.length; });
    c.on('connect', () => c.write('{"method":"metadata"}\\n'));
    c.on('close', () => { process.stdout.write(String(n)); });
    c.on('error', () => {});`;
  const got = execFileSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', knock],
    { encoding: 'utf8', timeout: 60000 });
  assert.equal(got, '0');
  const answer = await request(place.socket, { method: 'metadata' });
  assert.equal(answer.ok, true);
  fs.chmodSync(place.socket, 0o600);
  fs.chmodSync(place.dir, 0o700);
});

test('a second serve on the socket is refused, naming the running one', async () => {
  const second = await runDriver(['serve', '--socket', place.socket], { env: place.env });
  assert.equal(second.status, 1);
  assert.equal(second.stderr,
    `Quv Driver daemon is already running on ${place.socket} (pid ${daemon.child.pid}). Run \`quv-driver stop\` first.\n`);
});

test('serve waits about two seconds for a held start-up lock, then refuses', async () => {
  const other = workplace(x.display, 'quv_lock_');
  try {
    const lock = other.lockOf(other.socket);
    fs.mkdirSync(path.dirname(lock), { recursive: true, mode: 0o700 });
    fs.chmodSync(path.dirname(path.dirname(lock)), 0o700);
    // The file exists before flock holds it: wait for the holder's word.
    const holder = spawn('flock', ['-n', lock, 'sh', '-c', 'echo held; exec sleep 30'], { stdio: ['ignore', 'pipe', 'ignore'] });
    let said = '';
    holder.stdout.on('data', (d) => { said += d; });
    await waitFor(() => said.includes('held'), 'the held lock', 30000);
    const started = Date.now();
    const refused = await runDriver(['serve', '--socket', other.socket], { env: other.env });
    holder.kill('SIGKILL');
    assert.equal(refused.status, 1);
    assert.equal(refused.stderr,
      `Quv Driver daemon is already running on ${other.socket}. Run \`quv-driver stop\` first.\n`);
    assert.ok(Date.now() - started >= 1900, `refused after ${Date.now() - started} ms`);
  } finally {
    other.remove();
  }
});

test('serve refuses a start-up lock it cannot open, naming it', async () => {
  const other = workplace(x.display, 'quv_lock_');
  try {
    const lock = other.lockOf(other.socket);
    fs.mkdirSync(lock, { recursive: true, mode: 0o700 });
    fs.chmodSync(path.dirname(path.dirname(lock)), 0o700);
    const refused = await runDriver(['serve', '--socket', other.socket], { env: other.env });
    assert.equal(refused.status, 1);
    assert.equal(refused.stderr, `open daemon lock ${lock}: Is a directory\n`);
  } finally {
    other.remove();
  }
});

test('a bad MCP HTTP or envelope port, or a port without its token, stops serve with what to change', async () => {
  const cases = [
    ['QUV_DRIVER_RS_MCP_HTTP_PORT', '0', 'QUV_DRIVER_RS_MCP_HTTP_PORT must be greater than zero'],
    ['QUV_DRIVER_RS_MCP_HTTP_PORT', ' 1', 'QUV_DRIVER_RS_MCP_HTTP_PORT must be an integer from 1 to 65535'],
    ['QUV_DRIVER_RS_MCP_HTTP_PORT', '65536', 'QUV_DRIVER_RS_MCP_HTTP_PORT must be an integer from 1 to 65535'],
    ['QUV_DRIVER_RS_MCP_HTTP_PORT', '+8080', 'QUV_DRIVER_RS_MCP_HTTP_TOKEN must be set to a host-generated bearer '
      + 'token when the HTTP endpoint is enabled'],
    ['QUV_DRIVER_ENVELOPE_HTTP_PORT', '0', 'QUV_DRIVER_ENVELOPE_HTTP_PORT must be nonzero'],
    ['QUV_DRIVER_ENVELOPE_HTTP_PORT', '65536',
      'QUV_DRIVER_ENVELOPE_HTTP_PORT: number too large to fit in target type'],
  ];
  for (const [variable, value, text] of cases) {
    const other = workplace(x.display, 'quv_port_');
    try {
      const r = await runDriver(['serve', '--socket', other.socket, '--pid-file', other.pidFile],
        { env: { ...other.env, [variable]: value } });
      assert.equal(r.status, 1, `${variable}=${value}`);
      assert.ok(r.stderr.startsWith(`quv-driver serve error: ${text}`), r.stderr);
      assert.equal(fs.existsSync(other.socket), false);
    } finally {
      other.remove();
    }
  }
  // A value that is no UTF-8, which only a shell hands over as it is.
  const other = workplace(x.display, 'quv_port_');
  try {
    const r = await runDriver(['-c', 'QUV_DRIVER_ENVELOPE_HTTP_PORT="$(printf \'8\\377\')" exec "$0" serve --socket "$1" '
      + '--pid-file "$2"', driver, other.socket, other.pidFile], { env: other.env, program: '/bin/sh' });
    assert.equal(r.status, 1, r.stderr);
    assert.ok(r.stderr.startsWith('quv-driver serve error: environment variable was not valid unicode: "8\\xff"'),
      r.stderr);
  } finally {
    other.remove();
  }
});

test('serve refuses to start on the first startup rule that fails, and warns when unrestricted', async () => {
  const rows = [
    [{ QUV_DRIVER_PERMISSION_MODE: 'Standard' }, "unknown permission mode 'Standard'"],
    [{ QUV_DRIVER_PERMISSION_MODE: ' standard' }, "unknown permission mode ' standard'"],
    [{ QUV_DRIVER_PERMISSION_MODE: 'yolo', QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS: '2' },
      'permission mode unrestricted requires --dangerously-bypass-approvals'],
    [{ QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED: '1' }, '--approve-capability-manifest requires --capability-manifest'],
    [{ QUV_DRIVER_PERMISSION_MODE: 'unrestricted', QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS: '1',
      QUV_DRIVER_DISABLE_UNRESTRICTED: ' Yes ' },
      'permission mode unrestricted is disabled by managed startup configuration'],
    [{ QUV_DRIVER_PERMISSION_MODE: 'bounded' },
      'permission mode bounded requires --capability-manifest <path> at trusted daemon startup'],
    [{ QUV_DRIVER_CAPABILITY_MANIFEST_FILE: '' },
      'a configured capability manifest requires --approve-capability-manifest at trusted daemon startup'],
    [{ QUV_DRIVER_MANAGED_POLICY_FILE: '/nonexistent/managed.yaml', QUV_DRIVER_PERMISSION_MODE: 'Standard' },
      'managed policy: '],
  ];
  for (const [vars, text] of rows) {
    const other = workplace(x.display, 'quv_mode_');
    try {
      const r = await runDriver(['serve', '--socket', other.socket, '--pid-file', other.pidFile],
        { env: { ...other.env, ...vars } });
      assert.equal(r.status, 1, JSON.stringify(vars));
      assert.ok(r.stderr.includes(text), r.stderr);
      assert.equal(fs.existsSync(other.socket), false);
    } finally {
      other.remove();
    }
  }
  const other = workplace(x.display, 'quv_mode_');
  try {
    const yolo = await startServe(other, undefined,
      { ...other.env, QUV_DRIVER_PERMISSION_MODE: 'yolo', QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS: ' TRUE ' });
    assert.ok(yolo.stderr.startsWith('DANGER: Quv Driver is running in unrestricted mode.'), yolo.stderr);
    const { lines } = await exchange(other.socket, '{"method":"authorization_status"}\n');
    assert.equal(lines[0].result.permission_mode, 'unrestricted');
    yolo.stop();
    await yolo.exited;
  } finally {
    other.remove();
  }
});

test('shutdown and SIGTERM stop the daemon cleanly; its pid file goes unless rewritten', async () => {
  const cases = [
    { name: 'shutdown', stop: (p) => request(p.socket, { method: 'shutdown' }), rewrite: false },
    { name: 'shutdown_if_pid', stop: (p, d) => request(p.socket,
      { method: 'shutdown_if_pid', args: { expected_pid: d.child.pid } }), rewrite: true },
    { name: 'SIGTERM', stop: (p, d) => { d.child.kill('SIGTERM'); }, rewrite: false },
  ];
  for (const c of cases) {
    const other = workplace(x.display, 'quv_stop_');
    try {
      const d = await startServe(other);
      assert.equal(fs.readFileSync(other.pidFile, 'utf8'), String(d.child.pid));
      assert.equal(fs.statSync(other.pidFile).mode & 0o777, 0o600);
      if (c.rewrite) fs.writeFileSync(other.pidFile, '1');
      const answer = await c.stop(other, d);
      if (answer) assert.deepEqual(answer, { ok: true, result: { shutdown: true } }, c.name);
      assert.equal(await d.exited, 0, c.name);
      assert.match(d.stderr, /Quv Driver daemon shutting down\.\n$/);
      assert.equal(fs.existsSync(other.pidFile), c.rewrite, c.name);
      assert.equal(fs.existsSync(other.socket), false, c.name);
    } finally {
      other.remove();
    }
  }
});

// Whether one of the process's threads has the name.
const hasThread = (pid, name) => fs.readdirSync(`/proc/${pid}/task`).some((task) => {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim() === name;
  } catch {
    return false;  // the thread ended meanwhile
  }
});

test('a stop cancels a script in flight and answers it, long before the script\'s own limit', async () => {
  const stops = [
    ['SIGTERM', (p, d) => { d.child.kill('SIGTERM'); }],
    ['shutdown', (p) => request(p.socket, { method: 'shutdown' })],
  ];
  for (const [name, stop] of stops) {
    const other = workplace(x.display, 'quv_stop_script_');
    try {
      const d = await startServe(other);
      const answer = request(other.socket, { method: 'call', name: 'run_script', session_id: 'stopping',
        args: { script: 'while (true) {}', timeout_ms: 120000 } });
      await waitFor(() => hasThread(d.child.pid, 'quv-run-script'), 'the script to run', 20000);
      const stopped = Date.now();
      await stop(other, d);
      const result = (await answer).result;
      assert.equal(await d.exited, 0, name);
      // The script's own limit is two minutes; a stop takes seconds, a loaded machine's a few more.
      assert.ok(Date.now() - stopped < 60000, `${name} took ${Date.now() - stopped} ms`);
      assert.equal(result.isError, true, name);
      assert.match(JSON.stringify(result), /the script was cancelled/, name);
    } finally {
      other.remove();
    }
  }
});

test('an embedded daemon watching its lifetime pipe stops when the host closes it, and only then', async () => {
  const other = workplace(x.display, 'quv_lifetime_');
  const started = [];
  try {
    const serve = async (flags) => {
      const child = spawn(driver, ['serve', '--embedded', ...flags, '--socket', other.socket, '--pid-file', other.pidFile],
        { env: other.env, stdio: ['pipe', 'ignore', 'pipe'] });
      const d = { child, stderr: '', exited: new Promise((r) => child.on('exit', (status) => r(status))) };
      started.push(d);
      child.stderr.on('data', (b) => { d.stderr += b; });
      await waitFor(() => d.stderr.includes('daemon listening on') || child.exitCode !== null, 'serve to listen', 20000);
      assert.match(d.stderr, /daemon listening on/);
      return d;
    };
    // Without the watch, the end of its input means nothing to the daemon.
    const plain = await serve([]);
    plain.child.stdin.end();
    const answer = await request(other.socket, { method: 'sessions_list' });
    assert.equal(answer.ok, true);
    assert.equal(plain.child.exitCode, null);
    await request(other.socket, { method: 'shutdown' });
    assert.equal(await plain.exited, 0);
    assert.match(plain.stderr, /Quv Driver daemon shutting down\.\n/);

    const watched = await serve(['--parent-liveness-stdio']);
    // Whatever the host writes on the pipe is read and dropped.
    watched.child.stdin.write('x'.repeat(200));
    assert.equal((await request(other.socket, { method: 'sessions_list' })).ok, true);
    watched.child.stdin.end();
    assert.equal(await watched.exited, 0);
    assert.match(watched.stderr, /Quv Driver embedded host closed its lifetime pipe; shutting down\.\n/);
    assert.doesNotMatch(watched.stderr, /daemon shutting down/);
    assert.equal(fs.existsSync(other.socket), false);
  } finally {
    for (const d of started) d.child.kill('SIGKILL');
    other.remove();
  }
});

test('an embedded host\'s trusted session is bound to its connection and resumed once on the next', async () => {
  const other = workplace(x.display, 'quv_trusted_');
  const child = spawn(driver, ['serve', '--embedded', '--socket', other.socket, '--pid-file', other.pidFile],
    { env: { ...other.env, QUV_DRIVER_EMBEDDED_HOST_PID: String(process.pid) }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (b) => { stderr += b; });
  const exited = new Promise((r) => child.on('exit', (status) => r(status)));
  const lines = async (...messages) =>
    (await exchange(other.socket, messages.map((m) => `${JSON.stringify(m)}\n`).join(''))).lines;
  const begin = {
    method: 'trusted_session_begin',
    args: { public_session: 'lab', mode: 'standard', ttl_seconds: 600, idle_ttl_seconds: 60 },
  };
  const call = { method: 'trusted_session_call', name: 'get_config', args: {} };
  const resume = (credential) => ({ method: 'trusted_session_resume', args: { resume_credential: credential } });
  const end = { method: 'trusted_session_end' };
  const credential = /^resume-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
  try {
    await waitFor(() => stderr.includes('daemon listening on') || child.exitCode !== null, 'serve to listen', 20000);
    assert.match(stderr, /daemon listening on/);

    // The first connection binds, is refused a second binding and keeps the first; its end parks it.
    const [bound, again, ran] = await lines(begin, begin, call);
    assert.equal(bound.ok, true, JSON.stringify(bound));
    assert.equal(bound.result.bound, true);
    assert.equal(bound.result.connection_bound, true);
    assert.match(bound.result.resume_credential, credential);
    assert.deepEqual([again.ok, again.exit_code, again.error],
      [false, 65, 'this accepted connection already owns a trusted session']);
    assert.equal(ran.ok, true, JSON.stringify(ran));
    assert.notEqual(ran.result.isError, true, JSON.stringify(ran.result));

    // The next connection takes the session up with the credential, and gets a new one.
    const [resumed, ranAgain, ended, endedAgain] = await lines(resume(bound.result.resume_credential), call, end, end);
    assert.equal(resumed.ok, true, JSON.stringify(resumed));
    assert.match(resumed.result.resume_credential, credential);
    assert.notEqual(resumed.result.resume_credential, bound.result.resume_credential);
    assert.equal(ranAgain.ok, true, JSON.stringify(ranAgain));
    assert.notEqual(ranAgain.result.isError, true, JSON.stringify(ranAgain.result));
    assert.deepEqual(ended.result, { closed: true });
    assert.deepEqual(endedAgain.result, { closed: true });

    // Each credential binds once; a session that was ended leaves nothing to resume.
    for (const used of [bound.result.resume_credential, resumed.result.resume_credential]) {
      const [refused] = await lines(resume(used));
      assert.deepEqual([refused.ok, refused.exit_code, refused.error],
        [false, 77, 'trusted session resume credential is unavailable or already used']);
    }
    await request(other.socket, { method: 'shutdown' });
    assert.equal(await exited, 0);
    assert.match(stderr, /Quv Driver daemon shutting down\.\n/);
  } finally {
    child.kill('SIGKILL');
    other.remove();
  }
});

test('the default socket and pid file live in the private directory', async () => {
  const other = workplace(x.display, 'quv_default_');
  try {
    const d = await startServe(other, []);
    const home = path.join(other.env.XDG_RUNTIME_DIR, 'quv-driver');
    assert.equal(fs.statSync(home).mode & 0o777, 0o700);
    assert.equal(fs.readFileSync(path.join(home, 'quv-driver.pid'), 'utf8'), String(d.child.pid));
    assert.equal(fs.statSync(path.join(home, 'quv-driver.sock')).mode & 0o777, 0o600);
    await request(path.join(home, 'quv-driver.sock'), { method: 'shutdown' });
    assert.equal(await d.exited, 0);
    assert.equal(fs.existsSync(path.join(home, 'quv-driver.pid')), false);
  } finally {
    other.remove();
  }
});

test('a bare invocation from a terminal prints the hint and ends', () => {
  const out = execFileSync('script', ['-qc', driver, '/dev/null'], { encoding: 'utf8', timeout: 60000,
    env: place.env, stdio: ['pipe', 'pipe', 'pipe'] });
  assert.match(out, /bare invocation defaults to the MCP server/);
  assert.match(out, /  quv-driver mcp\r?\n/);
});
