// The driver's client commands against real daemons: `call`, `status`,
// `stop`, `revoke` and `autostart`, run as the built program; trusted
// sessions bound by this process as the daemon's embedding host; and
// stand-in daemons (tests/peers/driver_fake_daemon.mjs, and one scripted
// here) for results and refusals the real daemon does not give on demand.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { daemonFixture, driver, fakeDaemon as scriptedDaemon, peers, request, runDriver, sha256, startServe,
  unlockedKeyring, waitFor, workplace } from './driver_run.mjs';

let fixture;

before(async () => { fixture = await daemonFixture(); });
after(() => fixture?.stop());

// The first-run telemetry notice stays out of the streams compared here.
const quiet = (env) => ({ ...env, QUV_TELEMETRY: '0' });
const onSocket = (args) => [...args, '--socket', fixture.place.socket];

// A stand-in daemon answering the real daemon's metadata (with `changed`
// members) and `result` for every call.
async function fakeDaemon(socket, result, changed = {}) {
  const metadata = await request(fixture.place.socket, { method: 'metadata' });
  const child = spawn(process.execPath, [path.join(peers, 'driver_fake_daemon.mjs'), socket,
    result === 'silent' ? 'silent' : JSON.stringify({ ...metadata.result, ...changed }), JSON.stringify(result ?? {})],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  const fake = { child, lines: [], seen: '' };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { fake.seen += d; });
  await waitFor(() => fake.seen.includes('ready\n'), 'the stand-in daemon');
  fake.requests = () => fake.seen.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
  fake.stop = () => { child.stdin.end(); return new Promise((r) => child.on('exit', r)); };
  return fake;
}

// One connection held open: each request answered in turn.
function connection(socket) {
  const conn = net.createConnection(socket);
  conn.setEncoding('utf8');
  let buffer = '';
  const waiting = [];
  conn.on('data', (d) => {
    buffer += d;
    let lf;
    while ((lf = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, lf);
      buffer = buffer.slice(lf + 1);
      waiting.shift()(JSON.parse(line));
    }
  });
  return {
    ready: new Promise((r) => conn.on('connect', r)),
    send: (message) => new Promise((resolve) => { waiting.push(resolve); conn.write(`${JSON.stringify(message)}\n`); }),
    close: () => new Promise((r) => { conn.on('close', r); conn.end(); }),
  };
}

test('call runs a tool from its argument or stdin and leaves no session behind', async () => {
  const env = fixture.place.env;
  for (const run of [
    runDriver(onSocket(['call', 'health_report', '{"include":["binary_version"]}']), { env }),
    runDriver(onSocket(['call', 'health_report']), { env, input: '{"include":["binary_version"]}' }),
    // What an editor on another system saves: a byte-order mark, blanks and a line end.
    runDriver(onSocket(['call', 'health_report']), { env, input: '\uFEFF  {"include":["binary_version"]}\r\n' }),
  ]) {
    const { status, stdout, stderr } = await run;
    assert.equal(status, 0, stderr);
    const report = JSON.parse(stdout);
    const version = report.checks.find((c) => c.name === 'binary_version');
    // The version alone: which file answered is the report's build digest.
    assert.deepEqual(version, { name: 'binary_version', status: 'pass', message: 'quv-driver 0.62.1' });
    // The arguments arrived: every other check was filtered out.
    assert.deepEqual(report.checks.filter((c) => c.status !== 'skip').map((c) => c.name), ['binary_version']);
    // Pretty JSON with keys in byte order.
    assert.ok(stdout.startsWith('{\n  "'));
  }
  const bad = await runDriver(onSocket(['call', 'health_report', '{bad']), { env });
  assert.equal(bad.status, 2);
  const listed = await request(fixture.place.socket, { method: 'sessions_list' });
  assert.equal(listed.ok, true);
  assert.ok(!JSON.stringify(listed.result).includes('cli-'), JSON.stringify(listed.result));
});

test('status, revoke and stop --expected-pid against the running daemon', async () => {
  const env = fixture.place.env;
  const pid = fs.readFileSync(fixture.place.pidFile, 'utf8').trim();
  const status = await runDriver(onSocket(['status', '--pid-file', fixture.place.pidFile]), { env });
  assert.equal(status.status, 0, status.stderr);
  assert.match(status.stdout, new RegExp(`^Quv Driver daemon is running\\n  socket: .*\\n  pid: ${pid}\\n`
    + '  tool calls: open\\n  permission mode: standard \\(built_in_default\\)\\n'));
  assert.doesNotMatch(status.stdout, /capability manifest sha256/);
  const noPidFile = await runDriver(onSocket(['status', '--pid-file', `${fixture.place.dir}/none`]), { env });
  assert.match(noPidFile.stdout, /\n {2}pid: unknown \(no pid file\)\n/);

  const both = await runDriver(onSocket(['revoke', '--all', '--session', 'x']), { env });
  assert.equal(both.status, 64);
  const unknown = await request(fixture.place.socket, { method: 'revoke_authorization', args: { all: 'true' } });
  assert.deepEqual([unknown.error, unknown.exit_code], ['revoke_authorization requires session or all=true', 64]);

  const other = await runDriver(onSocket(['stop', '--expected-pid', String(Number(pid) + 1)]), { env });
  assert.equal(other.status, 1);
  assert.equal(other.stderr, `stop: daemon pid mismatch (expected ${Number(pid) + 1}, found ${pid})\n`);
  assert.ok(fs.existsSync(fixture.place.socket));
});

test('a command whose reader has gone ends at once with 141, in the launcher and in the full program', () => {
  const env = fixture.place.env;
  const fifo = path.join(fixture.place.dir, 'gone');
  execFileSync('mkfifo', [fifo]);
  // The fifo's only reader is closed before the command starts, so its first
  // write to standard output meets a broken pipe.
  const gone = (args) => spawnSync('sh', ['-c', 'exec 3<>"$1" 4>"$1" 3<&-; shift; exec "$@" >&4', 'sh', fifo, driver,
    ...args], { env, encoding: 'utf8', timeout: 30000 });
  for (const args of [onSocket(['status']), ['--help'], ['list-tools']]) {
    const run = gone(args);
    assert.deepEqual([run.status, run.signal], [141, null], `${args.join(' ')}: ${run.stderr}`);
    assert.equal(run.stderr, '', args.join(' '));
  }
});

