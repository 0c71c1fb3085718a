// README.md's quick start as a new user runs it, and the guides' examples:
// their marked shell blocks, pasted into bash in the repository's folder,
// against the built service on its defaults (only the port is the test's
// own) and the driver over `quv-driver mcp` on a private X server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './service_run.mjs';
import { startXvfb } from './driver_run.mjs';
import { driverSteps, startDesktop, startX, stopAll, until } from './desktop_run.mjs';

const source = process.env.VELMORAN_SOURCE_DIR;
const bin = process.env.VELMORAN_BIN_DIR;

// The shell block of `file` that follows `<!-- checked: NAME -->`, its list indent removed.
function block(name, file = 'README.md') {
  const text = fs.readFileSync(path.join(source, file), 'utf8');
  const marker = `<!-- checked: ${name} -->`;
  const at = text.indexOf(marker);
  assert.ok(at >= 0, `${file} has no ${marker}`);
  const fenced = /```sh\n([\s\S]*?)\n[ ]*```/.exec(text.slice(at));
  assert.ok(fenced, `no shell block after ${marker}`);
  const lines = fenced[1].split('\n');
  const indent = Math.min(...lines.filter((l) => l.trim()).map((l) => l.length - l.trimStart().length));
  return lines.map((l) => l.slice(indent)).join('\n');
}

// Starts `script` in bash, as lines pasted into a shell, from a file: `bash
// -c` would exec its last command and so close the stand-in's input.
function startBash(script, env) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran-quick-start-script-'));
  const file = path.join(dir, 'pasted.sh');
  fs.writeFileSync(file, script);
  const child = spawn('bash', [file], { cwd: source, env, stdio: ['pipe', 'pipe', 'pipe'] });
  child.on('close', () => fs.rmSync(dir, { recursive: true, force: true }));
  return child;
}

// Runs `script` in bash to its end: {status, stdout, stderr}.
function bash(script, env, limitMs = 120000) {
  return new Promise((resolve) => {
    const child = startBash(script, env);
    child.stdin.end();
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const limit = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.on('close', (status, signal) => {
      clearTimeout(limit);
      resolve({ status: signal ? signal : status, stdout, stderr });
    });
  });
}

