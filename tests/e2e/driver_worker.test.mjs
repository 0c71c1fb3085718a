// `quv-driver __private-worker` under a Node parent, as an embedding host
// starts it: the initialization exchange, the operations, the refusals and
// the ends of the channel.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driver, peers, runDriver, startXvfb, workplace } from './driver_run.mjs';

const { EnvelopeLineClient } = await import(path.join(peers, 'envelope_line_client.mjs'));

let x;
let place;
let env;

before(async () => {
  x = await startXvfb();
  place = workplace(x.display, 'quv_worker_');
  env = { ...place.env, QUV_TELEMETRY: '0' };
});

after(() => {
  x?.stop();
  place?.remove();
});

const authorization = { allowed_modes: ['standard'], compatibility_mode: 'standard', unrestricted_acknowledged: false,
  max_session_ttl_seconds: 3600, max_idle_ttl_seconds: 600 };
const request = (requestId, operation, extra = {}) => ({ protocol_version: 1, request_id: requestId, generation: 'g-1',
  operation, ...extra });
const initialize = (auth = authorization, host = ' host ') => request(0, 'initialize',
  { arguments: { configured_driver: { claude_code_compatibility: false, authorization: auth }, host_bundle_id: host } });

function worker(generation = 'g-1') {
  return new EnvelopeLineClient(driver, ['__private-worker', '--generation', generation], env);
}
const answer = (w, id) => w.reply((r) => r.request_id === id);