test('stop ends a daemon and waits for its socket to go', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  try {
    const daemon = await startServe(place);
    const stopped = await runDriver(['stop', '--socket', place.socket], { env: place.env });
    assert.equal(stopped.status, 0, stopped.stderr);
    assert.equal(stopped.stdout, '');
    assert.ok(!fs.existsSync(place.socket));
    assert.equal(await daemon.exited, 0);
  } finally {
    place.remove();
  }
});

test('call gives up on a stopped daemon instead of waiting for it for ever', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  const daemon = await startServe(place);
  try {
    // A stopped daemon's socket still takes connections; nothing answers them.
    daemon.child.kill('SIGSTOP');
    const r = await runDriver(['call', 'get_config', '{}', '--socket', place.socket], { env: place.env });
    assert.deepEqual([r.status, r.stdout, r.stderr], [1, '', `Quv Driver daemon on ${place.socket} is incompatible: `
      + `daemon transport error on ${place.socket}: daemon did not answer in time; it may be stopped or hung\n`]);
  } finally {
    daemon.child.kill('SIGCONT');
    daemon.stop();
    await daemon.exited;
    place.remove();
  }
});

// What a revoke --all leaves, as status and revoke say it.
const untilRestart = 'until the daemon restarts: run `quv-driver stop`, then start it again with `quv-driver serve`';
const suspendedLine = `  tool calls: refused since \`revoke --all\` (every call, new sessions' too, ${untilRestart})`;
const lasts = `Every later tool call of this daemon, in new sessions too, is refused ${untilRestart}.\n`;

test('status, stop and revoke print what a daemon answers, its refusals included', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  const socket = path.join(place.dir, 'scripted.sock');
  const answers = {};
  const seen = [];
  const server = await scriptedDaemon(socket, (line, conn) => {
    seen.push(line);
    conn.end(`${JSON.stringify(answers[line.method] ?? { ok: true })}\n`);
  });
  const run = (args) => runDriver([...args, '--socket', socket], { env: place.env });
  const head = `Quv Driver daemon is running\n  socket: ${socket}\n  pid: ${process.pid}\n  tool calls: open\n`;
  try {
    answers.authorization_status = { ok: true, result: { permission_mode: 'bounded',
      permission_mode_source: 'environment', user_policy_configured: true, user_policy_active: true,
      user_policy_valid: true, user_policy_sha256: 'ab', managed_policy_valid: 'yes', managed_policy_sha256: 7,
      authorization_host: 'embedded', capability_manifest: { sha256: 'cd' } } };
    const status = await run(['status']);
    assert.deepEqual([status.status, status.stdout], [0, `${head}  permission mode: bounded (environment)\n`
      + '  user policy: configured=true, active=true, valid=true\n  user policy sha256: ab\n'
      + '  managed policy: configured=false, active=false, valid=false\n'
      + '  authorization host: embedded (unavailable)\n'
      + '  capability manifest: configured=false, approved_at_startup=false, valid=false\n'
      + '  capability manifest sha256: cd\n']);
    assert.equal(seen.at(-1).observation_origin, 'direct');
    // A result that is no object: every line but the digests, with its fallback.
    answers.authorization_status = { ok: true, result: [1] };
    assert.equal((await run(['status'])).stdout, `${head}  permission mode: invalid (unknown source)\n`
      + '  user policy: configured=false, active=false, valid=false\n'
      + '  managed policy: configured=false, active=false, valid=false\n'
      + '  authorization host: unavailable (unavailable)\n'
      + '  capability manifest: configured=false, approved_at_startup=false, valid=false\n');
    // A refusal without a result: the first lines, and success.
    answers.authorization_status = { ok: false, error: 'not now', exit_code: 77 };
    const refused = await run(['status']);
    assert.deepEqual([refused.status, refused.stdout], [0, head]);

    // A daemon whose revoke-all holds says so on its tool calls line.
    answers.authorization_status = { ok: true, result: { authorization_suspended: true } };
    assert.equal((await run(['status'])).stdout.split('\n')[3], suspendedLine);

    for (const [args, answer, sent, status, stdout, stderr] of [
      [['--all'], { ok: true, result: {} }, { all: true }, 0, `Revoked 0 authorization scope(s).\n${lasts}`, ''],
      [['--session', 's1'], { ok: true, result: { revoked: 3 } }, { session: 's1' }, 0,
        'Revoked 3 authorization scope(s).\n', ''],
      [['--all'], { ok: true, result: { revoked: -1 } }, { all: true }, 0,
        `Revoked 0 authorization scope(s).\n${lasts}`, ''],
      [['--all'], { ok: false, error: 'not yours', exit_code: 2 }, { all: true }, 2, '', 'not yours\n'],
      [['--all'], { ok: false }, { all: true }, 1, '', 'authorization revocation failed\n'],
    ]) {
      answers.revoke_authorization = answer;
      const r = await run(['revoke', ...args]);
      assert.deepEqual([r.status, r.stdout, r.stderr], [status, stdout, stderr], JSON.stringify(answer));
      assert.deepEqual([seen.at(-1).args, seen.at(-1).observation_origin], [sent, 'direct']);
    }

    // A daemon that refuses to stop keeps its socket: stop waits two seconds for it, then fails.
    answers.shutdown = { ok: false, error: 'refused' };
    const started = Date.now();
    const stop = await run(['stop']);
    assert.deepEqual([stop.status, stop.stderr], [1, 'Quv Driver daemon did not release socket within 2s\n']);
    assert.ok(Date.now() - started >= 2000);
    answers.shutdown_if_pid = { ok: false };
    const expected = await run(['stop', '--expected-pid', '42']);
    assert.deepEqual([expected.status, expected.stderr], [1, 'stop: daemon shutdown request failed\n']);
    assert.deepEqual(seen.at(-1).args, { expected_pid: 42 });
  } finally {
    server.close();
    place.remove();
  }
});

