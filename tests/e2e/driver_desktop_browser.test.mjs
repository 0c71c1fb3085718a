// The built `quv-driver mcp` with a driver-owned Chromium on a real X11
// desktop, through the npm MCP SDK's client: the page outline after typing,
// the page text, and what an isolated profile leaves once the driver ends.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { waitFor } from './driver_run.mjs';
import { connect, startDesktop, textOf } from './driver_desktop_run.mjs';

const golden = path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/fixtures/browser/typed_form_outline.txt');

const form = `<!doctype html><html><head><title>Typed form</title></head><body>
<h1>Audit heading</h1>
<p>Hello paragraph text.</p>
<button id="alerter" onclick="alert('hi')">Alert</button>
<form>
<input aria-label="Name">
<select aria-label="Colour"><option>Red</option><option>Green</option></select>
<textarea aria-label="Notes">line one
line two</textarea>
</form>
<a href="/second">Second page</a>
</body></html>`;

let desk;
let server;
let base;
before(async () => {
  desk = await startDesktop('quv_desktop_browser_');
  server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(req.url === '/form' ? form : '<!doctype html><title>Second</title><p>second</p>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(() => {
  server?.close();
  desk?.stop();
});

const profileRoot = (name) => path.join(desk.dir, name);
const fresh = (root) => (fs.existsSync(root) ? fs.readdirSync(root).filter((n) => n.startsWith('isolated-')) : []);

function read(program, args) {
  try { return execFileSync(program, args, { env: desk.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }); }
  catch { return ''; }
}

// A driver with a launched browser on a fresh profile, bound to its page.
async function launched(root, env = {}) {
  const mcp = await connect(desk, { env: { QUV_DRIVER_BROWSER_PROFILE_ROOT: root, ...env } });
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
  return { mcp, pid, window, tab };
}

async function outline(b) {
  const state = await b.mcp.call('get_browser_state', { ...b.tab, session: 'agent' });
  assert.notEqual(state.isError, true, JSON.stringify(state));
  b.state = state;
  return textOf(state);
}

// The outline, then each ref an action may take (its role, name, value and
// actions), without the snapshot numbers.
const seen = (state) => [state.outline, '', ...state.refs.map((r) => `${r.ref.replace(/^p\d+:/, '')} ${r.role}`
  + `${r.name === undefined ? '' : ` ${JSON.stringify(r.name)}`}${r.value === undefined ? '' : `: ${r.value}`}`
  + ` [${r.actions.join(',')}]`)].join('\n');

// Browser actions run with the driver unrestricted: in standard mode they
// are refused today for a reason that has nothing to do with these checks.
const unrestricted = { QUV_DRIVER_PERMISSION_MODE: 'yolo', QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS: '1' };

test('the page outline keeps a field\'s text on its field, and page text reads one line per block', async () => {
  const b = await launched(profileRoot('outline'), unrestricted);
  try {
    const nav = await b.mcp.call('browser_navigate', { ...b.tab, url: `${base}/form`, session: 'agent' });
    assert.notEqual(nav.isError, true, JSON.stringify(nav));
    let text = '';
    await waitFor(async () => (text = await outline(b)).includes('Second page'), 'the form page', 30000);
    const ref = b.state.structuredContent.refs.find((n) => n.role === 'textbox' && n.name === 'Name')?.ref;
    assert.ok(ref, text);
    const typed = await b.mcp.call('browser_type', { ...b.tab, ref, text: 'héllo', session: 'agent' });
    assert.notEqual(typed.isError, true, JSON.stringify(typed));
    await waitFor(async () => (text = await outline(b)).includes('héllo'), 'the typed text', 30000);
    const lines = seen(b.state.structuredContent);
    if (process.env.QUV_WRITE_GOLDEN) fs.writeFileSync(golden, `${lines}\n`);
    assert.equal(`${lines}\n`, fs.readFileSync(golden, 'utf8'));

    // Chromium builds its accessibility tree for AT-SPI once asked: wait for it.
    let page;
    await waitFor(async () => {
      page = await b.mcp.call('page', { pid: b.pid, window_id: b.window, action: 'get_text' });
      return page.isError !== true && textOf(page).includes('Second page');
    }, 'the page text', 30000).catch(() => {});
    assert.notEqual(page.isError, true, JSON.stringify(page));
    const said = textOf(page).split('\n').map((l) => l.trim()).filter((l) => l);
    for (const block of ['Audit heading', 'Hello paragraph text.', 'Alert', 'Second page']) {
      assert.ok(said.includes(block), `"${block}" is a line of its own in ${JSON.stringify(said)}`);
    }
  } finally {
    await b.mcp.close();
  }
});

test('a fresh profile is gone once the driver ends, even right after end_session', async () => {
  for (const ending of ['end_session', 'close']) {
    const root = profileRoot(`fresh-${ending}`);
    const b = await launched(root);
    assert.equal(fresh(root).length, 1, `${ending}: the fresh profile is there while the browser runs`);
    if (ending === 'end_session') {
      const ended = await b.mcp.call('end_session', { session: 'agent' });
      assert.notEqual(ended.isError, true, JSON.stringify(ended));
    }
    await b.mcp.close();
    await waitFor(() => {
      try { process.kill(b.mcp.pid, 0); return false; } catch { return true; }
    }, 'the driver to end', 30000);
    assert.deepEqual(fresh(root), [], `${ending}: nothing fresh is left once the driver has ended`);
    assert.ok(!fs.existsSync(`/proc/${b.pid}`) || fs.readFileSync(`/proc/${b.pid}/stat`, 'utf8').includes(') Z'),
      `${ending}: the browser ended with the driver`);
  }
});

test('a start removes the fresh profile a killed driver left, never one a live driver holds', async () => {
  const root = profileRoot('abandoned');
  const killed = await launched(root);
  const [left] = fresh(root);
  const ended = (pid) => {
    try { return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z'); } catch { return true; }
  };
  process.kill(killed.mcp.pid, 'SIGKILL');
  // The browser outlives its driver; its process group goes too, so nothing writes in the profile.
  process.kill(-killed.pid, 'SIGKILL');
  await waitFor(() => ended(killed.mcp.pid) && ended(killed.pid), 'the killed driver and its browser to end', 30000);
  // A link inside the left profile leads to what is not the driver's.
  const victim = path.join(desk.dir, 'victim');
  fs.mkdirSync(victim);
  fs.writeFileSync(path.join(victim, 'keep.txt'), 'mine');
  fs.symlinkSync(victim, path.join(root, left, 'link-dir'));
  fs.symlinkSync(path.join(victim, 'keep.txt'), path.join(root, left, 'link-file'));

  // The next driver's start removes it; its own profile stays through a later start.
  const live = await launched(root);
  try {
    const held = fresh(root);
    assert.equal(held.length, 1, `only the live driver's profile is left: ${held}`);
    assert.notEqual(held[0], left);
    assert.equal(fs.readFileSync(path.join(victim, 'keep.txt'), 'utf8'), 'mine', 'nothing followed a link');
    const next = await connect(desk, { env: { QUV_DRIVER_BROWSER_PROFILE_ROOT: root } });
    try {
      await next.client.listTools();
      assert.deepEqual(fresh(root), held, 'a start leaves the profile a live driver holds');
      const state = await live.mcp.call('get_browser_state', { ...live.tab, session: 'agent' });
      assert.notEqual(state.isError, true, `the live browser still works: ${JSON.stringify(state)}`);
    } finally {
      await next.close();
    }
  } finally {
    await live.mcp.close();
  }
});
