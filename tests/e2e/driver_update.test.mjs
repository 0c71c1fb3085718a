// The driver's release checks, signed updates and telemetry against the
// loopback stand-ins of tests/peers: the release feed (install script, its
// signature, API pages, Atom feed) and the analytics capture sink.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, test } from 'node:test';
import { captured, driver, peers, runDriver, startPeer, startServe, startXvfb, waitFor, workplace } from './driver_run.mjs';

const places = [];
const stops = [];
after(() => {
  for (const stop of stops) stop();
  for (const p of places) p.remove();
});

function place(extra = {}) {
  const p = workplace(':0', 'quv_update_');
  places.push(p);
  p.env = { ...p.env, DO_NOT_TRACK: '1', QUV_DRIVER_RS_UPDATE_CHECK: '0', ...extra };
  return p;
}

function feedEnv(feed) {
  return {
    QUV_DRIVER_INSTALLER_URL: `${feed.base}/install.sh`, QUV_DRIVER_RELEASES_API_URL: `${feed.base}/releases`,
    QUV_DRIVER_RELEASES_FEED_URL: `${feed.base}/releases.atom`, QUV_DRIVER_RELEASE_PAGE_URL: `${feed.base}/repo`,
  };
}

const secretKey = path.join(process.env.VELMORAN_BIN_DIR, '..', 'test-release-key', 'minisign.key');

// minisign's prehashed signature of the text with that trusted comment.
function sign(dir, text, comment) {
  const file = path.join(dir, `script-${Math.random().toString(16).slice(2)}`);
  fs.writeFileSync(file, text);
  execFileSync('minisign', ['-S', '-s', secretKey, '-m', file, '-x', `${file}.minisig`, '-t', comment],
    { stdio: 'ignore' });
  return fs.readFileSync(`${file}.minisig`, 'utf8');
}

const cacheFile = (p) => path.join(p.env.HOME, '.quv-driver', 'version_check.json');

test('check-update answers from the feed and exits 1 only without an answer', async () => {
  const feed = await startPeer('release_feed.mjs', stops);
  const p = place(feedEnv(feed));
  await feed.route('GET /install.sh', { body: 'QUV_DRIVER_RS_BAKED_VERSION="0.63.0"\n' });
  const ok = await runDriver(['check-update', '--json'], { env: p.env });
  assert.equal(ok.status, 0, ok.stderr);
  const record = JSON.parse(ok.stdout);
  assert.deepEqual(Object.keys(record), ['cache_hit', 'checked_at', 'current_channel', 'current_version', 'error',
    'install_command', 'latest_version', 'release_notes_url', 'selected_channel', 'source', 'update_available']);
  assert.equal(record.latest_version, '0.63.0');
  assert.equal(record.update_available, true);
  assert.equal(record.release_notes_url, `${feed.base}/repo/releases/tag/quv-driver-rs-v0.63.0`);

  fs.rmSync(cacheFile(p));
  await feed.reset();
  await feed.route('GET /releases', { status: 429, headers: { 'retry-after': '5400' } });
  const failed = await runDriver(['check-update', '--json', '--no-cache'], { env: p.env });
  assert.equal(failed.status, 1);
  const answer = JSON.parse(failed.stdout);
  assert.equal(answer.latest_version, null);
  assert.match(answer.error, /^GitHub API rate limit exceeded \(unauthenticated\)\. Resets at .* \(in 1 h 30 min\)\./);
  assert.equal((await runDriver(['update', '--json'], { env: p.env })).status, 0);

  // A stable build following nightly is offered the nightly's newest, even a lower version.
  await feed.reset();
  await feed.route('GET /releases', { json: [{ tag_name: 'nightly-quv-driver-rs-v0.60.0-nightly.20260105.2' }] });
  assert.equal((await runDriver(['channel', 'set', 'nightly'], { env: p.env })).status, 0);
  const nightly = await runDriver(['update'], { env: p.env });
  assert.equal(nightly.status, 0, nightly.stderr);
  assert.match(nightly.stdout, /^Current version: 0\.62\.1\nChecking for updates…\nNew version available: 0\.60\.0-nightly\.20260105\.2\n/);
  assert.ok(!(await feed.requests()).some((r) => r.url === '/install.sh'), 'nightly never asks the install script');
});