test('serve judges its grants first and warns of unrestricted mode only once nothing is left to refuse', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  try {
    const refused = await runDriver(['serve', '--dangerously-bypass-approvals', '--grant', 'existing-profile',
      '--socket', place.socket], { env: place.env });
    assert.notEqual(refused.status, 0);
    assert.match(refused.stderr, /--grant is valid only in standard permission mode/);
    assert.doesNotMatch(refused.stderr, /DANGER/);
    assert.ok(!fs.existsSync(place.socket));
    // The grants are judged before the start-up policy, which would refuse these starts too.
    for (const [args, env, said] of [
      [['--permission-mode', 'bounded', '--grant', 'existing-profile'], {},
        /--grant is valid only in standard permission mode/],
      [['--grant', 'bogus'], { QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED: '1' }, /unknown launch grant 'bogus'/],
    ]) {
      const early = await runDriver(['serve', ...args, '--socket', place.socket], { env: { ...place.env, ...env } });
      assert.notEqual(early.status, 0);
      assert.match(early.stderr, said);
    }
    // Direct mode's bad grant is the program's own error, not one of the MCP server's.
    const direct = await runDriver(['mcp', '--direct', '--grant', 'bogus'], { env: place.env });
    assert.deepEqual([direct.status, direct.stderr], [1, "Error: unknown launch grant 'bogus'\n"]);
    // A switch it cannot read ends the server before it answers anything.
    const switched = await runDriver(['mcp', '--direct'], { env: { ...place.env, QUV_DRIVER_MCP_ENVELOPES: 'yes' },
      input: '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}\n' });
    assert.deepEqual([switched.status, switched.stdout, switched.stderr],
      [1, '', 'quv-driver-rs: QUV_DRIVER_MCP_ENVELOPES must be 0 or 1\n']);
  } finally {
    place.remove();
  }
});

test('commands say why no daemon answers: none, one starting, one that never answers', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  const socket = path.join(place.dir, "it's here.sock");
  try {
    const call = await runDriver(['call', 'health_report', '{}', '--socket', socket], { env: place.env });
    assert.equal(call.status, 1);
    assert.equal(call.stderr, `Quv Driver daemon is not running on ${socket}.\n`
      + `Start it with: quv-driver serve --socket '${socket.replace("'", "'\\''")}'\n`);
    const stop = await runDriver(['stop', '--socket', socket], { env: place.env });
    assert.deepEqual([stop.status, stop.stderr], [1, 'Quv Driver daemon is not running\n']);

    // A start-up lock held by another process: the daemon is starting.
    const lock = place.lockOf(socket);
    fs.mkdirSync(path.dirname(lock), { recursive: true, mode: 0o700 });
    const holder = spawn('flock', ['--no-fork', lock, 'sleep', '60'], { stdio: 'ignore' });
    try {
      await waitFor(() => {
        try { execFileSync('flock', ['-n', lock, 'true']); return false; } catch { return true; }
      }, 'flock to hold the lock');
      const status = await runDriver(['status', '--socket', socket], { env: place.env });
      assert.deepEqual([status.status, status.stderr],
        [1, `Quv Driver daemon is starting\n  socket: ${socket}\n  lock held: ${lock}\n`]);
      // stop waits for a starting daemon, and gives up on one that never comes up.
      const waited = await runDriver(['stop', '--socket', socket], { env: place.env });
      assert.deepEqual([waited.status, waited.stdout, waited.stderr], [1, '',
        `Quv Driver daemon on ${socket} is still starting after 10s; run \`quv-driver stop\` again\n`]);
    } finally {
      holder.kill('SIGKILL');
    }

    const silent = await fakeDaemon(socket, 'silent');
    try {
      const status = await runDriver(['status', '--socket', socket], { env: place.env });
      assert.deepEqual([status.status, status.stderr],
        [1, `Quv Driver daemon endpoint exists but is not answering\n  socket: ${socket}\n`]);
    } finally {
      await silent.stop();
    }
  } finally {
    place.remove();
  }
});

test('call refuses a daemon of other contract versions before it calls anything', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  const socket = path.join(place.dir, 'old.sock');
  const old = await fakeDaemon(socket, {}, { contract_version: '0.8.0' });
  try {
    const r = await runDriver(['call', 'get_config', '{}', '--socket', socket], { env: place.env });
    assert.deepEqual([r.status, r.stderr], [1, `Quv Driver daemon on ${socket} is incompatible: invalid daemon `
      + 'response: incompatible daemon: contract version 0.8.0 does not match SDK 0.9.0\n']);
    assert.deepEqual(old.requests().map((q) => q.method), ['metadata', 'session_end']);
    // The check's own session is ended by its label alone, however the check went.
    const [, end] = old.requests();
    assert.match(end.session_id, /^sdk-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual({ ...end, session_id: 'sdk' },
      { method: 'session_end', session_id: 'sdk', observation_origin: 'direct', client_kind: 'unknown' });
  } finally {
    await old.stop();
    place.remove();
  }
});