// A user's home, with or without XDG_DATA_HOME, and the service started
// there as `scripts/run` starts it.
async function startHome(xdgData) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran-quick-start-'));
  const env = { ...process.env, HOME: home };
  for (const k of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'VELMORAN_PORT', 'VELMORAN_BIND']) delete env[k];
  if (xdgData) env.XDG_DATA_HOME = path.join(home, 'xdg-data');
  const dataDir = path.join(xdgData ? env.XDG_DATA_HOME : path.join(home, '.local', 'share'), 'velmoran');
  const port = await freePort();
  // The outside hosts the service calls by default are switched off here alone.
  const serviceEnv = { ...env, VELMORAN_PORT: String(port), VELMORAN_PRICES_URL: '', VELMORAN_UPDATE_URL: '' };
  const service = spawn(path.join(bin, 'velmoran_service'), [], { env: serviceEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  service.stderr.setEncoding('utf8');
  service.stderr.on('data', (d) => { log += d; });
  await new Promise((resolve, reject) => {
    const deadline = setTimeout(() => reject(new Error(`service did not start: ${log}`)), 60000);
    const check = () => {
      if (log.includes(`listening on ws://127.0.0.1:${port}/ws`) && log.includes('service started')) {
        clearTimeout(deadline);
        resolve();
      } else if (service.exitCode !== null) {
        clearTimeout(deadline);
        reject(new Error(`service ended: ${log}`));
      } else service.stderr.once('data', check);
    };
    check();
  });
  const ended = new Promise((resolve) => service.once('exit', resolve));
  return {
    env, home, port, dataDir, log: () => log,
    // The client's address names the default port; this service listens on the test's.
    onPort: (script) => {
      assert.ok(script.includes('ws://127.0.0.1:7777/ws'), 'the client reaches the default port');
      return script.replaceAll('ws://127.0.0.1:7777/ws', `ws://127.0.0.1:${port}/ws`);
    },
    stop: async () => {
      service.kill('SIGKILL');
      await ended;
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

const firstRuns = [
  { name: 'the stand-in under XDG_DATA_HOME answers the first run', xdgData: true, standIn: true },
  { name: 'the stand-in under ~/.local/share answers the first run', xdgData: false, standIn: true },
  { name: 'a first run without a proxy prints the refusal and ends', xdgData: false, standIn: false },
];

for (const { name, xdgData, standIn } of firstRuns) {
  test(name, async () => {
    const home = await startHome(xdgData);
    try {
      assert.ok(home.log().includes(`service started host=`) && home.log().includes(` data=${home.dataDir} `),
        `the service names the data folder it uses: ${home.log()}`);
      const script = (standIn ? `${block('stand-in')}\n` : '') + home.onPort(block('first-run'));
      const run = await bash(script, home.env);
      const proxyFile = path.join(home.dataDir, 'proxy.json');
      if (standIn) {
        assert.equal(run.status, 0, run.stderr);
        assert.equal(run.stdout.trim(), 'Hello from the stand-in.', run.stderr);
        assert.equal(fs.statSync(proxyFile).mode & 0o777, 0o600);
      } else {
        assert.equal(run.status, 1, run.stdout);
        assert.match(run.stderr, /^error: No model proxy is set up\./m);
        assert.equal(fs.existsSync(proxyFile), false);
      }
    } finally {
      await home.stop();
    }
  });
}

test("the protocol guide's worked session goes from hello to the run's end", async () => {
  const home = await startHome(false);
  try {
    const script = `${block('stand-in')}\nanswer "Hello."\n${home.onPort(block('worked-session', 'docs/protocol.md'))}`;
    const run = await bash(script, home.env);
    assert.equal(run.status, 0, run.stderr);
    // The session's own messages; list pushes may come between them, and the
    // prompt's reply races the run's pushes: a run the stand-in answers at
    // once can end before the reply is written.
    const seen = run.stdout.trim().split('\n').map((line) => line.trim().replace(/ +/g, ' '))
      .filter((line) => line !== 'projects' && line !== 'threads');
    assert.deepEqual(seen.slice(0, 3), ['hello', 'project_added 1', 'thread_created 2'], run.stdout);
    assert.equal(seen.filter((line) => line !== 'ok 3').at(-1), 'event run_end', run.stdout);
    const at = (line) => seen.indexOf(line);
    for (const line of ['ok 3', 'event run_start', 'event text']) assert.ok(at(line) > 2, `${line} in ${run.stdout}`);
    assert.ok(at('entry user') > 2 && at('entry user') < at('entry assistant'), run.stdout);
  } finally {
    await home.stop();
  }
});

test("the desktop of step 4 sends on step 3's thread and shows the answer", async () => {
  const home = await startHome(false);
  // Steps 2 and 3 in a shell that stays open, as the user's terminal does,
  // so that the stand-in lives on; it ends when the test closes its input.
  const shell = startBash(`${block('stand-in')}\n${home.onPort(block('first-run'))}\n`
    + 'answer "Hello again."\necho "STAND-IN $P"\nread -r _\n', home.env);
  let out = '';
  shell.stdout.on('data', (d) => { out += d; });
  const closed = new Promise((resolve) => shell.on('close', resolve));
  let xvfb;
  let desktop;
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran-quick-start-desktop-'));
  try {
    const port = Number((await until('the stand-in of steps 2 and 3', () => /STAND-IN (\d+)/.exec(out)?.[1], 60,
      () => out)));
    assert.match(out, /^Hello from the stand-in\.$/m);
    xvfb = await startX();
    desktop = startDesktop(home.home, xvfb.display, home.port, {}, [], { firstRun: true });
    assert.equal(await desktop.ready, 'ready', desktop.log());
    const { step, shown, gone } = driverSteps(() => desktop);
    const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });

    // The link beside "Set up" skips the setup.
    await shown('Set up');
    await step({ op: 'click', name: 'Fuck this, just let me in' });
    await gone('Set up');
    await step({ op: 'click', name: 'Say hello. on local' });
    await shown('Hello from the stand-in.');
    // The opened thread goes on with the model it ran with.
    await shown('m1');
    await step({ op: 'click', name: 'Write to the agent' });
    x('type', '--delay', '20', 'Say hello again.');
    x('key', 'ctrl+Return');
    await shown('Hello again.');
    // The answer is painted where the window says it is, not only named
    // (its name comes with the layout, its pixels with the frame after it).
    const box = await step({ op: 'where', name: 'Hello again.' });
    let ink;
    await until('the answer\'s box holding ink', () => {
      ink = execFileSync('convert', [`x:root[${box.width}x${box.height}+${box.x}+${box.y}]`, '-colorspace', 'gray',
        '-format', '%[fx:standard_deviation]', 'info:'], { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
      return Number(ink) > 0.02;
    }, 30, () => `ink ${ink}\n${desktop.log()}`);
    const requests = JSON.parse(execFileSync('curl', ['-s', `http://127.0.0.1:${port}/_control/requests`]));
    const asked = requests.filter((r) => r.url === '/v1/messages').map((r) => JSON.stringify(JSON.parse(r.body)));
    assert.equal(asked.length, 2);
    assert.match(asked[1], /Say hello again\./);
  } finally {
    shell.stdin.end();
    await closed;
    // The desktop's folders are in the home, which home.stop() removes once the service is gone.
    await stopAll({ desktop, xvfb, root: scratch });
    await home.stop();
  }
});

test('the driver answers an MCP client through quv-driver mcp', async (t) => {
  const built = /^build\/([^/]+)\/src$/.exec(path.relative(source, bin));
  if (!built) return t.skip(`the programs are not in the repository's build/<preset>/src: ${bin}`);
  const x = await startXvfb();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran-quick-start-'));
  try {
    const runtime = path.join(home, 'run');
    fs.mkdirSync(runtime, { mode: 0o700 });
    const env = { ...process.env, HOME: home, DISPLAY: x.display, XDG_RUNTIME_DIR: runtime, DO_NOT_TRACK: '1' };
    // Step 4 of the quick start set B, the build tree's preset.
    const run = await bash(`B=${built[1]}\n${block('driver')}`, env);
    assert.equal(run.status, 0, run.stderr);
    const [tools, size] = run.stdout.trim().split('\n');
    assert.match(tools, /^\d+ tools$/);
    assert.ok(Number(tools.split(' ')[0]) > 0);
    const screen = JSON.parse(size);
    assert.equal(screen.width, 1280, size);
    assert.equal(screen.height, 800, size);
  } finally {
    x.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
