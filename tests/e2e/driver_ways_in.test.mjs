// The built `quv-driver` telling a user where things are and what to do:
// `diagnose` with and without a daemon, `cursor-theme` with and without its
// authoring program beside the driver, and the answers that end in a next
// step (an extension install without a catalog, the history refused to a
// build outside the installed package).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driver, runDriver, startServe, startXvfb, workplace } from './driver_run.mjs';

const sdk = path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/peers/node_modules/@modelcontextprotocol/sdk/dist/esm');
const { Client } = await import(path.join(sdk, 'client/index.js'));
const { StdioClientTransport } = await import(path.join(sdk, 'client/stdio.js'));

let x;
const stops = [];
before(async () => { x = await startXvfb(); stops.push(x.stop); });
after(() => { for (const stop of stops.reverse()) stop(); });

function place(name) {
  const p = workplace(x.display, name);
  stops.push(p.remove);
  // The first-run telemetry notice stays out of what is compared here.
  p.env = { ...p.env, QUV_TELEMETRY: '0', QUV_DRIVER_RS_UPDATE_CHECK: '0' };
  return p;
}

const secretish = /DBUS_SESSION_BUS_ADDRESS|unix:path=|guid=|install[-_]id|Bearer|api[_-]?key/i;

test('diagnose reports the program, its files and that no daemon runs', async () => {
  const p = place('quv_diagnose_');
  const r = await runDriver(['diagnose'], { env: { ...p.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/tmp/x,guid=abc' } });
  assert.equal(r.status, 0, r.stderr);
  const full = path.join(path.dirname(driver), 'quv-driver-full');
  for (const line of [
    /^## program$/m,
    /^version: +quv-driver \d+\.\d+\.\d+ \(x86_64-linux\)$/m,
    new RegExp(`^program: +${fs.realpathSync(driver).replace(/[.]/g, '\\.')}$`, 'm'),
    new RegExp(`^full program: +${fs.realpathSync(full).replace(/[.]/g, '\\.')}$`, 'm'),
    /^cursor-theme sidecar: +\S+\/quv-cursor-theme \(missing\)$/m,
    /^permission mode: +standard \(built-in default\)$/m,
    new RegExp(`^driver home: +${p.dir}/home/\\.quv-driver \\(missing\\)$`, 'm'),
    new RegExp(`^installed program: +${p.dir}/home/\\.quv-driver/packages/current/quv-driver \\(missing\\)$`, 'm'),
    new RegExp(`^socket: +${p.dir}/run/quv-driver/quv-driver\\.sock$`, 'm'),
    /^## daemon\nstate: +not running$/m,
  ]) assert.match(r.stdout, line, r.stdout);
  assert.doesNotMatch(r.stdout, secretish);
  assert.doesNotMatch(r.stdout, /not available in this build/);
});

test('diagnose reports the running daemon: its pid, versions, mode and live sessions', async () => {
  const p = place('quv_diagnose_serve_');
  const daemon = await startServe(p, ['--pid-file', p.pidFile], p.env);
  stops.push(daemon.stop);
  const pid = Number(fs.readFileSync(p.pidFile, 'utf8').trim());
  const started = await runDriver(['call', 'start_session', '{"session":"diag-work"}'], { env: p.env });
  assert.equal(started.status, 0, started.stderr + started.stdout);
  const r = await runDriver(['diagnose'], { env: p.env });
  assert.equal(r.status, 0, r.stderr);
  for (const line of [
    new RegExp(`^state: +running \\(pid ${pid}\\)$`, 'm'),
    /^driver version: +\d+\.\d+\.\d+$/m,
    /^MCP protocol: +\S+$/m,
    /^embedded: +no$/m,
    /^permission mode: +standard \(built_in_default\)$/m,
    /^## live sessions\n(STATE\tTRANSPORT\tCLIENT\tSESSION\tOWNER\tIDLE\n.*\bdiag-work\b|No live sessions\.)/m,
  ]) assert.match(r.stdout, line, r.stdout);
  assert.doesNotMatch(r.stdout, secretish);
});

test('sessions lists the daemon\'s live sessions as a table or as sorted JSON, and fails without a daemon', async () => {
  const p = place('quv_sessions_');
  const none = await runDriver(['sessions'], { env: p.env });
  assert.equal(none.status, 1, none.stdout);
  assert.match(none.stderr, /^session listing failed: .+\n$/);
  assert.equal(none.stdout, '');

  const daemon = await startServe(p, ['--pid-file', p.pidFile], p.env);
  stops.push(daemon.stop);
  const started = await runDriver(['call', 'start_session', '{"session":"listed-work"}'], { env: p.env });
  assert.equal(started.status, 0, started.stderr + started.stdout);
  const table = await runDriver(['sessions'], { env: p.env });
  assert.equal(table.status, 0, table.stderr);
  assert.match(table.stdout, /^(No live sessions\.\n|STATE\tTRANSPORT\tCLIENT\tSESSION\tOWNER\tIDLE\n(([^\t\n]*\t){5}\d+s\n)+)$/);
  const json = await runDriver(['sessions', '--json'], { env: p.env });
  assert.equal(json.status, 0, json.stderr);
  const listed = JSON.parse(json.stdout);
  assert.ok(Array.isArray(listed.sessions), json.stdout);
  assert.equal(listed.count, listed.sessions.length);
  const sorted = (v) => (Array.isArray(v) ? v.map(sorted)
    : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v);
  assert.equal(json.stdout, JSON.stringify(sorted(listed), null, 2) + '\n');
});

test('cursor-theme hands its words to the sidecar beside the driver, or says where it is missing', async () => {
  const p = place('quv_cursor_theme_');
  const missing = await runDriver(['cursor-theme', 'list', '--json'], { env: p.env });
  assert.equal(missing.status, 1);
  const beside = path.join(path.dirname(fs.realpathSync(driver)), 'quv-cursor-theme');
  assert.equal(missing.stderr, `quv-driver: cursor-theme compiler is unavailable at ${beside}: No such file or directory\n`
    + 'Reinstall Quv Driver so the matching authoring sidecar is present.\n');

  // A copy of the driver with a sidecar of its own beside it.
  const bin = path.join(p.dir, 'bin');
  fs.mkdirSync(bin);
  for (const program of ['quv-driver', 'quv-driver-full']) {
    fs.copyFileSync(path.join(path.dirname(driver), program), path.join(bin, program));
    fs.chmodSync(path.join(bin, program), 0o755);
  }
  const seen = path.join(p.dir, 'seen');
  fs.writeFileSync(path.join(bin, 'quv-cursor-theme'),
    `#!/bin/sh\nprintf '%s\\n' "$@" > '${seen}'\necho built >&2\necho out\nexit 7\n`, { mode: 0o755 });
  const copy = await new Promise((resolve) => {
    execFile(path.join(bin, 'quv-driver'), ['cursor-theme', 'build', 'my theme.lottie', '--output', 'x.quv-theme',
      '--development'], { env: p.env },
    (error, stdout, stderr) => resolve({ status: error ? error.code : 0, stdout, stderr }));
  });
  assert.equal(copy.status, 7, copy.stderr);
  assert.equal(copy.stdout, 'out\n');
  assert.equal(copy.stderr, 'built\n');
  assert.equal(fs.readFileSync(seen, 'utf8'), 'build\nmy theme.lottie\n--output\nx.quv-theme\n--development\n');
});

test('an extension install without a catalog, and the history from a build, say what to do instead', async () => {
  const p = place('quv_ways_in_');
  const install = await runDriver(['extension', 'install', 'perception'], { env: p.env });
  assert.equal(install.status, 1);
  assert.equal(install.stderr, 'quv-driver extension: verified installs require --catalog <signed-catalog.json>\n'
    + 'Next: pass the signed catalog that lists the extension with --catalog <signed-catalog.json>, or install an '
    + 'archive you built yourself with --archive <archive> --allow-unsigned-local.\n');

  const expected = path.join(p.dir, 'home', '.quv-driver', 'packages', 'current', 'quv-driver');
  const next = `Next: run the installed quv-driver at ${expected} (this program is ${fs.realpathSync(driver)}).`;
  const serve = await runDriver(['serve', '--experimental-history', '--socket', p.socket], { env: p.env });
  assert.equal(serve.status, 1);
  assert.match(serve.stderr, /history admission requires the exact executable under the installed package's current pointer\n/);
  assert.ok(serve.stderr.includes(next), serve.stderr);
  const enable = await runDriver(['history', 'enable', '--socket', p.socket], { env: p.env });
  assert.equal(enable.status, 1);
  assert.ok(enable.stderr.includes(next), enable.stderr);

  const daemon = await startServe(p, undefined, p.env);
  stops.push(daemon.stop);
  const status = await runDriver(['history', 'status', '--socket', p.socket], { env: p.env });
  assert.equal(status.status, 77, status.stderr);
  assert.match(status.stderr, /^history status: history_control_requires_local_cli\n/);
  assert.ok(status.stderr.includes(next), status.stderr);
});

for (const road of ['in process', 'through serve']) {
  test(`${road}: parse_visual_regions without the extension names the install and get_window_state`, async () => {
    const p = place('quv_visual_');
    let args = ['mcp'];
    if (road === 'through serve') {
      const daemon = await startServe(p, undefined, p.env);
      stops.push(daemon.stop);
      args = ['mcp', '--socket', p.socket];
    }
    const client = new Client({ name: 'ways-in', version: '1.0.0' });
    await client.connect(new StdioClientTransport({ command: driver, args, env: p.env, stderr: 'ignore' }));
    stops.push(() => client.close());
    const call = (name, a) => client.callTool({ name, arguments: a }, undefined, { timeout: 60000 });
    const state = await call('get_desktop_state', { session: 'regions' });
    const captureId = state.structuredContent?.capture_id;
    assert.ok(captureId, JSON.stringify(state.structuredContent));
    const r = await call('parse_visual_regions', { session: 'regions', capture_id: captureId });
    assert.equal(r.isError, true);
    assert.equal(r.structuredContent.code, 'not_installed');
    assert.equal(r.structuredContent.message, 'the optional quv-perception extension is not installed');
    assert.match(r.structuredContent.hint, /`quv-driver extension install perception --catalog <signed-catalog\.json>`/);
    assert.match(r.structuredContent.hint, /get_window_state/);
    // The next step is the structured hint's alone: the text is the message.
    assert.equal(r.content[0].text, r.structuredContent.message);
  });
}