test('call writes or embeds the image of a result and reports a bad one', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  const socket = path.join(place.dir, 'fake.sock');
  const png = fs.readFileSync(path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/fixtures/cursor_overlay/arrow.png'));
  const result = (data) => ({
    content: [{ type: 'text', text: 'captured' }, { type: 'image', data }],
    structuredContent: { width: 1 },
  });
  try {
    let fake = await fakeDaemon(socket, result(png.toString('base64')));
    const out = path.join(place.dir, 'shot.png');
    const written = await runDriver(['call', 'zoom', '{"_session_id":"x","a":{"_b":1}}', '--socket', socket,
      '--screenshot-out-file', out], { env: place.env });
    assert.equal(written.status, 0, written.stderr);
    assert.deepEqual(fs.readFileSync(out), png);
    assert.deepEqual(JSON.parse(written.stdout), { width: 1 });
    const embedded = await runDriver(['call', 'zoom', '--socket', socket], { env: place.env });
    assert.deepEqual(JSON.parse(embedded.stdout),
      { width: 1, screenshot_png_b64: png.toString('base64'), screenshot_mime_type: 'image/png' });
    const text = await runDriver(['call', 'zoom', '--text', '--socket', socket], { env: place.env });
    assert.equal(text.stdout, 'captured\n');
    // The call sends no underscore member at its top level, ends its
    // disposable session, and the compatibility check ends its own.
    const calls = fake.requests().filter((r) => r.method === 'call');
    assert.deepEqual(calls[0].args, { a: { _b: 1 } });
    assert.match(calls[0].session_id, /^cli-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const ends = fake.requests().filter((r) => r.method === 'session_end').map((r) => r.session_id);
    assert.ok(ends.includes(calls[0].session_id));
    assert.ok(ends.some((id) => id.startsWith('sdk-')));
    await fake.stop();

    fake = await fakeDaemon(socket, result(png.toString('base64').slice(0, -3)));
    const truncated = await runDriver(['call', 'zoom', '--socket', socket, '--screenshot-out-file', out],
      { env: place.env });
    assert.equal(truncated.status, 0);
    assert.match(truncated.stderr, /^--screenshot-out-file: base64 decode failed: .+\n/);
    await fake.stop();
  } finally {
    place.remove();
  }
});

// A call in a named session leaves that session to the daemon; any other
// call runs in a disposable session of its own, which it ends afterwards.
test('call ends its disposable session and leaves a named one alone', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  const socket = path.join(place.dir, 'sessions.sock');
  const fake = await fakeDaemon(socket, { content: [{ type: 'text', text: 'ok' }] });
  try {
    const cases = [
      [null, true], ['{}', true], ['{"session":"default"}', true], ['{"session":""}', true],
      ['{"session":7}', true], ['[1]', true], ['{"session":"work"}', false], ['{"session":"Default"}', false],
    ];
    for (const [args, disposable] of cases) {
      const before = fake.requests().length;
      const ran = await runDriver(['call', 'get_config', ...(args ? [args] : []), '--socket', socket],
        { env: place.env });
      assert.equal(ran.status, 0, `${args}: ${ran.stderr}`);
      assert.equal(ran.stdout, 'ok\n');
      const sent = fake.requests().slice(before).filter((r) => !(r.session_id ?? '').startsWith('sdk-')
        && r.method !== 'metadata');
      const [call, ...rest] = sent;
      assert.equal(call.method, 'call', args);
      assert.deepEqual(call.args, args ? JSON.parse(args) : {});
      assert.match(call.session_id, /^cli-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.deepEqual(rest, disposable
        ? [{ method: 'session_end', session_id: call.session_id, client_kind: 'cli' }] : [], args);
    }
  } finally {
    await fake.stop();
    place.remove();
  }
});

// What the daemon answers decides the output and the status; a call that
// fails in transport still ends its session, and says so first when that
// fails too.
test('call turns the daemon\'s answer into output and status, and cleans up after a lost call', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  const socket = path.join(place.dir, 'answers.sock');
  let answers = {};
  const server = await scriptedDaemon(socket, (line, conn) => {
    const answer = answers[line.method];
    conn.end(answer === 'drop' ? '' : `${JSON.stringify(answer ?? { ok: true })}\n`);
  });
  try {
    const cases = [
      [{ ok: false, error: 'session is busy', exit_code: 5 }, 5, '', 'session is busy\n'],
      [{ ok: false }, 1, '', ''],
      [{ ok: true }, 0, '', ''],
      [{ ok: true, result: { isError: true, structuredContent: { b: 1, a: [] } } }, 1, '{\n  "a": [],\n  "b": 1\n}\n', ''],
      [{ ok: true, result: { isError: 'true', content: [{ type: 'text', text: 'fine' }] } }, 0, 'fine\n', ''],
    ];
    for (const [call, status, stdout, stderr] of cases) {
      answers = { call };
      const r = await runDriver(['call', 'get_config', '--socket', socket], { env: place.env });
      assert.deepEqual([r.status, r.stdout, r.stderr], [status, stdout, stderr], JSON.stringify(call));
    }
    answers = { call: 'drop', session_end: 'drop' };
    const before = server.methods.length;
    const lost = await runDriver(['call', 'get_config', '--socket', socket], { env: place.env });
    assert.equal(lost.status, 1);
    assert.match(lost.stderr, new RegExp(`^warning: disposable session cleanup failed: .+\\nQuv Driver daemon request on ${
      socket.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} failed: .+\\n$`));
    // After the compatibility check's own session end: the call, then its clean-up.
    assert.deepEqual(server.methods.slice(before).slice(-2), ['call', 'session_end']);
  } finally {
    server.close();
    place.remove();
  }
});

test('the command runs the daemon\'s clients alone and hands the rest to the full program beside it', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  const env = quiet(place.env);
  const program = path.join(place.dir, 'bin', 'quv-driver');
  fs.mkdirSync(path.dirname(program));
  fs.linkSync(driver, program);
  const run = (args) => spawnSync(program, args, { env, encoding: 'utf8', timeout: 30000 });
  try {
    // Without the full program: the clients and the version still answer.
    assert.deepEqual([run(['--version']).status, run(['--version']).stdout], [0, 'quv-driver 0.62.1\n']);
    const status = run(onSocket(['status']));
    assert.equal(status.status, 0, status.stderr);
    assert.match(status.stdout, /^Quv Driver daemon is running\n/);
    const called = run(onSocket(['call', 'health_report', '{"include":["binary_version"]}']));
    assert.equal(called.status, 0, called.stderr);
    assert.equal(JSON.parse(called.stdout).platform, 'linux');
    for (const args of [['serve', '--socket', place.socket], ['list-tools'], ['mcp'], ['__private-worker']]) {
      const refused = run(args);
      assert.deepEqual([refused.status, refused.stdout, refused.stderr], [1, '', `Error: start ${program}-full: `
        + 'No such file or directory; install quv-driver-full beside quv-driver\n'], args.join(' '));
    }
    // With it: its answers, in this process, which files and peers know as the command.
    fs.linkSync(`${driver}-full`, `${program}-full`);
    assert.equal(run(['list-tools']).stdout, (await runDriver(['list-tools'], { env })).stdout);
    const launched = spawn(program, ['serve', '--socket', place.socket], { env, stdio: 'ignore' });
    try {
      await waitFor(() => run(['status', '--socket', place.socket]).status === 0, 'the daemon started by the command',
        30000);
      assert.equal(fs.readlinkSync(`/proc/${launched.pid}/exe`), `${program}-full`);
      assert.equal(fs.readFileSync(`/proc/${launched.pid}/cmdline`, 'utf8').split('\0')[0], program);
      const report = JSON.parse(run(['call', 'health_report', '{"include":["binary_version"]}', '--socket',
        place.socket]).stdout);
      assert.equal(report.build.exe_sha256, sha256(fs.readFileSync(driver)));
    } finally {
      launched.kill('SIGKILL');
    }
  } finally {
    place.remove();
  }
});

