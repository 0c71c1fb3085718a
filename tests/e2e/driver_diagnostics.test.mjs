// The commands that tell a user what the driver offers and whether it works
// here, run as a user runs them: help, the tool listings and documents,
// doctor under Xvfb and openbox with and without the accessibility bus,
// permissions over a stand-in daemon, and the self-test against a real one.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driver, driverTools, runDriver, sessionBus, startServe, startXvfb, waitFor, workplace } from './driver_run.mjs';

const fixtures = path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/fixtures');
const stops = [];
let x;
before(async () => {
  x = await startXvfb();
  stops.push(x.stop);
});
after(() => { for (const stop of stops.reverse()) stop(); });

// A place whose telemetry stays off and whose update notice stays quiet.
function place(name) {
  const p = workplace(x.display, name);
  delete p.env.DO_NOT_TRACK;
  p.env.QUV_TELEMETRY = '0';
  p.env.QUV_DRIVER_RS_UPDATE_CHECK = '0';
  stops.push(p.remove);
  return p;
}

const readJson = (text) => JSON.parse(execFileSync('python3', ['-c', 'import json,sys; print(json.dumps(json.load(sys.stdin)))'],
  { input: text, encoding: 'utf8' }));

test('help is the fixed text, and a reader that goes away ends it with SIGPIPE', async () => {
  const p = place('quv_help_');
  const help = await runDriver(['--help'], { env: p.env });
  assert.equal(help.status, 0);
  assert.equal(help.stdout, fs.readFileSync(path.join(fixtures, 'driver_help.txt'), 'utf8'));
  assert.ok(!help.stdout.split('\n')[2].includes('dump-docs'));
  const status = execFileSync('python3', ['-c', `
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
code = subprocess.run([sys.argv[1], "--help"], stdout=w, env=dict(os.environ)).returncode
print(128 - code if code < 0 else code)
`, driver], { env: p.env, encoding: 'utf8' });
  assert.equal(status.trim(), '141');
});

