// Tool calls through `quv-driver mcp`, in process and through a daemon,
// against the analytics capture sink: one start-up report, one content-free
// record per call, the MCP client reported once, and a named session
// declared once and summed up once when it ends.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';

import { captured, driver, peers, runDriver, startPeer, startServe, startXvfb, waitFor, workplace } from './driver_run.mjs';

const stops = [];
after(() => {
  for (const stop of stops.reverse()) stop();
});

function session(env, form, calls) {
  return new Promise((resolve, reject) => {
    const child = execFile(process.execPath, [path.join(peers, 'driver_sdk_session.mjs'), driver, ...form], { env,
      timeout: 60000 }, (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`))
      : resolve(JSON.parse(stdout))));
    child.stdin.end(calls.map((c) => JSON.stringify(c)).join('\n'));
  });
}

const calls = [
  { name: 'get_screen_size', arguments: { session: 'SENTINEL-session-4b1d' } },
  { name: 'get_cursor_position', arguments: { session: 'SENTINEL-session-4b1d', note: 'SENTINEL-9f3a' } },
];

function telemetryEnv(place, sink) {
  const env = { ...place.env, QUV_DRIVER_TELEMETRY_ENDPOINT: sink.base, QUV_DRIVER_RS_UPDATE_CHECK: '0' };
  for (const k of Object.keys(env)) if (/^(CI|GITHUB_ACTIONS|DO_NOT_TRACK|QUV_TELEMETRY.*)$/.test(k)) delete env[k];
  return env;
}

// A sink, a display and a place of their own.
async function sinkPlace() {
  const sink = await startPeer('capture_sink.mjs', stops);
  const x = await startXvfb();
  stops.push(x.stop);
  const place = workplace(x.display, 'quv_telemetry_');
  stops.push(place.remove);
  return { sink, place, env: telemetryEnv(place, sink) };
}

// The same, and the `mcp` form that reaches the driver: in process, or
// through a daemon started for it, under `policy` (a YAML policy's text)
// when given; the proxy itself holds none.
async function mcpPlace(daemonMode, policy) {
  const { sink, place, env } = await sinkPlace();
  if (!daemonMode) return { sink, env, form: ['mcp'] };
  const daemonEnv = { ...env };
  if (policy) {
    daemonEnv.QUV_DRIVER_POLICY_FILE = path.join(place.dir, 'policy.yaml');
    fs.writeFileSync(daemonEnv.QUV_DRIVER_POLICY_FILE, policy);
  }
  const daemon = await startServe(place, ['--socket', place.socket, '--pid-file', place.pidFile], daemonEnv);
  stops.push(daemon.stop);
  return { sink, env, form: ['mcp', '--socket', place.socket] };
}

async function startups(sink) {
  return (await captured(sink)).bodies.filter((b) => b.event === 'quv_driver_mcp_startup_completed')
    .map(({ properties: { path: p, daemon, success } }) => ({ path: p, daemon, success }));
}

// The in-process runtime's path word is no proxy's, so it is sent as unknown.
for (const [name, daemonMode, startup] of [
  ['in process', false, { path: 'unknown', daemon: 'not_applicable', success: true }],
  ['through the daemon', true, { path: 'daemon_proxy', daemon: 'already_running', success: true }]]) {
  test(`tool calls ${name} leave one content-free record each`, async () => {
    const { sink, env, form } = await mcpPlace(daemonMode);
    const seen = await session(env, form, calls);
    assert.equal(seen.calls.length, 2);

    const completed = async () => (await captured(sink)).bodies.filter((b) => b.event === 'quv_driver_mcp_tool_completed');
    await waitFor(async () => (await completed()).length === 2, 'two tool events', 20000);
    await waitFor(async () => (await captured(sink)).events.includes('quv_driver_agent_session_started'),
      'the session event', 20000);
    const tools = (await completed()).map((b) => b.properties);
    assert.deepEqual(tools.map((p) => p.tool_name).sort(), ['get_cursor_position', 'get_screen_size']);
    for (const p of tools) {
      assert.equal(p.transport, 'mcp_stdio');
      assert.equal(p.operation, 'not_applicable');
      assert.equal(p.computer_action, false);
      assert.equal(p.output_type, 'text');
    }
    // Through the daemon the proxy sends these itself, unordered with the daemon's.
    await waitFor(async () => (await captured(sink)).events.includes('quv_driver_mcp_session_started'),
      'the MCP session event', 20000);
    await waitFor(async () => (await startups(sink)).length > 0, 'the startup event', 20000);
    const { events, text, bodies } = await captured(sink);
    assert.equal(events.filter((e) => e === 'quv_driver_mcp_session_started').length, 1, events.join());
    const declared = bodies.filter((b) => b.event === 'quv_driver_agent_session_started');
    assert.equal(declared.length, 1);
    assert.equal(declared[0].properties.declaration, 'implicit_first_action');
    assert.equal(declared[0].properties.client_kind, 'mcp');
    assert.ok(!text.includes('SENTINEL'), 'no argument of a call leaves the machine');
    assert.deepEqual(await startups(sink), [startup]);
  });
}

// A session that end_session ends is summed up once, where it ran: in the
// process itself, or in the daemon that owns the proxy's observations.
for (const [name, daemonMode] of [['in process', false], ['through the daemon', true]]) {
  test(`a session ended ${name} reports its end once`, async () => {
    const { sink, env, form } = await mcpPlace(daemonMode);
    const label = 'SENTINEL-ends-7c2e';
    const seen = await session(env, form, [
      { name: 'start_session', arguments: { session: label } },
      { name: 'get_screen_size', arguments: { session: label } },
      { name: 'end_session', arguments: { session: label } },
    ]);
    assert.deepEqual(seen.calls.map((c) => c.isError ?? false), [false, false, false]);
    const ended = async () => (await captured(sink)).bodies.filter((b) => b.event === 'quv_driver_agent_session_ended');
    await waitFor(async () => (await ended()).length > 0, 'the session end event', 20000);
    const [end, ...more] = await ended();
    assert.deepEqual(more, []);
    const p = end.properties;
    assert.equal(p.end_reason, 'explicit');
    assert.equal(p.tool_count_bucket, '1_4');
    assert.equal(p.had_successful_tool, true);
    assert.equal(p.used_desktop_modality, true);
    assert.equal(p.client_kind, 'mcp');
    assert.equal(p.capture_scope, 'auto');
    const { bodies, text } = await captured(sink);
    assert.equal(bodies.filter((b) => b.event === 'quv_driver_agent_session_started').length, 1);
    assert.ok(!text.includes('SENTINEL'), 'no session label leaves the machine');
  });
}

// A call the daemon's policy refuses binds no session, so it declares none:
// the session starts with the first call that runs in it, declared as that
// call declares it.
test('a call the daemon refuses by its policy declares no session; the first call that runs does', async () => {
  const { sink, env, form } = await mcpPlace(true, 'allow: [get_screen_size]\n');
  const label = 'SENTINEL-refused-3e8a';
  const seen = await session(env, form, [
    { name: 'start_session', arguments: { session: label, capture_scope: 'desktop' } },
    { name: 'get_screen_size', arguments: { session: label } },
  ]);
  assert.deepEqual(seen.calls.map((c) => [c.isError ?? false, c.structuredContent?.code]),
    [[true, 'tool_invocation_failed'], [false, undefined]]);
  await waitFor(async () => (await captured(sink)).events.filter((e) => e === 'quv_driver_mcp_tool_completed')
    .length === 2, 'two tool events', 20000);
  await waitFor(async () => (await captured(sink)).events.includes('quv_driver_agent_session_started'),
    'the session event', 20000);
  const { bodies, text, events } = await captured(sink);
  const declared = bodies.filter((b) => b.event === 'quv_driver_agent_session_started').map((b) => b.properties);
  assert.deepEqual(declared.map((p) => [p.declaration, p.capture_scope, p.client_kind]),
    [['implicit_first_action', 'auto', 'mcp']], events.join());
  assert.ok(!text.includes('SENTINEL'), 'no session label leaves the machine');
});

// An input that breaks off ends the process's transport as its end would:
// the session the transport carried is summed up before the process goes.
test('a session of an in-process server whose input breaks off reports its end', async () => {
  const { sink, env } = await mcpPlace(false);
  const lines = [
    { jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'broken-input', version: '1' } } },
    { jsonrpc: '2.0', method: 'notifications/initialized' },
    { jsonrpc: '2.0', id: 2, method: 'tools/call',
      params: { name: 'get_screen_size', arguments: { session: 'SENTINEL-broken-5a1e' } } },
  ];
  const input = Buffer.concat([Buffer.from(`${lines.map((l) => JSON.stringify(l)).join('\n')}\n`),
    Buffer.from([0xff, 0xfe, 0x0a])]);
  const ran = await runDriver(['mcp'], { env, input });
  assert.equal(ran.status, 1, ran.stderr);
  assert.match(ran.stderr, /valid UTF-8/);
  const replies = ran.stdout.trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(replies.map((r) => r.id), [1, 2]);
  assert.equal(replies[1].result.isError ?? false, false, ran.stdout);
  const ended = async () => (await captured(sink)).bodies.filter((b) => b.event === 'quv_driver_agent_session_ended');
  await waitFor(async () => (await ended()).length > 0, 'the session end event', 20000);
  const [end, ...more] = await ended();
  assert.deepEqual(more, []);
  assert.equal(end.properties.end_reason, 'process_exit');
  assert.ok(!(await captured(sink)).text.includes('SENTINEL'), 'no session label leaves the machine');
});

// A call refused before it runs is answered at once and leaves no record.
test('tool calls refused by their precheck leave no record', async () => {
  const { sink, env } = await mcpPlace(false);
  const meta = { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} };
  const cases = [
    [{ name: 'get_screen_size', arguments: [] }, -32602, 'Tool arguments must be an object'],
    [{ name: 'no_such_tool', arguments: {}, _meta: meta }, -32602, 'Unknown tool: no_such_tool'],
    [{ name: 'get_screen_size', arguments: {} }, null, null],
  ];
  const lines = [{ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {} } },
    ...cases.map(([params], i) => ({ jsonrpc: '2.0', id: i + 2, method: 'tools/call', params }))];
  const ran = await runDriver(['mcp'], { env, input: `${lines.map((l) => JSON.stringify(l)).join('\n')}\n` });
  const replies = ran.stdout.trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(replies.map((r) => r.id), [1, 2, 3, 4], ran.stderr);
  cases.forEach(([params, code, message], i) => {
    const reply = replies[i + 1];
    assert.deepEqual(reply.error ? [reply.error.code, reply.error.message] : [null, null], [code, message], params.name);
    if (!code) assert.equal(reply.result.isError ?? false, false, JSON.stringify(reply));
  });
  const completed = async () => (await captured(sink)).bodies.filter((b) => b.event === 'quv_driver_mcp_tool_completed');
  await waitFor(async () => (await completed()).length > 0, 'the tool event', 20000);
  assert.deepEqual((await completed()).map((b) => [b.properties.tool_name, b.properties.success]), [['get_screen_size', true]]);
});

test('a proxy start that finds no daemon reports why before it fails', async () => {
  const sink = await startPeer('capture_sink.mjs', stops);
  const place = workplace(':0', 'quv_telemetry_');
  stops.push(place.remove);
  const env = telemetryEnv(place, sink);
  for (const [args, outcome, said] of [
    [['mcp', '--socket', place.socket], 'unsupported_relaunch', 'Start one in your interactive session'],
    [['mcp', '--socket', place.socket, '--embedded'], 'unreachable', 'Embedded hosts must spawn'],
  ]) {
    const before = (await startups(sink)).length;
    const ran = await runDriver(args, { env });
    assert.equal(ran.status, 1, ran.stderr);
    assert.match(ran.stderr, new RegExp(`^quv-driver-rs: no Quv Driver daemon listening on .*${said}`, 'm'));
    await waitFor(async () => (await startups(sink)).length > before, `the ${outcome} report`, 20000);
    assert.deepEqual((await startups(sink)).slice(before), [{ path: 'daemon_proxy', daemon: outcome, success: false }]);
  }
});

test('a daemon start is reported once it is past its refusals: a second serve on its socket reports nothing', async () => {
  const { sink, place, env } = await sinkPlace();
  const starts = async () => (await captured(sink)).events.filter((e) => e === 'quv_driver_serve').length;
  const first = await startServe(place, ['--socket', place.socket, '--pid-file', place.pidFile], env);
  stops.push(first.stop);
  await waitFor(async () => (await starts()) === 1, 'the first start', 20000);
  const refused = await runDriver(['serve', '--socket', place.socket], { env });
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /daemon is already running on /);
  // A start after the refused one, on a socket of its own: its report comes
  // after any the refused one would have sent.
  const second = await startServe(place, ['--socket', `${place.socket}2`], env);
  stops.push(second.stop);
  await waitFor(async () => (await starts()) >= 2, 'the second start', 20000);
  assert.equal(await starts(), 2);
});