test('autostart writes, reports, starts and removes a valid log-on entry', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  // The program under a name a Desktop Entry must quote and escape.
  const odd = path.join(place.dir, `dir with "quote" and 100%`);
  fs.mkdirSync(odd);
  const program = path.join(odd, 'quv-driver');
  fs.linkSync(driver, program);
  fs.linkSync(`${driver}-full`, `${program}-full`);
  const env = { ...place.env, XDG_CONFIG_HOME: path.join(place.dir, 'config') };
  const entry = path.join(env.XDG_CONFIG_HOME, 'autostart', 'quv-driver-serve.desktop');
  const run = (word) => new Promise((resolve) => {
    const child = spawn(program, ['autostart', word], { env });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('exit', (status) => resolve({ status, stdout, stderr }));
  });
  try {
    assert.equal((await run('status')).stdout, 'not-registered\n');
    const enabled = await run('enable');
    assert.equal(enabled.stdout, "Registered autostart entry 'quv-driver-serve'.\n"
      + '  quv-driver serve will start at every interactive logon.\n');
    execFileSync('desktop-file-validate', [entry]);
    assert.match(fs.readFileSync(entry, 'utf8'), /\nExec="[^\n]*\\\\"quote\\\\" and 100%%\/quv-driver" serve\n/);
    assert.equal((await run('status')).stdout, 'registered (not running)\n');
    assert.equal((await run('kick')).stdout, "Started autostart entry 'quv-driver-serve' for the current session.\n");
    const socket = path.join(place.env.XDG_RUNTIME_DIR, 'quv-driver', 'quv-driver.sock');
    await waitFor(async () => (await run('status')).stdout === 'registered (running)\n', 'the kicked daemon', 20000);
    const pid = Number(fs.readFileSync(path.join(path.dirname(socket), 'quv-driver.pid'), 'utf8'));
    assert.equal((await runDriver(['stop', '--socket', socket], { env })).status, 0);
    await waitFor(() => !fs.existsSync(`/proc/${pid}`), 'the kicked daemon to end');
    for (let i = 0; i < 2; i += 1) {
      assert.equal((await run('disable')).stdout,
        "Removed autostart entry 'quv-driver-serve' (no-op if it was already absent).\n");
    }
    assert.ok(!fs.existsSync(entry));
    const unknown = await run('Enable');
    assert.deepEqual([unknown.status, unknown.stderr], [64, 'Unknown autostart subcommand: Enable\n'
      + 'Usage: quv-driver autostart {enable|disable|status|kick}\n']);
  } finally {
    place.remove();
  }
});

const options = (idle) => ({ public_session: 'host-work', mode: 'standard', ttl_seconds: 60, idle_ttl_seconds: idle,
  capability_manifest_path: null, bounded_manifest_path: null });

test('only the embedding host binds trusted sessions, and resumes each credential once', async () => {
  const plain = connection(fixture.place.socket);
  await plain.ready;
  const refused = await plain.send({ method: 'trusted_session_begin', args: options(10) });
  assert.deepEqual([refused.ok, refused.exit_code], [false, 77]);
  assert.equal(refused.error, 'trusted service sessions require the original authenticated embedded host connection');
  assert.deepEqual((await plain.send({ method: 'trusted_session_end' })).result, { closed: true });
  const status = await plain.send({ method: 'authorization_status' });
  assert.equal(status.result.session_mode_binding, undefined);
  await plain.close();

  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  const env = { ...place.env, QUV_DRIVER_EMBEDDED_HOST_PID: String(process.pid) };
  const daemon = await startServe(place, ['--embedded', '--socket', place.socket], env);
  try {
    const host = connection(place.socket);
    await host.ready;
    const hostStatus = await host.send({ method: 'authorization_status' });
    assert.equal(hostStatus.result.session_mode_binding, 'authenticated_embedded_host_connection');
    const begun = await host.send({ method: 'trusted_session_begin', args: options(10) });
    assert.equal(begun.ok, true, begun.error);
    assert.deepEqual([begun.result.bound, begun.result.connection_bound], [true, true]);
    const first = begun.result.resume_credential;
    assert.match(first, /^resume-[0-9a-f-]{36}$/);
    const again = await host.send({ method: 'trusted_session_begin', args: options(10) });
    assert.deepEqual([again.ok, again.exit_code], [false, 65]);
    // A bound connection stays a request connection.
    const stream = await host.send({ method: 'mcp_envelope_stream' });
    assert.deepEqual(stream, { ok: false, error: 'Unknown method: mcp_envelope_stream', exit_code: 65 });
    const called = await host.send({ method: 'trusted_session_call', name: 'get_screen_size', args: {} });
    assert.equal(called.ok, true, called.error);
    assert.equal(called.result.isError, undefined, JSON.stringify(called.result));
    await host.close();

    const resumed = connection(place.socket);
    await resumed.ready;
    const back = await resumed.send({ method: 'trusted_session_resume', args: { resume_credential: first } });
    assert.equal(back.ok, true, back.error);
    assert.notEqual(back.result.resume_credential, first);
    assert.equal((await resumed.send({ method: 'trusted_session_call', name: 'get_screen_size', args: {} })).ok, true);
    assert.deepEqual((await resumed.send({ method: 'trusted_session_end' })).result, { closed: true });
    const unbound = await resumed.send({ method: 'trusted_session_call', name: 'get_screen_size', args: {} });
    assert.deepEqual([unbound.error, unbound.exit_code], ['this accepted connection has no trusted session binding', 77]);
    await resumed.close();

    const reused = connection(place.socket);
    await reused.ready;
    const twice = await reused.send({ method: 'trusted_session_resume', args: { resume_credential: first } });
    assert.deepEqual([twice.error, twice.exit_code],
      ['trusted session resume credential is unavailable or already used', 77]);
    const short = await reused.send({ method: 'trusted_session_begin', args: options(1) });
    assert.equal(short.ok, true, short.error);
    await reused.close();
    await new Promise((r) => setTimeout(r, 2000));
    const late = connection(place.socket);
    await late.ready;
    const expired = await late.send({ method: 'trusted_session_resume',
      args: { resume_credential: short.result.resume_credential } });
    assert.deepEqual([expired.error, expired.exit_code], ['trusted session resume credential expired', 77]);
    await late.close();
  } finally {
    daemon.stop();
    place.remove();
  }
});