test('list-tools, describe, manifest and dump-docs describe the tools without a daemon', async () => {
  const p = place('quv_list_');
  delete p.env.DISPLAY;
  const listed = await runDriver(['list-tools'], { env: p.env });
  assert.equal(listed.status, 0, listed.stderr);
  const lines = listed.stdout.trimEnd().split('\n');
  assert.deepEqual(lines.map((l) => l.split(':')[0]), [...driverTools].sort());
  assert.ok(lines.includes('click: Left-click against a target pid'));
  assert.ok(lines.every((l) => !l.endsWith('.')));

  const click = await runDriver(['describe', 'click'], { env: p.env });
  assert.equal(click.status, 0);
  assert.match(click.stdout, /^name: click\n\ndescription:\nLeft-click against a target pid\.[^]*\n\ninput_schema:\n\{\n {2}"/);
  assert.equal(JSON.parse(click.stdout.split('\ninput_schema:\n')[1]).type, 'object');
  const nope = await runDriver(['describe', 'nope'], { env: p.env });
  assert.equal(nope.status, 64);
  assert.equal(nope.stdout, '');
  assert.equal(nope.stderr, `Unknown tool: nope\nAvailable tools:\n${[...driverTools].sort().map((t) => `  ${t}\n`).join('')}`);

  const manifest = await runDriver(['manifest'], { env: p.env });
  assert.equal(manifest.stdout.indexOf('\n'), manifest.stdout.length - 1);
  for (const flag of ['--pretty', '-p']) {
    const pretty = (await runDriver(['manifest', flag], { env: p.env })).stdout;
    assert.match(pretty, /^\{\n {2}"/, flag);
    assert.deepEqual(readJson(pretty), readJson(manifest.stdout));
  }
  const cli = readJson((await runDriver(['dump-docs', '--type', 'cli'], { env: p.env })).stdout);
  assert.equal(cli.name, 'quv-driver');
  const mcp = await runDriver(['dump-docs', '--type', 'mcp', '--pretty'], { env: p.env });
  assert.match(mcp.stdout, /^\{\n {2}"tools": \[\n/);
  const tools = readJson(mcp.stdout).tools;
  assert.deepEqual(tools.map((t) => t.name), driverTools);
  assert.deepEqual(Object.keys(tools.find((t) => t.name === 'get_guide')),
    ['description', 'destructive', 'idempotent', 'input_schema', 'name', 'read_only']);
  assert.equal(tools.find((t) => t.name === 'get_guide').read_only, true);
  assert.deepEqual(Object.keys(readJson((await runDriver(['dump-docs'], { env: p.env })).stdout)), ['cli', 'mcp']);

  // Authorization the environment cannot give builds no runtime to list.
  for (const [vars, text] of [
    [{ QUV_DRIVER_PERMISSION_MODE: 'unrestricted' }, 'Error: invalid SDK configuration: authorization configuration is '
      + 'invalid: permission mode unrestricted requires --dangerously-bypass-approvals at trusted daemon startup\n'],
    [{ QUV_DRIVER_CAPABILITY_MANIFEST_FILE: path.join(p.dir, 'absent.json') },
      `Error: invalid SDK configuration: failed to read capability manifest ${path.join(p.dir, 'absent.json')}: `],
  ]) {
    const refused = await runDriver(['list-tools'], { env: { ...p.env, ...vars } });
    assert.equal(refused.status, 1, JSON.stringify(vars));
    assert.equal(refused.stdout, '');
    assert.ok(refused.stderr.startsWith(text) && !refused.stderr.includes('is invalid: failed'), refused.stderr);
  }
});

// A window manager on the test's display, once.
async function startOpenbox(env) {
  const ready = path.join(env.HOME, 'openbox-ready');
  const wm = spawn('openbox', ['--sm-disable', '--startup', `touch ${ready}`], { env, stdio: 'ignore' });
  stops.push(() => wm.kill('SIGKILL'));
  await waitFor(() => fs.existsSync(ready), 'openbox', 30000);
}

// A session bus and the accessibility bus on it; their stop ends both.
async function startAccessibilityBus(env) {
  const { address, busPid } = sessionBus(env);
  const busEnv = { ...env, DBUS_SESSION_BUS_ADDRESS: address };
  const launcher = spawn('/usr/libexec/at-spi-bus-launcher', ['--launch-immediately'], { env: busEnv, stdio: 'ignore' });
  stops.push(() => { launcher.kill('SIGKILL'); process.kill(busPid, 'SIGKILL'); });
  return busEnv;
}

const probe = (report, label) => report.probes.find((p) => p.label === label);

test('doctor reports the process, the socket and the Linux checks, failing without the accessibility bus', async () => {
  const p = place('quv_doctor_');
  await startOpenbox(p.env);
  const noBus = { ...p.env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(p.dir, 'no-bus')}` };
  fs.mkdirSync(path.join(p.env.HOME, '.quv-driver', 'packages', 'releases', '0.62.1'), { recursive: true });
  fs.symlinkSync('0.62.1', path.join(p.env.HOME, '.quv-driver', 'packages', 'releases', 'current'));

  const text = await runDriver(['doctor'], { env: noBus });
  assert.equal(text.status, 1, text.stdout);
  assert.equal(text.stderr, '');
  const exe = fs.realpathSync(driver);
  assert.ok(text.stdout.startsWith(`## running process\nversion:        0.62.1\nargv[0]:        ${driver}\n`
    + `executablePath: ${exe}\npid:            `), text.stdout);
  assert.match(text.stdout, new RegExp(`\\n\\n## daemon endpoint\\nsocket: ${path.join(p.env.XDG_RUNTIME_DIR, 'quv-driver', 'quv-driver.sock')}\\n`
    + 'socket instance: not available \\(absent, busy, or inaccessible\\)\\n\\n## Linux diagnostics\\n\\[ok {2}\\] binary: quv-driver 0\\.62\\.1 \\(x86_64-linux\\)\\n {9}git: '));
  assert.ok(text.stdout.includes(`\n[ok  ] home dir: ${path.join(p.env.HOME, '.quv-driver')} (1 release dir cached)\n`));
  assert.match(text.stdout, /\n\[err \] AT-SPI: the AT-SPI registry did not answer: /);
  assert.match(text.stdout, /\n\[ok {2}\] visible windows: \d+ windows?\n\n$/);
  const json = await runDriver(['doctor', '--json'], { env: noBus });
  assert.equal(json.status, 1);
  const report = JSON.parse(json.stdout);
  assert.deepEqual(Object.keys(report), ['build', 'ok', 'probes']);
  assert.equal(report.ok, false);
  assert.equal(report.build.version, '0.62.1');
  assert.match(report.build.exe_sha256, /^[0-9a-f]{64}$/);
  assert.deepEqual(report.probes.map((q) => q.label),
    ['binary', 'install dir', 'home dir', 'telemetry', 'interactive session', 'AT-SPI', 'visible windows']);
  assert.equal(probe(report, 'AT-SPI').status, 'err');
  assert.equal(probe(report, 'telemetry').message, 'disabled via environment_shared (installation ID retained)');
  assert.equal('detail' in probe(report, 'home dir'), false);

  const busEnv = await startAccessibilityBus(p.env);
  fs.rmSync(path.join(p.env.HOME, '.quv-driver', 'packages', 'releases', '0.62.1'), { recursive: true });
  let good;
  await waitFor(async () => {
    good = await runDriver(['doctor', '--json'], { env: busEnv });
    return probe(JSON.parse(good.stdout), 'AT-SPI').status === 'ok';
  }, 'the accessibility bus', 30000);
  assert.equal(good.status, 0, good.stdout);
  const working = JSON.parse(good.stdout);
  assert.equal(working.ok, true);
  assert.equal(probe(working, 'home dir').message, `${path.join(p.env.HOME, '.quv-driver')} (0 release dirs cached)`);
  assert.match(probe(working, 'interactive session').message, /display=x11:/);

  const homeless = { ...busEnv };
  delete homeless.HOME;
  const unset = JSON.parse((await runDriver(['doctor', '--json'], { env: homeless })).stdout);
  assert.deepEqual(probe(unset, 'home dir'), { label: 'home dir', message: 'neither HOME nor USERPROFILE set', status: 'warn' });
  const profiled = JSON.parse((await runDriver(['doctor', '--json'], { env: { ...homeless, USERPROFILE: p.env.HOME } })).stdout);
  assert.equal(probe(profiled, 'home dir').message, `${path.join(p.env.HOME, '.quv-driver')} (0 release dirs cached)`);

  const headless = { ...busEnv };
  delete headless.DISPLAY;
  const none = await runDriver(['doctor'], { env: headless });
  assert.equal(none.status, 1);
  assert.match(none.stdout, /\n\[warn\] interactive session: no X display is reachable;/);
});

// A stand-in daemon on the default socket that answers every request line
// with `answer` and keeps what it was sent.
async function fakeDaemon(p, answer) {
  const dir = path.join(p.env.XDG_RUNTIME_DIR, 'quv-driver');
  fs.mkdirSync(dir, { mode: 0o700, recursive: true });
  const seen = [];
  const server = net.createServer((conn) => {
    let text = '';
    conn.on('data', (d) => {
      text += d;
      if (!text.includes('\n')) return;
      seen.push(JSON.parse(text.split('\n')[0]));
      conn.end(`${JSON.stringify(answer)}\n`);
    });
    conn.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(path.join(dir, 'quv-driver.sock'), resolve));
  return { seen, close: () => new Promise((resolve) => server.close(resolve)) };
}

test('permissions reads the daemon report into a checklist or passes it through as JSON', async () => {
  const p = place('quv_permissions_');
  const absent = await runDriver(['permissions'], { env: p.env });
  assert.equal(absent.status, 0);
  assert.equal(absent.stdout, "Couldn't read Quv Driver's permissions: Quv Driver isn't running.\n"
    + 'Next: start it with `quv-driver serve`, then run this again.\n');
  assert.deepEqual(JSON.parse((await runDriver(['permissions', 'status', '--json'], { env: p.env })).stdout),
    { daemon_running: false, next_step: 'start it with `quv-driver serve`, then run this again.',
      reason: "Couldn't read Quv Driver's permissions: Quv Driver isn't running.", status: 'unknown' });

  const report = { accessibility: true, screen_recording: false, direct_capture_status: 'not_checked' };
  const daemon = await fakeDaemon(p, { ok: true, result: { content: [{ type: 'text', text: 'x' }], structuredContent: report } });
  try {
    const listed = await runDriver(['permissions'], { env: p.env });
    assert.equal(listed.status, 0);
    assert.equal(listed.stdout, 'Accessibility (use your mouse and keyboard): ✅ on\n'
      + 'Screen Recording (see your screen):          ❌ off\n'
      + 'Next: run `quv-driver doctor`, which shows what Quv Driver needs.\n');
    const json = await runDriver(['permissions', '--json'], { env: p.env });
    assert.deepEqual(JSON.parse(json.stdout), { ...report, daemon_running: true });
    assert.match(json.stdout, /^\{\n {2}"accessibility": true,\n {2}"daemon_running": true,\n/);
    const asked = daemon.seen.find((r) => r.method === 'call');
    assert.deepEqual(asked, { method: 'call', name: 'check_permissions', args: { prompt: false },
      observation_origin: 'direct', client_kind: 'cli' });
  } finally {
    await daemon.close();
  }
  const grant = await runDriver(['permissions', 'grant'], { env: p.env });
  assert.deepEqual([grant.status, grant.stdout, grant.stderr], [1, '', '`quv-driver permissions grant` is macOS-only.\n']);
  const other = await runDriver(['permissions', 'fix'], { env: p.env });
  assert.deepEqual([other.status, other.stderr], [64, "unknown permissions subcommand 'fix'. Valid: status, grant, vnc.\n"]);
});

test('test checks the real daemon step by step and names the first step that fails', async () => {
  const p = place('quv_selftest_');
  const daemon = await startServe(p, []);
  try {
    const run = await runDriver(['test', '--json'], { env: p.env, timeoutMs: 60000 });
    const report = JSON.parse(run.stdout);
    assert.equal(run.status, 0, run.stdout);
    assert.deepEqual(report.steps.map((s) => [s.id, s.status]),
      [['accessibility', 'pass'], ['screen_recording', 'pass'], ['screen_read', 'pass'], ['pointer', 'pass']]);
    assert.equal(report.ok, true);
    assert.equal(report.note, 'Typing in a document is only checked on a Mac for now.');
    assert.equal(report.example_prompt, 'Use Quv Driver to open Calculator and work out 17 times 23.');
  } finally {
    daemon.stop();
    await daemon.exited;
  }

  const policy = path.join(p.dir, 'policy.yaml');
  fs.writeFileSync(policy, 'allow: [check_permissions, move_cursor, end_session]\n');
  const refusing = await startServe(p, [], { ...p.env, QUV_DRIVER_POLICY_FILE: policy });
  try {
    const run = await runDriver(['test'], { env: p.env, timeoutMs: 60000 });
    assert.equal(run.status, 1);
    const [checks, fixes] = run.stdout.split('\nWhat to fix:\n');
    assert.match(checks, /^✓ Quv Driver can use your mouse and keyboard\n✓ Quv Driver can see your screen\n✗ Quv Driver couldn't read your screen \(Permission denied: [^\n]+\)\n$/);
    assert.equal(fixes, '1. Check that Quv Driver can read your display, then run `quv-driver test` again; '
      + '`quv-driver doctor` shows what it needs.\n');
  } finally {
    refusing.stop();
    await refusing.exited;
  }
});

test('test without a display names the daemon\'s own reason at once, and no command of another system', async () => {
  const p = place('quv_selftest_');
  const { DISPLAY, ...env } = p.env;
  const started = Date.now();
  const run = await runDriver(['test'], { env, timeoutMs: 60000 });
  assert.equal(run.status, 1);
  assert.equal(run.stdout, '✗ Quv Driver would not start (Quv Driver requires an interactive desktop session: '
    + 'DISPLAY is not set)\n\nWhat to fix:\n1. Mend what stops Quv Driver from starting, then run `quv-driver test` '
    + 'again; `quv-driver doctor` shows what it needs.\n');
  // Waiting for a daemon that never listens takes the whole 30 s.
  assert.ok(Date.now() - started < 20000, `${Date.now() - started} ms`);
});
