// Recordings, replays and scripts of the built quv-driver as an MCP client
// meets them: the SDK's own client on plain `quv-driver mcp`, under an X
// server of its own.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driver, peers, startServe, startXvfb, workplace } from './driver_run.mjs';

let x;
let place;

before(async () => {
  x = await startXvfb();
  place = workplace(x.display, 'quv_recording_');
});

after(() => {
  x?.stop();
  place?.remove();
});

// The calls, each {name, arguments}, in one SDK session of plain `mcp`
// (or of the driver command `args`).
function session(calls, env = place.env, args = ['mcp']) {
  return new Promise((resolve, reject) => {
    const child = execFile(process.execPath, [path.join(peers, 'driver_sdk_session.mjs'), driver, ...args],
      { env, timeout: 120000, maxBuffer: 64 << 20 },
      (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(JSON.parse(stdout))));
    child.stdin.end(calls.map((c) => JSON.stringify(c)).join('\n'));
  });
}

function trajectory(name, turns) {
  const dir = path.join(place.dir, name);
  turns.forEach((action, i) => {
    const turn = path.join(dir, `turn-${String(i + 1).padStart(5, '0')}`);
    fs.mkdirSync(turn, { recursive: true });
    fs.writeFileSync(path.join(turn, 'action.json'), JSON.stringify(action));
  });
  return dir;
}

test('a replayed turn that replays or scripts again is refused instead of run', async () => {
  const dir = path.join(place.dir, 'loop');
  trajectory('loop', [
    { tool: 'replay_trajectory', arguments: { dir, delay_ms: 0, stop_on_error: false } },
    { tool: 'run_script', arguments: { script: 'return 1' } },
    { tool: 'get_screen_size', arguments: {} },
  ]);
  const s = await session([{ name: 'replay_trajectory', arguments: { dir, delay_ms: 0, stop_on_error: false } }]);
  const [replay] = s.calls;
  assert.equal(replay.isError, undefined, JSON.stringify(replay));
  const { attempted, succeeded, failed, turns } = replay.structuredContent;
  assert.deepEqual({ attempted, succeeded, failed }, { attempted: 1, succeeded: 1, failed: 2 });
  assert.deepEqual(turns.slice(0, 2), [
    { ok: false, parse_error: 'a replay does not run replay_trajectory from a recorded turn; call it on its own instead',
      turn: 'turn-00001' },
    { ok: false, parse_error: 'a replay does not run run_script from a recorded turn; call it on its own instead',
      turn: 'turn-00002' },
  ]);
  assert.equal(turns[2].ok, true);
});

test('run_script names the line of each call, also when one line makes several and returns', async () => {
  const cases = [
    ['await quv.listApps(); await quv.listApps(); return \'done\'', [1, 1]],
    ['await quv.listApps();\nawait quv.listApps();\nreturn \'done\'', [1, 2]],
    ['\n\nconst apps = await quv.listApps(); await quv.listApps(); return \'done\'', [3, 3]],
  ];
  const s = await session(cases.map(([script]) => ({ name: 'run_script', arguments: { script } })));
  cases.forEach(([script, lines], i) => {
    const r = s.calls[i];
    assert.equal(r.isError, undefined, JSON.stringify(r));
    assert.equal(r.structuredContent.value, 'done', script);
    assert.deepEqual(r.structuredContent.calls.map((c) => c.line), lines, script);
  });
});

test('recorded turns name the transports of this Linux desktop, refused or delivered', async () => {
  const out = path.join(place.dir, 'words');
  // This test's own pid has no window: the background calls are refused.
  const calls = [
    ['type_text', { pid: process.pid, text: 'x' }, 'linux_at_spi_value'],
    ['hotkey', { pid: process.pid, keys: ['ctrl', 's'] }, 'linux_at_spi_action'],
    ['scroll', { x: 5, y: 5, scope: 'desktop', direction: 'down' }, 'linux_x_test'],
  ];
  await session([{ name: 'start_recording', arguments: { output_dir: out } },
    ...calls.map(([name, args]) => ({ name, arguments: args })), { name: 'stop_recording', arguments: {} }]);
  const recorded = calls.map((_, i) => JSON.parse(fs.readFileSync(path.join(out, `turn-0000${i + 1}`, 'action.json'),
    'utf8')));
  assert.deepEqual(recorded.map((r) => [r.tool, r.action_truth?.transport]), calls.map(([name, , t]) => [name, t]));
  assert.deepEqual(recorded.map((r) => r.action_truth.effect), ['refused', 'refused', 'unverifiable']);
});

