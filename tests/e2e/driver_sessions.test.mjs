// Sessions across real MCP clients: two SDK clients on two `mcp --socket`
// proxies of one daemon, and one client of plain `mcp`; and
// `quv-driver sessions` against that daemon.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  daemonFixture, driver, driverTools, peers, request, runDriver, startServe, waitFor, workplace,
} from './driver_run.mjs';

let fixture;

before(async () => { fixture = await daemonFixture(); });
after(() => fixture?.stop());

function clients(mode, args) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(peers, 'driver_sessions_clients.mjs'), mode, driver, ...args],
      { env: fixture.place.env, timeout: 120000, maxBuffer: 64 << 20 },
      (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(JSON.parse(stdout))));
  });
}

function assertLifecycle(seen, name) {
  const s = seen.steps;
  assert.deepEqual(seen.schemaErrors, [], name);
  assert.equal(s.start.text, "✅ Session 'work' is active.", name);
  assert.equal(s.start.structured.revived, false);
  assert.equal(s.start.structured.capture_scope, 'auto');
  assert.equal(s.ended.text, "✅ Session 'work' ended.", name);
  assert.deepEqual(s.ended.structured, { active: false, session: 'work' });
  // The refusal's own words, then the recovery hint's line.
  const [afterEnd, hint] = s.after_end.text.split('\nNext: ');
  assert.equal(afterEnd, "session 'work' has ended; call start_session with session 'work' to start it "
    + 'again, or use a new session label', name);
  assert.equal(hint, 'That session has ended. Start it again with start_session (same label), or use a new session '
    + 'label.', name);
  assert.equal(s.revived.structured.revived, true, name);
  assert.equal(s.again.structured.revived, false, name);
  assert.equal(s.get.text, 'Session is active.');
  assert.equal(s.get.structured.session, 'work');
  assert.equal(s.get.structured.state, 'active');
  assert.equal(s.get.structured.client_kind, 'mcp');
  assert.deepEqual(seen.pages, [{ rows: 50, next: 'o:50' }, { rows: 50, next: 'o:100' }, { rows: 20, next: null }],
    name);
  assert.deepEqual(seen.tools, driverTools);
  assert.equal(s.desktop_scoped.isError, true, name);
  assert.equal(s.desktop_scoped.text.split('\nNext: ')[0],
    "window-scope tool 'get_window_state' is disabled while session 'desk' is in desktop scope", name);
  assert.equal(s.desktop_scoped.structured.code, 'window_scope_disabled', name);
  assert.equal(s.window_scoped.text.split('\nNext: ')[0], "desktop-scope tool 'get_screen_size' is disabled for "
    + "window-scoped session 'win'; pass an explicit per-call target, or start a session with capture_scope=desktop",
  name);
  assert.equal(s.window_scoped.structured.code, 'desktop_scope_disabled', name);
}

test('two proxies of one daemon: refused across connections, adopted after the first closes', async () => {
  const seen = await clients('shared', ['mcp', '--socket', fixture.place.socket]);
  assertLifecycle(seen, 'daemon');
  const s = seen.steps;
  assert.equal(s.move.isError, false);
  assert.equal(s.refused.text.split('\nNext: ')[0], "session 'work' is live on another connection (mcp_stdio); make "
    + 'this call from that connection, or use a new session label here');
  assert.equal(s.refused.structured.refusal.owner_transport, 'mcp_stdio');
  assert.equal(s.hidden.text.split('\nNext: ')[0], 'session is not visible to this transport');
  assert.equal(s.adopted.isError, false, s.adopted.text);
  const [header, ...rows] = seen.table.trimEnd().split('\n');
  assert.equal(header, 'STATE\tTRANSPORT\tCLIENT\tSESSION\tOWNER\tIDLE');
  assert.deepEqual(rows.map((r) => r.split('\t').slice(0, 4)), [['active', 'mcp_stdio', 'mcp', 'work']]);
  assert.equal(seen.json.count, 1);
  assert.deepEqual(Object.keys(seen.json.sessions[0]), [...Object.keys(seen.json.sessions[0])].sort());
  assert.equal(seen.json.sessions[0].session, 'work');
});

test('plain mcp keeps the same sessions in process', async () => {
  assertLifecycle(await clients('single', ['mcp']), 'in process');
});

// One SDK client on `mcp --socket` of the fixture's daemon: the calls, each
// {name, arguments} or {exec: argv}, in order.
function sdkSession(calls) {
  return new Promise((resolve, reject) => {
    const child = execFile(process.execPath, [path.join(peers, 'driver_sdk_session.mjs'), driver, 'mcp', '--socket',
      fixture.place.socket], { env: fixture.place.env, timeout: 120000, maxBuffer: 64 << 20 },
    (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(JSON.parse(stdout).calls)));
    child.stdin.end(calls.map((c) => JSON.stringify(c)).join('\n'));
  });
}

test('session rows say whose agent cursor shows and whose recording runs', async () => {
  const out = path.join(fixture.place.dir, 'status-recording');
  const calls = await sdkSession([
    { name: 'start_session', arguments: { session: 'shown' } },
    { name: 'start_session', arguments: { session: 'quiet' } },
    { name: 'move_cursor', arguments: { x: 300, y: 300, session: 'shown' } },
    { name: 'start_recording', arguments: { output_dir: out, session: 'shown' } },
    { exec: [driver, 'sessions', '--json', '--socket', fixture.place.socket] },
    { name: 'stop_recording', arguments: { session: 'shown' } },
  ]);
  const listed = calls[4];
  assert.equal(listed.status, 0, listed.stderr);
  const rows = Object.fromEntries(JSON.parse(listed.stdout).sessions.map((r) => [r.session, r]));
  assert.deepEqual([rows.shown.cursor_visible, rows.shown.recording_active], [true, true]);
  assert.deepEqual([rows.quiet.cursor_visible, rows.quiet.recording_active], [false, false]);
});

