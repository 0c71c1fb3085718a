// Over `quv-driver mcp`, an agent launches a driver-owned Chromium on an
// isolated profile and binds its window to a page target, under Xvfb with
// openbox. The driver ends the browser when its input closes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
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

    // The browser window, not its 10 by 10 client leader; xdotool fails until there is one.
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
