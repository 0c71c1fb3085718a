// A stop of the driver while it types into a page: the built `quv-driver
// mcp`, in process and through `serve`, with its own Chromium on the shared
// desktop, a page of the test's server that reports each input, and the
// npm MCP SDK's client.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startServe, waitFor } from './driver_run.mjs';
import { connect, startDesktop, textOf } from './driver_desktop_run.mjs';

const page = '<!doctype html><title>Type</title><input aria-label="Name" '
  + 'oninput="fetch(\'/seen\', { method: \'POST\', body: String(this.value.length) })">';
let typed = 0;

let desk;
let server;
let base;
before(async () => {
  desk = await startDesktop('quv_stop_typing_');
  server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.url === '/seen') typed = Math.max(typed, Number(body));
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(req.url === '/seen' ? '' : page);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(() => {
  server?.close();
  desk?.stop();
});

const read = (program, args) => {
  try { return execFileSync(program, args, { env: desk.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }); }
  catch { return ''; }
};

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return !fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').startsWith('Z');
  } catch {
    return false;
  }
};

test('a stop ends typing into a page within seconds, answered as of unknown outcome', async () => {
  const daemon = await startServe(desk.place, undefined, { ...desk.env,
    QUV_DRIVER_BROWSER_PROFILE_ROOT: path.join(desk.dir, 'served-profiles') });
  desk.stops.push(() => daemon.stop());
  const roads = [['mcp', [], null], ['serve', ['--socket', desk.place.socket], daemon]];
  for (const [name, args, served] of roads) {
    typed = 0;
    const mcp = await connect(desk, { args, env: { QUV_DRIVER_BROWSER_PROFILE_ROOT: path.join(desk.dir, name) } });
    const prepared = await mcp.call('browser_prepare', { allow_launch: true, profile: { mode: 'isolated_new' },
      session: 'agent' });
    assert.equal(prepared.structuredContent?.status, 'prepared', JSON.stringify(prepared));
    const pid = prepared.structuredContent.browser_pid;
    let window = 0;
    await waitFor(() => {
      const ids = read('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]).split('\n').filter((l) => l);
      window = Number(ids.find((id) => read('xwininfo', ['-id', id]).includes('Width: 900')) ?? 0);
      return window !== 0;
    }, 'the browser window', 60000);
    const bound = await mcp.call('get_browser_state', { pid, window_id: window, session: 'agent' });
    assert.equal(bound.structuredContent?.status, 'bound', JSON.stringify(bound));
    const tab = { target_id: bound.structuredContent.target_id, tab_id: bound.structuredContent.tabs[0].tab_id };
    const nav = await mcp.call('browser_navigate', { ...tab, url: `${base}/type`, session: 'agent' });
    assert.notEqual(nav.isError, true, JSON.stringify(nav));
    let ref;
    await waitFor(async () => {
      const state = await mcp.call('get_browser_state', { ...tab, session: 'agent' });
      ref = state.structuredContent?.refs?.find((n) => n.role === 'textbox' && n.name === 'Name')?.ref;
      return ref;
    }, 'the page\'s field', 30000);

    const requested = 2000;
    const typing = mcp.call('browser_type', { ...tab, ref, text: 'x'.repeat(requested), mode: 'keystrokes',
      session: 'agent' });
    await waitFor(() => typed >= 3, 'the first characters on the page', 60000);
    const runner = served ? served.child.pid : mcp.pid;
    const at = Date.now();
    process.kill(runner, 'SIGTERM');
    const r = await typing;
    const took = Date.now() - at;
    assert.ok(took < 20000, `${name}: the answer came ${took} ms after the stop`);
    assert.equal(r.isError, true, name);
    assert.match(textOf(r), /^the driver stopped while browser_type ran; the tool may have executed\. Verify state before retrying\./,
      name);
    assert.equal(r.structuredContent?.execution_state, 'unknown', name);
    assert.ok(typed < requested, `${name}: ${typed} characters landed`);
    await waitFor(() => !alive(runner), `${name} to end after the stop`, 20000);
    await mcp.close().catch(() => {});
  }
});