test('the fresh window holds for 3599 seconds of the clock', async () => {
  const feed = await startPeer('release_feed.mjs', stops);
  const p = place(feedEnv(feed));
  fs.mkdirSync(path.dirname(cacheFile(p)), { recursive: true });
  const checked = Date.UTC(2026, 0, 1) / 1000;
  fs.writeFileSync(cacheFile(p), JSON.stringify({ last_checked_unix: checked, latest_version: '0.64.0',
    channel: 'stable', checked_by_version: '0.62.1' }));
  await feed.route('GET /install.sh', { body: 'QUV_DRIVER_RS_BAKED_VERSION="0.65.0"\n' });
  const at = (seconds) => {
    const r = spawnSync('faketime', ['-f', `@${new Date((checked + seconds) * 1000).toISOString().slice(0, 19)
      .replace('T', ' ')}`, driver, 'check-update', '--json'], { env: { ...p.env, TZ: 'UTC' }, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout);
  };
  const fresh = at(3599);
  assert.equal(fresh.cache_hit, true);
  assert.equal(fresh.latest_version, '0.64.0');
  assert.equal((await feed.requests()).length, 0);
  const stale = at(3600);
  assert.equal(stale.cache_hit, false);
  assert.equal(stale.latest_version, '0.65.0');
  assert.equal(stale.checked_at, '2026-01-01T01:00:00Z');
});

// One MCP session of the SDK's client with the driver: the results of the calls.
function mcpCalls(args, env, calls) {
  return new Promise((resolve, reject) => {
    const child = execFile(process.execPath, [path.join(peers, 'driver_sdk_session.mjs'), driver, ...args],
      { env, timeout: 120000 },
      (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(JSON.parse(stdout).calls)));
    child.stdin.end(calls.map((c) => JSON.stringify(c)).join('\n'));
  });
}

test('check_for_update answers agents with a summary and the record, never as an error', async () => {
  // The driver serves only an interactive desktop session.
  const x = await startXvfb();
  stops.push(() => x.stop());
  for (const [front, serve] of [['in process', false], ['through serve', true]]) {
    const feed = await startPeer('release_feed.mjs', stops);
    const p = place({ ...feedEnv(feed), DISPLAY: x.display });
    const daemon = serve ? await startServe(p) : null;
    const args = serve ? ['mcp', '--socket', p.socket] : ['mcp'];
    try {
      await feed.route('GET /install.sh', { body: 'QUV_DRIVER_RS_BAKED_VERSION="0.63.0"\n' });
      // No arguments and an empty object are the same call; the second is
      // answered from the cache the first wrote.
      const [first, second] = await mcpCalls(args, p.env,
        [{ name: 'check_for_update' }, { name: 'check_for_update', arguments: {} }]);
      for (const r of [first, second]) {
        assert.ok(!r.isError, `${front}: ${JSON.stringify(r)}`);
        assert.deepEqual(r.content, [{ type: 'text', text: 'Update available: quv-driver 0.63.0 (you have 0.62.1).' }]);
        assert.equal(r.structuredContent.latest_version, '0.63.0');
        assert.equal(r.structuredContent.update_available, true);
        assert.equal(r.structuredContent.error, null);
      }
      assert.equal(first.structuredContent.cache_hit, false, front);
      assert.equal(second.structuredContent.cache_hit, true, front);
      assert.equal((await feed.requests()).length, 1, front);

      fs.rmSync(cacheFile(p));
      await feed.reset();
      await feed.route('GET /releases', { status: 429, headers: { 'retry-after': '5400' } });
      const [unavailable] = await mcpCalls(args, p.env, [{ name: 'check_for_update' }]);
      assert.ok(!unavailable.isError, `${front}: ${JSON.stringify(unavailable)}`);
      assert.match(unavailable.content[0].text, /^Update check unavailable: GitHub API rate limit exceeded/);
      assert.equal(unavailable.structuredContent.latest_version, null);
      assert.equal(unavailable.structuredContent.update_available, false);
      assert.match(unavailable.structuredContent.error, /^GitHub API rate limit exceeded/);

      fs.rmSync(cacheFile(p), { force: true });
      await feed.reset();
      await feed.route('GET /install.sh', { body: 'QUV_DRIVER_RS_BAKED_VERSION="0.62.1"\n' });
      const [current] = await mcpCalls(args, p.env, [{ name: 'check_for_update' }]);
      assert.ok(!current.isError, `${front}: ${JSON.stringify(current)}`);
      assert.deepEqual(current.content, [{ type: 'text', text: 'Up to date (quv-driver 0.62.1).' }]);
      assert.equal(current.structuredContent.latest_version, '0.62.1');
      assert.equal(current.structuredContent.update_available, false);
    } finally {
      daemon?.stop();
    }
  }
});

test('check_for_update reports its check as an agent\'s', async () => {
  const x = await startXvfb();
  stops.push(() => x.stop());
  const feed = await startPeer('release_feed.mjs', stops);
  const sink = await startPeer('capture_sink.mjs', stops);
  const p = telemetryPlace(sink);
  Object.assign(p.env, feedEnv(feed), { DISPLAY: x.display });
  await feed.route('GET /install.sh', { body: 'QUV_DRIVER_RS_BAKED_VERSION="0.63.0"\n' });
  const [result] = await mcpCalls(['mcp'], p.env, [{ name: 'check_for_update' }]);
  assert.ok(!result.isError, JSON.stringify(result));
  const checked = async () => (await captured(sink)).bodies.filter((b) => b.event === 'quv_driver_update_checked');
  await waitFor(async () => (await checked()).length === 1, 'the update check event');
  const [{ properties: q }] = await checked();
  assert.deepEqual([q.source, q.outcome, q.target_version, q.cache_hit], ['mcp', 'available', '0.63.0', false]);
});

test('update --apply runs only a script the release key signed for that version', async () => {
  const feed = await startPeer('release_feed.mjs', stops);
  const p = place({ ...feedEnv(feed), CODE: '3' });
  const out = path.join(p.dir, 'installer-ran');
  p.env.OUT = out;
  const script = '#!/bin/sh\nQUV_DRIVER_RS_BAKED_VERSION="0.63.0"\n' +
    'echo "$QUV_DRIVER_RS_VERSION $QUV_DRIVER_INSTALL_CHANNEL $QUV_DRIVER_RELEASE_VERSION" > "$OUT"\nexit "$CODE"\n';
  const signature = sign(p.dir, script, 'quv-driver 0.63.0');
  await feed.route('GET /install.sh', { body: script });
  await feed.route('GET /install.sh.minisig', { body: signature });

  const three = await runDriver(['update', '--apply'], { env: p.env });
  assert.equal(three.status, 3, three.stderr);
  assert.equal(fs.readFileSync(out, 'utf8'), '0.63.0 update_apply 0.63.0\n');
  assert.match(three.stderr, /^Installation failed \(exit 3\)\. Re-run install manually:\n {2}curl -fsSL /);

  // Tampered after signing: nothing of it runs.
  fs.rmSync(out);
  await feed.route('GET /install.sh', { body: script.replace('exit', 'touch "$OUT.tampered"; exit') });
  const tampered = await runDriver(['update', '--apply'], { env: p.env });
  assert.equal(tampered.status, 1);
  assert.match(tampered.stderr, /^Failed to launch installer: .*isn't signed by a release key\n {2}\(is sh on PATH\?\)\n$/);
  assert.equal(fs.existsSync(out) || fs.existsSync(`${out}.tampered`), false);

  // Signed for another release: refused as well.
  await feed.route('GET /install.sh', { body: script });
  await feed.route('GET /install.sh.minisig', { body: sign(p.dir, script, 'quv-driver 0.60.0') });
  assert.equal((await runDriver(['update', '--apply'], { env: p.env })).status, 1);
  assert.equal(fs.existsSync(out), false);

  // Success with a daemon listening: the cache keeps only the dismissed list.
  await feed.route('GET /install.sh.minisig', { body: signature });
  const runDir = path.join(p.env.XDG_RUNTIME_DIR, 'quv-driver');
  fs.mkdirSync(runDir, { mode: 0o700 });
  const daemon = net.createServer((c) => c.end()).listen(path.join(runDir, 'quv-driver.sock'));
  stops.push(() => daemon.close());
  await new Promise((r) => daemon.on('listening', r));
  fs.writeFileSync(cacheFile(p), JSON.stringify({ latest_version: '0.63.0', dismissed_versions: ['0.61.0'] }));
  const done = await runDriver(['update', '--apply', '--json'], { env: { ...p.env, CODE: '0' } });
  assert.equal(done.status, 0, done.stderr);
  assert.ok(done.stdout.endsWith('\nA daemon was running before the install. Restart it to pick up the new binary:\n' +
    '  quv-driver stop && quv-driver serve\n'));
  assert.deepEqual(JSON.parse(fs.readFileSync(cacheFile(p), 'utf8')), { dismissed_versions: ['0.61.0'] });
});

test('the local development flavour checks for updates but never runs the release installer', async () => {
  const feed = await startPeer('release_feed.mjs', stops);
  const p = place(feedEnv(feed));
  await feed.route('GET /install.sh', { body: 'QUV_DRIVER_RS_BAKED_VERSION="0.63.0"\n' });
  // The launcher and the program it starts, under the local flavour's names.
  const local = path.join(p.dir, 'quv-driver-local');
  for (const suffix of ['', '-full']) {
    fs.copyFileSync(driver + suffix, local + suffix);
    fs.chmodSync(local + suffix, 0o755);
  }
  const checked = await runDriver(['update'], { env: p.env, program: local });
  assert.equal(checked.status, 0, checked.stderr);
  assert.match(checked.stdout, /^Current version: 0\.62\.1\nChecking for updates…\nNew version available: 0\.63\.0\n/);

  await feed.reset();
  const refused = await runDriver(['update', '--apply'], { env: p.env, program: local });
  assert.equal(refused.status, 2);
  assert.equal(refused.stdout, '');
  assert.equal(refused.stderr, 'quv-driver-local is managed by scripts/install-local.sh (or install-local.ps1); ' +
    'refusing to run the release installer from the local product.\n');
  assert.deepEqual(await feed.requests(), []);
});

function telemetryPlace(sink) {
  const p = place({ QUV_DRIVER_TELEMETRY_ENDPOINT: sink.base });
  delete p.env.DO_NOT_TRACK;
  for (const k of Object.keys(p.env)) if (/^(CI|GITHUB_ACTIONS|QUV_TELEMETRY.*)$/.test(k)) delete p.env[k];
  return p;
}

const notice = 'Quv Driver sends content-free product telemetry by default. Run `quv-driver telemetry disable` ' +
  'to stop it; `quv-driver telemetry status` shows the current setting.\n';

test('a first run registers the installation once and reports the command without its arguments', async () => {
  const sink = await startPeer('capture_sink.mjs', stops);
  const p = telemetryPlace(sink);
  const first = await runDriver(['call', 'click', '{"x": 1, "y": 2, "note": "SENTINEL-9f3a"}'], { env: p.env });
  assert.ok(first.stderr.startsWith(notice), first.stderr);
  const home = path.join(p.env.HOME, '.quv-driver');
  await waitFor(() => fs.existsSync(path.join(home, '.release_installed', '0.62.1')), 'the release marker');
  await waitFor(async () => (await captured(sink)).events.includes('quv_driver_cli_completed'), 'the command event');
  const second = await runDriver(['channel'], { env: p.env });
  assert.ok(!second.stderr.includes(notice));
  await waitFor(async () => (await captured(sink)).events.length === 4, 'the second command event');
  const { events, text } = await captured(sink);
  assert.deepEqual(events.filter((e) => !e.endsWith('cli_completed')),
    ['quv_driver_installation_registered', 'quv_driver_release_installed']);
  assert.ok(!text.includes('SENTINEL'), 'no argument of the call leaves the machine');
  const status = await runDriver(['telemetry', 'status', '--json'], { env: p.env });
  const s = JSON.parse(status.stdout);
  assert.equal(s.registration_recorded, true);
  assert.match(s.installation_id, /^[0-9a-f]{8}…$/);

  // reset-id keeps the preference.
  await runDriver(['telemetry', 'disable'], { env: p.env });
  assert.equal((await runDriver(['telemetry', 'reset-id'], { env: p.env })).status, 0);
  assert.match((await runDriver(['telemetry', 'status'], { env: p.env })).stdout,
    /^Telemetry: disabled \(source: persisted\)\nInstallation ID: not created\nRegistration recorded: false\n/);
});

test('a command event names the command as telemetry spells it', async () => {
  const sink = await startPeer('capture_sink.mjs', stops);
  const p = telemetryPlace(sink);
  const lines = [['list-tools'], ['mcp-config', '--client', 'codex', '--no-skills'],
    ['mcp-config', '--client', 'deepseek-harness', '--no-skills'],
    ['cursor', 'motion', '--session', 's1', '--style', 'classic'], ['extension', 'uninstall', 'quv-perception']];
  for (const line of lines) await runDriver(line, { env: p.env });
  const completed = async () => (await captured(sink)).bodies.filter((b) => b.event === 'quv_driver_cli_completed');
  await waitFor(async () => (await completed()).length === lines.length, 'the five command events');
  const seen = (await completed()).map(({ properties: q }) => [q.command, q.tool_name, q.client_kind, q.operation]);
  // A sub-command the command does not know is "other".
  assert.deepEqual(seen.sort(), [
    ['call', 'set_agent_cursor_motion', 'not_applicable', 'not_applicable'],
    ['extension', 'not_applicable', 'not_applicable', 'other'],
    ['list_tools', 'not_applicable', 'not_applicable', 'not_applicable'],
    ['mcp_config', 'not_applicable', 'codex', 'not_applicable'],
    ['mcp_config', 'not_applicable', 'deepseek_harness', 'not_applicable'],
  ]);
});

test('the hidden telemetry workers read their variables strictly and send nothing they cannot name', async () => {
  const sink = await startPeer('capture_sink.mjs', stops);
  const p = telemetryPlace(sink);
  const bodies = async (event) => (await captured(sink)).bodies.filter((b) => b.event === event);
  // A worker sends before it ends: each run's event is there when it has exited.
  const cli = [[undefined, 'tool_error', false], ['+0', 'success', true], [' 0', 'tool_error', false],
    ['-64', 'other', false], ['2147483648', 'tool_error', false], ['64', 'invalid_input', false]];
  for (const [code, exitClass, success] of cli) {
    const env = { ...p.env, QUV_DRIVER_CLI_TELEMETRY_WORKER: '1', QUV_DRIVER_CLI_TELEMETRY_COMMAND: 'list_tools' };
    if (code !== undefined) env.QUV_DRIVER_CLI_TELEMETRY_EXIT_CODE = code;
    const run = await runDriver([], { env });
    assert.equal(run.status, 0, run.stderr);
    const { properties: q } = (await bodies('quv_driver_cli_completed')).at(-1);
    assert.deepEqual([q.command, q.exit_class, q.success], ['list_tools', exitClass, success], `exit code ${code}`);
  }
  assert.equal((await bodies('quv_driver_cli_completed')).length, cli.length);

  const update = (source) => runDriver([], { env: { ...p.env, QUV_DRIVER_UPDATE_TELEMETRY_WORKER: 'yes',
    QUV_DRIVER_UPDATE_TELEMETRY_EVENT: 'quv_driver_update_checked', QUV_DRIVER_UPDATE_TELEMETRY_SOURCE: source,
    QUV_DRIVER_UPDATE_TELEMETRY_OUTCOME: 'up_to_date' } });
  for (const source of ['daemon', 'CLI', '']) assert.equal((await update(source)).status, 0);
  assert.deepEqual(await bodies('quv_driver_update_checked'), []);
  assert.equal((await update('background')).status, 0);
  const [checked] = await bodies('quv_driver_update_checked');
  assert.deepEqual([checked.properties.source, checked.properties.target_version], ['background', 'unknown']);

  // An apply that names no failure class is no event; one that does is, its duration bucketed.
  const applied = (more) => runDriver([], { env: { ...p.env, QUV_DRIVER_UPDATE_TELEMETRY_WORKER: '1',
    QUV_DRIVER_UPDATE_TELEMETRY_EVENT: 'quv_driver_update_apply_completed',
    QUV_DRIVER_UPDATE_TELEMETRY_OUTCOME: 'installed', QUV_DRIVER_UPDATE_TELEMETRY_DURATION_MS: '10000', ...more } });
  assert.equal((await applied({})).status, 0);
  assert.deepEqual(await bodies('quv_driver_update_apply_completed'), []);
  assert.equal((await applied({ QUV_DRIVER_UPDATE_TELEMETRY_FAILURE_CLASS: 'none' })).status, 0);
  const [{ properties: a }] = await bodies('quv_driver_update_apply_completed');
  assert.deepEqual([a.outcome, a.failure_class, a.daemon_was_running, a.duration_bucket, a.target_version],
    ['installed', 'none', false, 'gte_10s', 'unknown']);
});

test('a call\'s event judges the computer action by the tool and its JSON arguments', async () => {
  const sink = await startPeer('capture_sink.mjs', stops);
  const p = telemetryPlace(sink);
  const cases = [
    [['call', 'launch_app', '{"name": "SENTINEL-app"}'], 'launch_app', true],
    [['call', 'browser_dialog', '{"action": "accept"}'], 'browser_dialog', true],
    [['call', 'browser_dialog', '{"action": "inspect"}'], 'browser_dialog', false],
    [['call', 'browser_download', 'not json'], 'browser_download', true],
    [['get_screen_size', '{}'], 'get_screen_size', false],
  ];
  const completed = async () => (await captured(sink)).bodies.filter((b) => b.event === 'quv_driver_cli_completed');
  // One at a time: each event is matched to its line by arrival.
  for (const [i, [line, tool, action]] of cases.entries()) {
    await runDriver(line, { env: p.env });
    await waitFor(async () => (await completed()).length === i + 1, `the event of ${line.join(' ')}`);
    const { properties: q } = (await completed())[i];
    assert.deepEqual([q.command, q.tool_name, q.computer_action], ['call', tool, action], line.join(' '));
  }
  assert.ok(!(await captured(sink)).text.includes('SENTINEL'));
});

test('a failed registration backs off 900 seconds, and DO_NOT_TRACK starts no worker', async () => {
  const sink = await startPeer('capture_sink.mjs', stops);
  await sink.route('POST /capture/', { status: 500 });
  const p = telemetryPlace(sink);
  const before = Math.floor(Date.now() / 1000);
  await runDriver(['channel'], { env: p.env });
  const retry = path.join(p.env.HOME, '.quv-driver', '.telemetry_retry_after');
  await waitFor(() => fs.existsSync(retry), 'the retry-after file');
  const at = Number(fs.readFileSync(retry, 'utf8'));
  assert.ok(at >= before + 900 && at <= Math.floor(Date.now() / 1000) + 900, String(at));
  const backedOff = await runDriver(['channel'], { env: p.env });
  assert.ok(!backedOff.stderr.includes(notice), 'no notice while backing off');
  // The registration and both command events, before the sink starts afresh.
  await waitFor(async () => (await sink.requests()).length === 3, 'the refused events');

  const quiet = telemetryPlace(sink);
  await sink.reset();
  const r = await runDriver(['channel'], { env: { ...quiet.env, DO_NOT_TRACK: '1' } });
  assert.equal(r.stderr, '');
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(await sink.requests(), []);
  assert.equal(fs.existsSync(path.join(quiet.env.HOME, '.quv-driver', '.telemetry_id')), false);
});

test('workers leave no zombie behind', async () => {
  const sink = await startPeer('capture_sink.mjs', stops);
  const p = telemetryPlace(sink);
  for (let i = 0; i < 20; i++) await runDriver(['channel', 'status', '--json'], { env: p.env });
  // A worker that outlives its command belongs to init once it ends; none
  // may linger under a process of this test's home.
  const ours = `HOME=${p.env.HOME}\0`;
  const zombies = () => fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((pid) => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').match(/\((.*)\) (\S) (\d+)/);
      return stat[2] === 'Z' && stat[3] !== '1' && fs.readFileSync(`/proc/${stat[3]}/environ`, 'utf8').includes(ours);
    } catch { return false; }
  });
  await waitFor(async () => (await captured(sink)).events.filter((e) => e.endsWith('cli_completed')).length === 20,
    'twenty command events');
  assert.deepEqual(zombies(), []);
  const inspected = await runDriver(['telemetry', 'inspect', 'quv_driver_agent_session_ended', '--json'],
    { env: p.env });
  assert.equal(JSON.parse(inspected.stdout).properties.transport, 'mcp_stdio');
});