test('a trusted session acts for its own label on object arguments, until its own end_session', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  const env = { ...place.env, QUV_DRIVER_EMBEDDED_HOST_PID: String(process.pid) };
  const daemon = await startServe(place, ['--embedded', '--socket', place.socket], env);
  const refusal = (answer) => [answer.ok, answer.result?.isError, answer.result?.structuredContent?.refusal];
  try {
    const host = connection(place.socket);
    await host.ready;
    const begun = await host.send({ method: 'trusted_session_begin', args: options(10) });
    assert.equal(begun.ok, true, begun.error);
    const call = (name, args) => host.send({ method: 'trusted_session_call', name, args });
    const cases = [
      [{ session: 5 }, 'public session substitution does not match the bound authorization context'],
      [{ session: 'other-work' }, 'public session substitution does not match the bound authorization context'],
      [[], 'session-bound actions require an object argument'],
    ];
    for (const [args, message] of cases) {
      assert.deepEqual(refusal(await call('get_screen_size', args)),
        [true, true, { code: 'permission_denied', message }], JSON.stringify(args));
    }
    const own = await call('get_screen_size', { session: 'host-work' });
    assert.equal(own.result.isError, undefined, JSON.stringify(own.result));
    const ended = await call('end_session', {});
    assert.equal(ended.result.isError, undefined, JSON.stringify(ended.result));
    assert.deepEqual(refusal(await call('get_screen_size', {})), [true, true,
      { code: 'authorization_revoked', message: 'this session authorization context has been revoked' }]);
    await host.close();
  } finally {
    daemon.stop();
    place.remove();
  }
});

test('revoke --all holds until the daemon restarts, refusing every later call, and says so everywhere', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  const env = { ...place.env, QUV_DRIVER_EMBEDDED_HOST_PID: String(process.pid) };
  let daemon = await startServe(place, ['--embedded', '--socket', place.socket], env);
  const suspended = 'authorization for this Quv runtime has been suspended by revoke-all';
  const onIt = (args) => [...args, '--socket', place.socket];
  try {
    const host = connection(place.socket);
    await host.ready;
    const begun = await host.send({ method: 'trusted_session_begin', args: options(10) });
    assert.equal(begun.ok, true, begun.error);
    const before = await runDriver(onIt(['call', 'health_report', '{}']), { env });
    assert.equal(before.status, 0, before.stderr);
    const held = await request(place.socket, { method: 'call', name: 'move_cursor', args: { x: 1, y: 2, session: 'work' } });
    assert.equal(held.ok, true, held.error);

    // An empty session is no session: the request is all=true alone.
    const revoked = await request(place.socket, { method: 'revoke_authorization', args: { all: true, session: '' } });
    assert.equal(revoked.ok, true, revoked.error);
    assert.equal(revoked.result.scope, 'all');
    assert.ok(revoked.result.revoked >= 1, JSON.stringify(revoked));
    const again = await runDriver(onIt(['revoke', '--all']), { env });
    assert.equal(again.status, 0, again.stderr);
    assert.match(again.stdout, /^Revoked \d+ authorization scope\(s\)\.\n/);
    assert.ok(again.stdout.endsWith(`scope(s).\n${lasts}`), again.stdout);
    const line = (stdout) => stdout.split('\n').find((l) => l.startsWith('  tool calls: '));
    const status = await runDriver(onIt(['status']), { env });
    assert.equal(line(status.stdout), suspendedLine);
    for (const help of [['--help'], ['revoke', '--help']]) {
      const shown = (await runDriver(help, { env })).stdout.replace(/\s+/g, ' ');
      assert.ok(shown.includes('After --all the daemon refuses every tool call, '), shown);
      assert.ok(shown.includes('until it restarts: run `quv-driver stop`, then '), shown);
    }

    const cases = [
      ['a call of the command line', onIt(['call', 'health_report', '{}'])],
      ['a call naming a new session', onIt(['call', 'move_cursor', '{"x":3,"y":4,"session":"fresh"}'])],
    ];
    for (const [name, args] of cases) {
      const after = await runDriver(args, { env });
      assert.equal(after.status, 1, `${name}: ${after.stdout}${after.stderr}`);
      assert.ok(`${after.stdout}${after.stderr}`.includes(suspended), `${name}: ${after.stdout}${after.stderr}`);
    }
    const trusted = await host.send({ method: 'trusted_session_call', name: 'get_screen_size', args: {} });
    assert.equal(trusted.ok, true, trusted.error);
    assert.equal(trusted.result.isError, true, JSON.stringify(trusted.result));
    assert.ok(JSON.stringify(trusted.result).includes(suspended), JSON.stringify(trusted.result));
    await host.close();

    // The way out the answers name: stop, then serve again.
    const stopped = await runDriver(onIt(['stop']), { env });
    assert.equal(stopped.status, 0, stopped.stderr);
    await daemon.exited;
    daemon = await startServe(place, ['--socket', place.socket], place.env);
    assert.equal(line((await runDriver(onIt(['status']), { env: place.env })).stdout), '  tool calls: open');
    const after = await runDriver(onIt(['call', 'health_report', '{}']), { env: place.env });
    assert.equal(after.status, 0, after.stderr);
  } finally {
    daemon.stop();
    place.remove();
  }
});