test('start_session\'s cursor motion is the cursor\'s at once, and the cursor ends with its session', async () => {
  const state = { name: 'get_agent_cursor_state', arguments: { session: 'cur' } };
  const [, started, tuned, , , , , revived] = await sdkSession([
    { name: 'start_session', arguments: { session: 'cur', cursor_motion: { style: 'comet_swoop', timing: 'calm' } } },
    state,
    { name: 'set_agent_cursor_motion', arguments: { session: 'cur', glide_duration_ms: 500 } },
    { name: 'move_cursor', arguments: { x: 200, y: 200, session: 'cur' } },
    { name: 'set_agent_cursor_enabled', arguments: { session: 'cur', enabled: false } },
    { name: 'end_session', arguments: { session: 'cur' } },
    { name: 'start_session', arguments: { session: 'cur' } },
    state,
  ]);
  const motion = (r) => [r.structuredContent.motion.style, r.structuredContent.motion.timing];
  assert.deepEqual(motion(started), ['comet_swoop', 'calm']);
  assert.deepEqual(motion(tuned), ['comet_swoop', 'calm']);
  assert.equal(tuned.structuredContent.motion.glide_duration_ms, 500);
  // Started again, the session has a new cursor: nothing of the old one stays.
  assert.equal(revived.structuredContent.enabled, true);
  assert.equal(revived.structuredContent.position, null);
  assert.deepEqual(motion(revived), ['signature_arc', 'steady']);
});

test('sessions lists nothing once every client has gone', async () => {
  let r;
  await waitFor(async () => {
    r = await runDriver(['sessions', '--socket', fixture.place.socket], { env: fixture.place.env });
    return r.stdout === 'No live sessions.\n';
  }, 'the daemon to end the closed clients\' sessions');
  assert.equal(r.status, 0, r.stderr);
  const j = await runDriver(['sessions', '--json', '--socket', fixture.place.socket], { env: fixture.place.env });
  assert.deepEqual(JSON.parse(j.stdout), { count: 0, sessions: [] });
});

test('sessions exits 1 for a refusal whose exit code no status can hold', async () => {
  for (const [code, status] of [[0, 1], [300, 1], [77, 77]]) {
    const other = workplace(fixture.x.display, 'quv_fake_');
    const server = net.createServer((conn) => {
      conn.on('data', () => conn.end(`${JSON.stringify({ ok: false, error: 'no listing here', exit_code: code })}\n`));
      conn.on('error', () => {});
    });
    await new Promise((r) => server.listen(other.socket, r));
    try {
      const r = await runDriver(['sessions', '--socket', other.socket], { env: other.env });
      assert.equal(r.status, status, `exit_code ${code}`);
      assert.equal(r.stderr, 'no listing here\n');
      assert.equal(r.stdout, '');
    } finally {
      server.close();
      other.remove();
    }
  }
});

// Both daemons at once: the reclaimer passes every 30 seconds.
test('a daemon, plain or embedded, reclaims sessions left idle past their lifetime and stops a recording nobody '
  + 'uses, and logs both', async () => {
  await Promise.all([[], ['--embedded']].map(async (form) => {
    const place = workplace(fixture.x.display);
    const env = { ...place.env, QUV_DRIVER_RS_SESSION_IDLE_TTL_SECS: '1', QUV_DRIVER_RS_RECORDING_IDLE_TTL_SECS: '1',
      QUV_LOG: 'quv_driver_sdk::runtime=info' };
    const daemon = await startServe(place, [...form, '--socket', place.socket], env);
    const what = `serve ${form.join(' ')}`;
    try {
      for (const session of ['idle-a', 'idle-b']) {
        const moved = await request(place.socket, { method: 'call', name: 'move_cursor', args: { x: 1, y: 2, session } });
        assert.equal(moved.ok, true, moved.error);
      }
      const started = await request(place.socket,
        { method: 'call', name: 'start_recording', args: { output_dir: path.join(place.dir, 'recording') } });
      assert.equal(started.result?.structuredContent?.recording, true, JSON.stringify(started));
      // The two sessions may fall in two passes.
      const reclaimed = () => [...daemon.stderr.matchAll(
        /INFO quv_driver_sdk::runtime: idle-TTL reclaimed runtime-owned sessions count=(\d+)\n/g)]
        .reduce((sum, m) => sum + Number(m[1]), 0);
      const stopped = /WARN quv_driver_sdk::runtime: recording idle \d+s ≥ 1s TTL; auto-stopping\n/;
      await waitFor(() => reclaimed() >= 2 && stopped.test(daemon.stderr), `${what} to reclaim and stop`, 120000);
      const listed = await request(place.socket, { method: 'sessions_list' });
      assert.deepEqual(listed.result.sessions.map((s) => s.session).filter((s) => s?.startsWith('idle-')), [], what);
      const state = await request(place.socket, { method: 'call', name: 'get_recording_state', args: {} });
      assert.equal(state.result?.structuredContent?.recording, false, `${what}: ${JSON.stringify(state)}`);
    } finally {
      daemon.stop();
      place.remove();
    }
  }));
});