test('a parent initializes the worker, calls through it and shuts it down', async () => {
  const w = worker();
  w.send(initialize());
  const ready = await answer(w, 0);
  assert.deepEqual([ready.ok, ready.completion, ready.generation], [true, 'completed', 'g-1']);
  assert.deepEqual(Object.keys(ready.result), ['host_bundle_id', 'metadata', 'pid', 'ready']);
  assert.equal(ready.result.host_bundle_id, ' host ');
  assert.equal(ready.result.pid, w.child.pid);
  assert.equal(ready.result.metadata.embedded, true);

  w.send(request(1, 'list'));
  // The driver's tools, and of the program's own check_for_update alone.
  const listed = (await answer(w, 1)).result.tools.map((t) => t.name);
  assert.ok(listed.includes('get_screen_size'));
  assert.deepEqual(listed.slice(-2), ['check_for_update', 'parse_visual_regions']);
  assert.ok(!listed.includes('install_extension'));
  w.send(request(2, 'call', { name: 'get_screen_size', arguments: {} }));
  assert.equal((await answer(w, 2)).result.structuredContent.width, 1280);
  w.send(request(3, 'bind_session', { arguments: { public_session: 'host-s1', mode: 'standard', ttl_seconds: 600,
    idle_ttl_seconds: 300 } }));
  const handle = (await answer(w, 3)).result.session_handle;
  assert.match(handle, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  w.send(`${JSON.stringify(request(4, 'call', { name: 'get_screen_size', arguments: {}, session_handle: handle,
    unknown: 1 }))}\r\n`);
  assert.equal((await answer(w, 4)).result.structuredContent.height, 800);
  // The runtime's own sessions, each a row as the daemon lists them without its owner.
  w.send(request(40, 'sessions_list'));
  const listing = (await answer(w, 40)).result;
  assert.deepEqual(Object.keys(listing), ['count', 'sessions']);
  assert.equal(listing.count, listing.sessions.length);
  const bound = listing.sessions.find((s) => s.session === 'host-s1');
  assert.deepEqual(Object.keys(bound), ['client_kind', 'cursor_visible', 'expires_in_seconds', 'idle_seconds',
    'implicit', 'recording_active', 'session', 'started_seconds_ago', 'state', 'transport']);
  assert.deepEqual([bound.implicit, bound.state, bound.cursor_visible, bound.recording_active],
    [false, 'active', false, false]);
  assert.ok(bound.expires_in_seconds > 0 && bound.expires_in_seconds <= 300, JSON.stringify(bound));
  w.send(request(5, 'close_session', { session_handle: 'never-bound' }));
  assert.deepEqual((await answer(w, 5)).result, { closed: true });
  // A closed handle is no longer live: a call through it runs nothing, and closing it again still answers.
  w.send(request(50, 'close_session', { session_handle: handle }));
  assert.deepEqual((await answer(w, 50)).result, { closed: true });
  w.send(request(51, 'call', { name: 'get_screen_size', arguments: {}, session_handle: handle }));
  const closed = await answer(w, 51);
  assert.deepEqual([closed.ok, closed.error_code, closed.completion], [false, 'session_not_bound', 'not_started']);
  w.send(request(52, 'close_session', { session_handle: handle }));
  assert.deepEqual((await answer(w, 52)).result, { closed: true });

  const refusals = [
    [{ ...request(6, 'metadata'), generation: 'G-1' }, 6, 'generation_mismatch',
      'private worker request belongs to another runtime generation'],
    [{ ...request(7, 'metadata'), protocol_version: 2 }, 7, 'generation_mismatch',
      'private worker request belongs to another runtime generation'],
    [request(8, 'call', { name: 'get_screen_size', session_handle: 'other' }), 8, 'session_not_bound',
      'private worker session handle is not live on this channel'],
    [request(9, 'close_session'), 9, 'invalid_request', 'close_session omitted session_handle'],
    [request(10, 'initialize'), 10, 'worker_request_failed', 'unknown private worker operation: initialize'],
    [request(13, 'List'), 13, 'worker_request_failed', 'unknown private worker operation: List'],
    [request(14, 'bind_session'), 14, 'worker_request_failed', 'bind_session omitted options'],
  ];
  for (const [line, id, code, text] of refusals) {
    w.send(line);
    const r = await answer(w, id);
    assert.deepEqual([r.ok, r.error_code, r.error, 'result' in r], [false, code, text, false], code);
    assert.equal(r.completion, code === 'worker_request_failed' ? 'completed' : 'not_started');
  }
  w.send(request(15, 'bind_session', { arguments: { public_session: 'host-s2' } }));
  const half = await answer(w, 15);
  assert.deepEqual([half.ok, half.error_code, half.completion], [false, 'worker_request_failed', 'completed']);
  assert.match(half.error, /mode/);
  // A tool's own failure comes back as its result, with a bound session or without.
  w.send(request(16, 'bind_session', { arguments: { public_session: 'host-s3', mode: 'standard', ttl_seconds: 600,
    idle_ttl_seconds: 300 } }));
  const other = (await answer(w, 16)).result.session_handle;
  assert.notEqual(other, handle);
  for (const [id, members] of [[17, {}], [18, { session_handle: other }]]) {
    w.send(request(id, 'call', { name: 'no_such_tool', ...members }));
    const r = await answer(w, id);
    assert.deepEqual([r.ok, r.result.isError], [true, true], JSON.stringify(r));
  }
  w.send('\n');
  const empty = await w.reply((r) => r.request_id === 0 && r.error_code === 'invalid_request');
  assert.match(empty.error, /^parse private worker request: /);
  // A line that is JSON but no request: the reader's text, which says where.
  w.send('{"protocol_version":1,"request_id":19}\n');
  const partial = await w.reply((r) => r.request_id === 0 && r.error_code === 'invalid_request' && r !== empty);
  assert.equal(partial.error, 'parse private worker request: missing field `generation` at line 1 column 38');

  w.send(request(11, 'shutdown'));
  assert.deepEqual((await answer(w, 11)).result, { shutdown: true });
  w.send(request(12, 'list'));
  assert.equal(await w.ended(), 0, w.stderr);
  assert.equal(w.replies.filter((r) => r.request_id === 12).length, 0);
});

test('the parent names the session and connection of a call in its internal members', async () => {
  const w = worker();
  w.send(initialize());
  await answer(w, 0);
  let id = 0;
  const call = async (name, args) => {
    w.send(request(++id, 'call', { name, arguments: args }));
    return (await answer(w, id)).result;
  };
  // A non-empty "_session_id" is the session the call runs in, owned by the
  // "_transport_session_id" connection; an empty or non-string one names
  // none, so those calls share the runtime's implicit session.
  const screen = await call('get_screen_size', { _session_id: 'host-s2', _transport_session_id: 'lease-2', _other: 1 });
  assert.equal(screen.structuredContent.width, 1280);
  const seen = await call('get_session', { _session_id: 'host-s2', _transport_session_id: 'lease-2' });
  assert.deepEqual([seen.isError, seen.structuredContent.state], [undefined, 'active'], JSON.stringify(seen));
  const elsewhere = await call('get_session', { _session_id: 'host-s2' });
  assert.deepEqual([elsewhere.isError, elsewhere.structuredContent.code], [true, 'session_not_started']);
  for (const unnamed of ['', 5]) {
    assert.equal((await call('get_screen_size', { _session_id: unnamed })).structuredContent.height, 800);
  }
  w.send(request(++id, 'sessions_list'));
  assert.equal((await answer(w, id)).result.count, 2);
  assert.equal(await w.end(), 0, w.stderr);
});

test('closing standard input ends the worker in order, before and after initialization', async () => {
  const idle = worker();
  assert.equal(await idle.end(), 0);
  assert.equal(idle.raw, '');
  const serving = worker();
  serving.send(initialize());
  await answer(serving, 0);
  assert.equal(await serving.end(), 0, serving.stderr);
});

test('the first line is checked before a runtime is made', async () => {
  const mismatch = worker();
  mismatch.send({ ...initialize(), request_id: 5 });
  const refused = await answer(mismatch, 5);
  assert.deepEqual([refused.error_code, refused.error], ['invalid_initialization',
    'private worker initialization identity mismatch']);
  assert.equal(await mismatch.ended(), 0);

  const blank = worker();
  blank.send(initialize(authorization, '   '));
  assert.equal((await answer(blank, 0)).error, 'private worker host identity is empty');
  assert.equal(await blank.ended(), 0);

  const bare = worker();
  bare.send(request(0, 'initialize'));
  assert.equal(await bare.ended(), 1);
  assert.match(bare.stderr, /private worker initialization omitted options/);
  assert.equal(bare.raw, '');

  const ceilings = [
    [{ ...authorization, allowed_modes: [] }, 'runtime authorization ceiling must allow at least one mode'],
    [{ ...authorization, max_idle_ttl_seconds: 0 },
      'runtime authorization ceiling TTLs must be non-zero and idle TTL cannot exceed session TTL'],
    [{ ...authorization, allowed_modes: ['unrestricted'], compatibility_mode: 'unrestricted' },
      'unrestricted runtime ceiling requires trusted launch-time acknowledgement'],
    [{ ...authorization, compatibility_capability_manifest_path: '/a', compatibility_bounded_manifest_path: '/b' },
      'compatibility capability manifest path conflicts with its deprecated bounded-manifest alias'],
  ];
  for (const [auth, text] of ceilings) {
    const w = worker();
    w.send(initialize(auth));
    const r = await answer(w, 0);
    assert.deepEqual([r.error_code, r.error], ['runtime_initialization_failed', text]);
    assert.equal(await w.ended(), 0);
  }
  const capital = worker();
  capital.send(initialize({ ...authorization, compatibility_mode: 'Standard' }));
  assert.equal(await capital.ended(), 1);
});

test('the launch takes one valid generation', async () => {
  for (const args of [['--generation', 'g'.repeat(129)], ['--generation', 'g_1'], ['--generation', ''],
    ['--generation'], ['--other', 'g-1']]) {
    const r = await runDriver(['__private-worker', ...args], { env });
    assert.equal(r.status, 1, args.join(' '));
    assert.equal(r.stderr, 'Error: private worker requires one valid --generation value\n');
  }
  const longest = worker('g'.repeat(128));
  assert.equal(await longest.end(), 0);
});

test('words after the generation are no options: the cursor keeps its defaults', async () => {
  const cursor = async (args) => {
    const w = new EnvelopeLineClient(driver, ['__private-worker', '--generation', 'g-1', ...args], env);
    w.send(initialize());
    await answer(w, 0);
    w.send(request(1, 'bind_session', { arguments: { public_session: 'host-c1', mode: 'standard', ttl_seconds: 600,
      idle_ttl_seconds: 300 } }));
    const handle = (await answer(w, 1)).result.session_handle;
    w.send(request(2, 'call', { name: 'get_agent_cursor_state', arguments: {}, session_handle: handle }));
    const { enabled, motion } = (await answer(w, 2)).result.structuredContent;
    assert.equal(await w.end(), 0, w.stderr);
    return { enabled, motion };
  };
  const plain = await cursor([]);
  assert.notEqual(plain.motion.glide_duration_ms, 4321);
  assert.deepEqual(await cursor(['--glide-ms', '4321', '--no-overlay']), plain);
});