test('history enable restarts the installed daemon with the preview, keeping its launch options', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  // The installed package's current pointer names this build; a private
  // session bus holds an unlocked keyring for the history key.
  const driverHome = path.join(place.dir, 'driver-home');
  const installed = path.join(driverHome, 'packages', 'current', 'quv-driver');
  fs.mkdirSync(path.dirname(installed), { recursive: true });
  fs.symlinkSync(driver, installed);
  const { address, busPid } = unlockedKeyring(place.env);
  const env = { ...quiet(place.env), QUV_DRIVER_RS_HOME: driverHome, DBUS_SESSION_BUS_ADDRESS: address };
  const run = (args) => runDriver([...args, '--socket', place.socket], { env });
  try {
    const first = await startServe(place, ['--socket', place.socket, '--grant', 'existing-profile'], env);
    const enabled = await run(['history', 'enable']);
    assert.equal(enabled.status, 0, enabled.stderr);
    assert.match(enabled.stderr, /^notice: Computer History is deprecated/);
    assert.match(enabled.stdout, /^Computer History preview enabled\.\n[^]*\nEncryption: CBOR Sequence \+ COSE_Encrypt0 \(ChaCha20-Poly1305\), with the key protected by the Secret Service\.\nRetention: \d+ days\. Quota: \d+ MiB\.\n/);
    assert.equal(await first.exited, 0);
    const metadata = await request(place.socket, { method: 'metadata' });
    const argv = fs.readFileSync(`/proc/${metadata.result.pid}/cmdline`, 'utf8').split('\0').slice(1, -1);
    assert.deepEqual(argv, ['serve', '--socket', place.socket, '--experimental-history', '--grant', 'existing-profile']);
    const status = await run(['history', 'status']);
    assert.equal(JSON.parse(status.stdout).admitted, true);
    // Admitted already: enable neither stops nor restarts it.
    assert.equal((await run(['history', 'enable', '--json'])).status, 0);
    assert.equal((await request(place.socket, { method: 'metadata' })).result.pid, metadata.result.pid);
    const show = await run(['history', 'show', '-3']);
    assert.equal(show.status, 64);
    assert.equal((await run(['stop'])).status, 0);
  } finally {
    process.kill(busPid, 'SIGTERM');
    place.remove();
  }
});

// A running daemon whose mode cannot be read is left as it runs: enable
// stops before it admits the preview or stops anything.
test('history enable leaves a daemon whose launch options it cannot read alone', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  const driverHome = path.join(place.dir, 'driver-home');
  const installed = path.join(driverHome, 'packages', 'current', 'quv-driver');
  fs.mkdirSync(path.dirname(installed), { recursive: true });
  fs.symlinkSync(driver, installed);
  const env = { ...quiet(place.env), QUV_DRIVER_RS_HOME: driverHome };
  const socket = path.join(place.dir, 'history.sock');
  // Every method but metadata and call answers ok without a result.
  const fake = await fakeDaemon(socket, {});
  try {
    const enabled = await runDriver(['history', 'enable', '--socket', socket], { env });
    assert.equal(enabled.status, 1);
    assert.match(enabled.stderr, /^notice: Computer History is deprecated[^\n]*\nhistory enable: cannot preserve the running daemon mode: daemon omitted relaunch-state metadata\. Stop the daemon and retry\.\n$/);
    assert.deepEqual(fake.requests().map((r) => [r.method, r.args?.operation]),
      [['history_control', 'status'], ['history_relaunch_state', undefined]]);
  } finally {
    await fake.stop();
  }
  try {
    // Not admitted: the start hint names no history switch.
    const after = await runDriver(['history', 'status', '--socket', socket], { env });
    assert.equal(after.status, 1);
    assert.match(after.stderr, /^Quv Driver daemon is not running\. Start it with: \S+ serve\n$/);
  } finally {
    place.remove();
  }
});

test('history sends the list limit and show sequence it reads, and deletes only with --yes', async () => {
  const socket = path.join(fixture.place.dir, 'history.sock');
  const fake = await fakeDaemon(socket, {});
  const env = quiet(fixture.place.env);
  const run = (args) => runDriver(['history', ...args, '--socket', socket], { env });
  const sent = () => fake.requests().filter((r) => r.method === 'history_control').map((r) => r.args);
  try {
    const refused = await run(['delete']);
    assert.equal(refused.status, 64);
    assert.equal(refused.stderr,
      'history delete destroys the encrypted files and their native credential-store key. Re-run with --yes.\n');
    assert.deepEqual(sent(), []);
    const unread = await run(['show', '-3']);
    assert.equal(unread.status, 64);
    assert.match(unread.stderr, /^Usage: \S+ history show <sequence>\n$/);
    for (const args of [['list', 'abc'], ['list', '+25'], ['show', '7'], ['--yes', 'delete']]) {
      const ran = await run(args);
      assert.equal(ran.status, 0, `${args.join(' ')}: ${ran.stderr}`);
      assert.equal(ran.stdout, '{}\n');
    }
    assert.deepEqual(sent(), [{ operation: 'list' }, { operation: 'list', limit: 25 }, { operation: 'show', sequence: 7 },
      { operation: 'delete' }]);
    // A refusal without a message of its own keeps the daemon's exit code.
    const refusedFlush = await run(['flush']);
    assert.deepEqual([refusedFlush.status, refusedFlush.stderr], [3, 'history flush: operation failed\n']);
  } finally {
    await fake.stop();
  }
});

