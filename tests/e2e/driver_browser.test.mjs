// Over `quv-driver mcp`, an agent launches a driver-owned Chromium on an
// isolated profile and binds its window to a page target, under Xvfb with
// openbox. The driver ends the browser when its input closes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { driver, startXvfb, waitFor, workplace } from './driver_run.mjs';

const meta = { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} };

// One `quv-driver mcp` and its answers, call by call.
function mcp(env) {
  const child = spawn(driver, ['mcp'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const answers = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const answer = JSON.parse(line);
    const next = waiting.shift();
    if (next) next(answer);
    else answers.push(answer);
  });
  let id = 0;
  return {
    call(name, args) {
      id += 1;
      child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call',
        params: { name, arguments: args, _meta: meta } })}\n`);
      return new Promise((resolve) => waiting.push(resolve));
    },
    end: () => new Promise((resolve) => { child.on('exit', resolve); child.stdin.end(); }),
  };
}

// The launched browser's window, not its 10 by 10 client leader; xdotool
// fails until there is one. 0 when none shows.
async function browserWindow(pid, env) {
  let window = 0;
  const read = (program, args) => {
    try { return execFileSync(program, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }); }
    catch { return ''; }
  };
  await waitFor(() => {
    const ids = read('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]).split('\n').filter((l) => l);
    window = Number(ids.find((id) => read('xwininfo', ['-id', id]).includes('Width: 900')) ?? 0);
    return window !== 0;
  }, 'the browser window', 60000).catch(() => {});
  return window;
}

test('browser_prepare launches an isolated Chromium and get_browser_state binds its window', async () => {
  const x = await startXvfb();
  const place = workplace(x.display, 'quv_browser_');
  const root = path.join(place.dir, 'profiles');
  const env = { ...place.env, QUV_DRIVER_BROWSER_PROFILE_ROOT: root };
  const wm = spawn('openbox', [], { env, stdio: 'ignore' });
  const client = mcp(env);
  let pid = 0;
  try {
    const prepared = (await client.call('browser_prepare', {
      allow_launch: true, profile: { mode: 'isolated_named', name: 't1' }, session: 'agent',
    })).result.structuredContent;
    assert.equal(prepared.status, 'prepared', JSON.stringify(prepared));
    assert.equal(prepared.lifecycle, 'launched_isolated_browser');
    assert.equal(prepared.side_effects.created_profile, true);
    assert.ok(!JSON.stringify(prepared).includes('ws://'), 'no DevTools URL in the result');
    assert.ok(!JSON.stringify(prepared).includes(root), 'no profile path in the result');
    pid = prepared.browser_pid;

    const window = await browserWindow(pid, env);
    assert.ok(window, 'the browser shows its window');
    const bound = (await client.call('get_browser_state', { pid, window_id: window, session: 'agent' }))
      .result.structuredContent;
    assert.equal(bound.status, 'bound', JSON.stringify(bound));
    assert.equal(bound.mode, 'bind');
    assert.match(bound.target_id, /^bt-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(bound.tabs.length, 1);
    assert.equal(bound.tabs[0].url, 'about:blank');
    assert.equal(bound.endpoint_access_class, 'driver_owned');
    assert.equal(bound.heuristic, false);

  } finally {
    await client.end();
    if (pid) await waitFor(() => !fs.existsSync(`/proc/${pid}`), 'the browser to end', 20000).catch(() => {});
    wm.kill('SIGKILL');
    x.stop();
  }
  assert.ok(!fs.existsSync(`/proc/${pid}`), 'the driver ended its browser');
  assert.ok(fs.existsSync(path.join(root, 't1', '.quv-driver-owned-profile.json')), 'the named profile stays');
  place.remove();
});

// A root driver started through sudo or pkexec launches its browser as the
// user who ran it. Nothing of the checkout is read as that user: the browser is a
// system program, and the user's folders lie in the test's own place.
const sudoUser = 65534;
const onPath = (name) => spawnSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }).status === 0;
const asSudoUser = (args) => spawnSync('setpriv', [`--reuid=${sudoUser}`, `--regid=${sudoUser}`, '--clear-groups',
  ...args], { stdio: 'ignore' });
const sudoSkip = process.getuid() !== 0 ? 'runs only as root, as a driver started through sudo does'
  : !onPath('setpriv') || !onPath('chromium') ? 'needs setpriv and chromium' : false;

const invokers = [
  ['sudo', { SUDO_UID: String(sudoUser), SUDO_GID: String(sudoUser) }],
  ['pkexec', { PKEXEC_UID: String(sudoUser) }],
];
for (const [invoker, ids] of invokers) {
  test(`a driver started through ${invoker} runs its browser as that user, on a profile the user owns`,
    { skip: sudoSkip }, async (t) => {
    const x = await startXvfb();
    const place = workplace(x.display, 'quv_browser_sudo_');
    // The user's own folder: its profile root and its browser's TMPDIR.
    fs.chmodSync(place.dir, 0o711);
    const mine = path.join(place.dir, 'user');
    const tmp = path.join(mine, 'tmp');
    fs.mkdirSync(tmp, { recursive: true, mode: 0o700 });
    for (const dir of [mine, tmp]) fs.chownSync(dir, sudoUser, sudoUser);
    if (asSudoUser(['test', '-w', tmp]).status !== 0) {
      x.stop();
      place.remove();
      t.skip(`user ${sudoUser} cannot reach the test's folder ${place.dir}`);
      return;
    }
    const root = path.join(mine, 'profiles');
    const env = { ...place.env, TMPDIR: tmp, QUV_DRIVER_BROWSER_PROFILE_ROOT: root, ...ids,
      QUV_DRIVER_PERMISSION_MODE: 'yolo', QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS: '1' };
    // Only this invoker's ids: sudo's, where the test itself ran under sudo, would win.
    for (const name of ['SUDO_UID', 'SUDO_GID', 'PKEXEC_UID']) if (!(name in ids)) delete env[name];
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>Sudo page</title><p>loaded as the user</p>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const wm = spawn('openbox', [], { env, stdio: 'ignore' });
    const client = mcp(env);
    let pid = 0;
    try {
      const prepared = (await client.call('browser_prepare', {
        allow_launch: true, profile: { mode: 'isolated_new' }, session: 'agent',
      })).result;
      assert.equal(prepared.structuredContent?.status, 'prepared', JSON.stringify(prepared));
      pid = prepared.structuredContent.browser_pid;
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      assert.match(status, new RegExp(`^Uid:\\s+${sudoUser}\\s+${sudoUser}\\s`, 'm'), status);
      // The user's home, and none of root's private folders.
      const environ = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      const home = execFileSync('getent', ['passwd', String(sudoUser)], { encoding: 'utf8' }).split(':')[5];
      assert.ok(environ.includes(`HOME=${home}`), environ.join('\n'));
      assert.ok(!environ.some((e) => e.startsWith('XDG_RUNTIME_DIR=') || e.startsWith('XDG_CACHE_HOME=')),
        environ.join('\n'));
      const [profile] = fs.readdirSync(root).filter((n) => n.startsWith('isolated-'));
      assert.equal(fs.statSync(path.join(root, profile)).uid, sudoUser);

      const window = await browserWindow(pid, env);
      assert.ok(window, 'the browser shows its window');
      const bound = (await client.call('get_browser_state', { pid, window_id: window, session: 'agent' }))
        .result.structuredContent;
      assert.equal(bound.status, 'bound', JSON.stringify(bound));
      const tab = { target_id: bound.target_id, tab_id: bound.tabs[0].tab_id, session: 'agent' };
      const url = `http://127.0.0.1:${server.address().port}/`;
      const nav = (await client.call('browser_navigate', { ...tab, url })).result;
      assert.notEqual(nav.isError, true, JSON.stringify(nav));
      let page = {};
      await waitFor(async () => (page = (await client.call('get_browser_state', tab)).result.structuredContent?.page
        ?? {}).title === 'Sudo page', 'the page title', 30000).catch(() => {});
      assert.deepEqual(page, { title: 'Sudo page', url });
    } finally {
      await client.end();
      if (pid) await waitFor(() => !fs.existsSync(`/proc/${pid}`), 'the browser to end', 20000).catch(() => {});
      wm.kill('SIGKILL');
      server.close();
      x.stop();
    }
    assert.ok(!fs.existsSync(`/proc/${pid}`), 'the driver ended its browser');
    assert.deepEqual(fs.readdirSync(root), [], 'the fresh profile went with the driver');
    place.remove();
  });
}