// An ffmpeg that records until told to stop and then fails: the session's
// end cannot finish its video, and end_session says its clean-up failed.
// The recording is over all the same, so the next end_session completes.
test('a session whose recording cannot be finished ends with its recording hook named as failed', async () => {
  const bin = path.join(place.dir, 'failing-ffmpeg');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'ffmpeg'), '#!/bin/sh\n[ "$1" = -version ] && { echo ffmpeg version 0; exit 0; }\n'
    + 'read line\nexit 3\n', { mode: 0o755 });
  const env = { ...place.env, PATH: `${bin}:${place.env.PATH ?? process.env.PATH}` };
  const out = path.join(place.dir, 'unfinished');
  const { calls } = await session([
    { name: 'start_recording', arguments: { session: 'rec', output_dir: out, record_video: true } },
    { name: 'end_session', arguments: { session: 'rec' } },
    { name: 'end_session', arguments: { session: 'rec' } },
    { name: 'get_recording_state', arguments: {} },
  ], env);
  const [started, ended, again, state] = calls;
  assert.equal(started.structuredContent?.video_active, true, JSON.stringify(started).slice(0, 500));
  assert.equal(ended.isError, true, JSON.stringify(ended).slice(0, 500));
  assert.equal(ended.content[0].text.split('\n')[0], 'Session ended, but one or more cleanup hooks failed; retry '
    + 'end_session.');
  assert.equal(ended.structuredContent.code, 'session_cleanup_partial');
  assert.deepEqual(ended.structuredContent.failed_hooks, [{ hook: 'recording', error: 'cleanup failed' }]);
  assert.notEqual(again.isError, true, JSON.stringify(again).slice(0, 500));
  assert.equal(state.structuredContent.recording, false);
});

// The published schemas bound these tools' arguments more tightly than the
// tools read them: the tools clamp, default or refuse in their own words,
// in process and through the daemon alike.
test('the recording, replay, install and visual-parse tools read their own arguments', async () => {
  const out = path.join(place.dir, 'own-readers');
  const replay = trajectory('own-readers-replay', [{ tool: 'get_screen_size', arguments: {} }]);
  const bin = path.join(place.dir, 'version-only-ffmpeg');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'ffmpeg'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const env = { ...place.env, PATH: `${bin}:${place.env.PATH ?? process.env.PATH}` };
  const first = (r) => r.content[0].text.split('\n')[0];
  const cases = [
    [{ name: 'start_recording', arguments: { output_dir: out, redact_values: 'x' } },
      '`redact_values` must be an array of strings.', true],
    [{ name: 'start_recording', arguments: { output_dir: out, redact_values: ['x', ''] } },
      '`redact_values[1]` must be a non-empty string.', true],
    [{ name: 'start_recording', arguments: { output_dir: out, redact_values: Array.from({ length: 65 }, (_, i) => `s${i}`) } },
      '`redact_values` accepts at most 64 values.', true],
    // A budget under the floor is raised to it.
    [{ name: 'start_recording', arguments: { output_dir: out, state_timeout_ms: 50 } },
      `✅ Recording started -> ${out}`, false],
    [{ name: 'stop_recording', arguments: {} }, '✅ Recording stopped.', false],
    // A pause that is no count of milliseconds is the default one.
    [{ name: 'replay_trajectory', arguments: { dir: replay, delay_ms: -5 } },
      'replay own-readers-replay: attempted=1 succeeded=1 failed=0', false],
    // Only true confirms: anything else asks nothing and installs nothing.
    [{ name: 'install_ffmpeg', arguments: { confirm: 1 } }, '✅ ffmpeg already available (ffmpeg). Nothing to install.', false],
    [{ name: 'parse_visual_regions', arguments: {} },
      'parse_visual_regions: invalid arguments: missing field `capture_id`', true],
    [{ name: 'parse_visual_regions', arguments: { capture_id: 'c', options: { kinds: ['bad'] } } },
      'parse_visual_regions: invalid arguments: unknown variant `bad`, expected `text` or `icon`', true],
  ];
  const daemon = await startServe(place, ['--socket', place.socket, '--pid-file', place.pidFile], env);
  try {
    for (const [road, args] of [['in process', ['mcp']], ['through the daemon', ['mcp', '--socket', place.socket]]]) {
      const { calls } = await session(cases.map(([call]) => call), env, args);
      cases.forEach(([call, text, error], i) => {
        const seen = `${road} ${call.name} ${JSON.stringify(call.arguments).slice(0, 80)}: ${JSON.stringify(calls[i]).slice(0, 400)}`;
        assert.equal(first(calls[i]), text, seen);
        assert.equal(calls[i].isError === true, error, seen);
      });
    }
  } finally {
    daemon.stop();
    await daemon.exited;
  }
});