test('recording render zooms around click bursts, pads odd sizes and takes many bursts', async () => {
  const place = workplace(fixture.place.env.DISPLAY);
  place.env = quiet(place.env);
  // A 641x481 clip of 4 s; its turn folders hold the clicks at the given times.
  const clip = path.join(place.dir, 'clip.mp4');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=641x481:rate=30', '-t', '4',
    '-c:v', 'mpeg4', clip]);
  const recordingOf = (name, times) => {
    const dir = path.join(place.dir, name);
    fs.mkdirSync(dir);
    fs.copyFileSync(clip, path.join(dir, 'recording.mp4'));
    fs.writeFileSync(path.join(dir, 'session.json'), '{}');
    times.forEach((t, i) => {
      const turn = path.join(dir, `turn-${String(i + 1).padStart(4, '0')}`);
      fs.mkdirSync(turn);
      fs.writeFileSync(path.join(turn, 'action.json'),
        JSON.stringify({ tool: 'click', arguments: { x: 100 + i, y: 80 }, t_ms_from_session_start: t }));
    });
    return dir;
  };
  const render = (dir, ...extra) => runDriver(['recording', 'render', dir, path.join(dir, 'out', 'o.mp4'), ...extra],
    { env: place.env, timeoutMs: 120000 });
  const size = (dir) => execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'stream=width,height', '-of', 'csv=p=0:s=x', path.join(dir, 'out', 'o.mp4')], { encoding: 'utf8' }).trim();
  try {
    const joined = recordingOf('joined', [500, 4099, 7698]);
    const one = await render(joined);
    assert.equal(one.status, 0, one.stderr);
    assert.match(one.stdout, /✅ Wrote .*\n {3}input_duration_ms: 4000\n {3}zoom_region_count: 1\n$/);
    assert.equal(size(joined), '642x482');
    const expression = fs.readFileSync(path.join(joined, 'render.expression.txt'), 'utf8');
    assert.match(expression, /^z:\nif\(between\(time,-0\.1,9\.198\),\(1\+\(1-pow\(1-\(if\(lt\(time,[^\n]+,1\)\n\n/);
    assert.match(expression, /\n\nx:\nif\(between\(time,-0\.1,9\.198\),max\(0,min\(641-641\/[^\n]+,0\)\n\ny:\nif\([^\n]+,0\)\n$/);

    const apart = recordingOf('apart', [500, 4100, 7700]);
    // A value that is no finite number leaves the scale before it.
    assert.match((await render(apart, '--scale', '3', '--scale', 'inf')).stdout, /zoom_region_count: 3\n$/);
    assert.match(fs.readFileSync(path.join(apart, 'render.expression.txt'), 'utf8'), /\*\(3-1\)/);
    const flat = recordingOf('flat', [500]);
    const baseline = await render(flat, '--no-zoom', '--scale', 'nan');
    assert.match(baseline.stdout, /^Rendering .* \(no-zoom baseline\)\n[^]*zoom_region_count: 0\n$/);
    assert.equal(size(flat), '642x482');
    assert.ok(!fs.existsSync(path.join(flat, 'render.expression.txt')));

    const many = recordingOf('many', Array.from({ length: 150 }, (_, i) => 4000 * (i + 1)));
    const long = await render(many);
    assert.equal(long.status, 0, long.stderr);
    assert.match(long.stdout, /zoom_region_count: 150\n$/);
    assert.equal(size(many), '642x482');

    const usage = await runDriver(['recording', 'render', joined], { env: place.env });
    assert.deepEqual([usage.status, usage.stderr], [64, 'Usage: quv-driver recording render <input-dir> <out.mp4> '
      + '[--no-zoom] [--scale N]\n(second positional argument is the output path)\n']);
    // The daemon is looked for before the word is read.
    const rewind = (socket) => runDriver(['recording', 'rewind', '--socket', socket], { env: place.env });
    const alone = await rewind(path.join(place.dir, 'none.sock'));
    assert.equal(alone.status, 1);
    assert.ok(alone.stderr.startsWith('Quv Driver daemon is not running.\n'), alone.stderr);
    const unknown = await rewind(fixture.place.socket);
    assert.deepEqual([unknown.status, unknown.stderr], [64, "Unknown recording subcommand 'rewind'. Valid: start <dir>, "
      + 'stop, status, render <input-dir> <out.mp4> [--no-zoom] [--scale N]\n']);
    // Without a home, "~" names no shared folder in its place.
    const { HOME, ...homeless } = fixture.place.env;
    const start = await runDriver(['recording', 'start', '~/rec', '--socket', fixture.place.socket], { env: homeless });
    assert.deepEqual([start.status, start.stderr.split('\n').at(-2)],
      [1, 'HOME is not set; give an absolute output directory']);
  } finally {
    place.remove();
  }
});

test('config reads and writes the daemon settings; channel keeps its word', async () => {
  const env = quiet(fixture.place.env);
  const config = (...args) => runDriver(onSocket(['config', ...args]), { env });
  const shown = await config();
  assert.equal(shown.status, 0, shown.stderr);
  assert.ok(shown.stdout.startsWith('{\n  "'));
  assert.equal((await config('get', 'cursor.badges')).stdout, 'minimal\n');
  assert.match((await config('get', 'cursor')).stdout, /^\{"badges":"minimal",[^\n]*\}\n$/);
  assert.equal((await config('set', 'max_image_dimension', '1024')).status, 0);
  assert.equal((await config('get', 'max_image_dimension')).stdout, '1024\n');
  assert.match((await config('set', 'cursor.badges', 'off')).stdout, /^Config updated\.\n\{/);
  assert.equal((await config('get', 'cursor.badges')).stdout, 'off\n');
  assert.match((await config('reset')).stdout, /^Config reset to defaults\.\n/);
  assert.equal((await config('get', 'cursor.badges')).stdout, 'minimal\n');
  for (const [args, stderr] of [
    [['get', 'cursor.nope'], /^Unknown config key: cursor\.nope\nAvailable keys: /],
    [['set', 'capture_scope', 'window'], /^config key 'capture_scope' is retired/],
    [['set', 'cursor.badges'], /^Usage: quv-driver config set cursor\.badges <value>\n$/],
    [['bogus'], /^Unknown config subcommand 'bogus'\./],
  ]) {
    const refused = await config(...args);
    assert.equal(refused.status, 64, args.join(' '));
    assert.match(refused.stderr, stderr);
  }

  const channel = (...args) => runDriver(['channel', ...args], { env });
  assert.equal((await channel('set', 'nightly')).status, 0);
  const status = await channel('status', '--json');
  assert.equal(JSON.parse(status.stdout).selected_channel, 'nightly', status.stdout);
  assert.equal((await channel('set', 'stable')).status, 0);
  // A refused word keeps its control characters escaped, on one line.
  const refused = await channel('set', 'night\tly\x1b[2J');
  assert.equal(refused.status, 64);
  assert.equal(refused.stderr, 'invalid release channel "night\\tly\\u{1b}[2J"; expected `stable` or `nightly`\n');
});

test('config set where the settings folder cannot be written: the daemon runs with the value, the command says it '
  + 'was not saved and fails', async () => {
  // A file where the folder goes stops root too.
  const unsaved = workplace(fixture.x.display, 'quv_unsaved_');
  fs.writeFileSync(path.join(unsaved.env.HOME, '.quv-driver'), 'in the way');
  const served = await startServe(unsaved);
  try {
    const onIt = (...args) => runDriver(['config', ...args, '--socket', unsaved.socket], { env: quiet(unsaved.env) });
    const set = await onIt('set', 'max_image_dimension', '800');
    assert.equal(set.status, 1, set.stderr);
    assert.match(set.stdout, /^Config updated\.\n\{\n/);
    assert.match(set.stderr, new RegExp('^max_image_dimension applies until the driver stops but was not saved: '
      + 'create \\S+/\\.quv-driver: Not a directory; mend that and set it again\n$'));
    assert.equal((await onIt('get', 'max_image_dimension')).stdout, '800\n');
  } finally {
    served.stop();
    await served.exited;
    unsaved.remove();
  }
});
