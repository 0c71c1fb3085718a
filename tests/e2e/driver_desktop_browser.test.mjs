// The built `quv-driver mcp` with a driver-owned Chromium on a real X11
// desktop, through the npm MCP SDK's client: the page outline after typing,
// the page text, what an isolated profile leaves once the driver ends, and
// the browser actions' refusals when the browser or its page fails them.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startServe, waitFor } from './driver_run.mjs';
import { connect, startDesktop, stopSavingNothing, textOf } from './driver_desktop_run.mjs';

const { default: CDP } = await import(path.join(process.env.VELMORAN_SOURCE_DIR,
  'tests/peers/node_modules/chrome-remote-interface/index.js'));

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

// What the pages report back (POST /seen), and downloads the test holds open.
const report = '<script>function report(what) { fetch("/seen", { method: "POST", body: what }); }</script>';
const pages = {
  '/form': form,
  '/type': `<!doctype html><title>Type</title><input aria-label="Name" oninput="report('typed:' + this.value.length)">${report}`,
  '/dialog': `<!doctype html><title>Dialog</title><button onclick="report('confirmed:' + confirm('Proceed?'))">Ask</button>${report}`,
  '/files': '<!doctype html><title>Files</title><a href="/slow.bin" download>Slow file</a> <a href="/fast.txt" download>Fast file</a>',
};
const reported = [];
const held = [];

let desk;
let server;
let base;
before(async () => {
  desk = await startDesktop('quv_desktop_browser_');
  server = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/seen') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => { reported.push(body); res.end(); });
      return;
    }
    if (req.url === '/slow.bin') {
      // Some bytes, then nothing until the test lets it end.
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': '2000000' });
      res.write(Buffer.alloc(1000));
      held.push(res);
      return;
    }
    if (req.url === '/fast.txt') {
      res.writeHead(200, { 'content-type': 'text/plain', 'content-disposition': 'attachment; filename="fast.txt"' });
      res.end('fast bytes');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(pages[req.url] ?? '<!doctype html><title>Second</title><p>second</p>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(() => {
  for (const res of held) res.destroy();
  server?.close();
  stopSavingNothing(desk);
});

const profileRoot = (name) => path.join(desk.dir, name);
const fresh = (root) => (fs.existsSync(root) ? fs.readdirSync(root).filter((n) => n.startsWith('isolated-')) : []);

function read(program, args) {
  try { return execFileSync(program, args, { env: desk.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }); }
  catch { return ''; }
}

// A driver with a launched browser on a fresh profile, bound to its page
// (`args` after `mcp`; a daemon's clients give its socket).
async function launched(root, env = {}, args = [], session = 'agent') {
  const mcp = await connect(desk, { args, env: { QUV_DRIVER_BROWSER_PROFILE_ROOT: root, ...env } });
  const prepared = await mcp.call('browser_prepare', { allow_launch: true, profile: { mode: 'isolated_new' },
    session });
  assert.equal(prepared.structuredContent?.status, 'prepared', JSON.stringify(prepared));
  const pid = prepared.structuredContent.browser_pid;
  let window = 0;
  await waitFor(() => {
    const ids = read('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]).split('\n').filter((l) => l);
    window = Number(ids.find((id) => read('xwininfo', ['-id', id]).includes('Width: 900')) ?? 0);
    return window !== 0;
  }, 'the browser window', 60000);
  const bound = await mcp.call('get_browser_state', { pid, window_id: window, session });
  assert.equal(bound.structuredContent?.status, 'bound', JSON.stringify(bound));
  const tab = { target_id: bound.structuredContent.target_id, tab_id: bound.structuredContent.tabs[0].tab_id };
  return { mcp, pid, window, tab };
}

// The tab on a page of the test's server, read once it shows `words`.
async function open(b, page, words) {
  const nav = await b.mcp.call('browser_navigate', { ...b.tab, url: `${base}${page}`, session: 'agent' });
  assert.notEqual(nav.isError, true, JSON.stringify(nav));
  let text = '';
  await waitFor(async () => (text = await outline(b, { loading: true })).includes(words), `the page ${page}`, 30000);
  return text;
}

const refOf = (b, role, name) => b.state.structuredContent.refs.find((n) => n.role === role && n.name === name)?.ref;

// A refusal as browser tools give it: the text "refused (<code>): <message>",
// `message` matched against its first line (a "Next: " hint may follow);
// the structured content is the refusal body, or the action outcome the
// engine makes of it for action tools.
function refusedWith(r, code, message, effect = 'refused') {
  const m = textOf(r).match(/^refused \(([a-z_]+)\): ([^]*)$/);
  assert.ok(m, JSON.stringify(r));
  assert.equal(m[1], code, JSON.stringify(r));
  assert.match(m[2].split('\n')[0], message);
  const s = r.structuredContent;
  if (s?.effect !== undefined) assert.equal(s.effect, effect, JSON.stringify(r));
  else assert.deepEqual([s?.status, s?.refusal?.code, s?.refusal?.message.split('\n')[0]], ['refused', code, m[2].split('\n')[0]]);
  return { message: m[2], structured: s };
}

// A DevTools client of the test's own on the driver's browser, found by its
// profile's port file.
async function devtools(root) {
  const [profile] = fresh(root);
  const [port, where] = fs.readFileSync(path.join(root, profile, 'DevToolsActivePort'), 'utf8').split('\n');
  return CDP({ target: `ws://127.0.0.1:${port}${where}` });
}

// While a page loads, the browser may replace its DevTools connection
// mid-read; the driver then answers "read it again", which `loading` does.
async function outline(b, { loading = false } = {}) {
  const state = await b.mcp.call('get_browser_state', { ...b.tab, session: 'agent' });
  if (loading && state.structuredContent?.refusal?.code === 'browser_route_unavailable') return '';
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

test('a fresh profile is gone once the driver ends, even right after end_session or on SIGTERM', async () => {
  const gone = (pid) => () => {
    try { process.kill(pid, 0); return false; } catch { return true; }
  };
  // A client that finds the driver slow to end after closing its input
  // sends SIGTERM, at any point of the clean-up: here at once.
  const endings = {
    end_session: async (b) => {
      const ended = await b.mcp.call('end_session', { session: 'agent' });
      assert.notEqual(ended.isError, true, JSON.stringify(ended));
      await b.mcp.close();
    },
    close: (b) => b.mcp.close(),
    'close then SIGTERM': async (b) => {
      const closing = b.mcp.close();
      process.kill(b.mcp.pid, 'SIGTERM');
      await closing;
    },
    SIGTERM: async (b) => {
      process.kill(b.mcp.pid, 'SIGTERM');
      await waitFor(gone(b.mcp.pid), 'the driver to end on SIGTERM', 30000);
      await b.mcp.close();
    },
  };
  for (const [ending, end] of Object.entries(endings)) {
    const root = profileRoot(`fresh-${ending.replaceAll(' ', '-')}`);
    const b = await launched(root);
    assert.equal(fresh(root).length, 1, `${ending}: the fresh profile is there while the browser runs`);
    await end(b);
    await waitFor(gone(b.mcp.pid), 'the driver to end', 30000);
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

test('typing cut off by a lost DevTools connection says how far it got and that the page needs reading', async () => {
  const root = profileRoot('cut');
  const b = await launched(root);
  try {
    await open(b, '/type', 'Name');
    const ref = refOf(b, 'textbox', 'Name');
    assert.ok(ref, JSON.stringify(b.state.structuredContent.refs));
    const requested = 2000;
    const typing = b.mcp.call('browser_type', { ...b.tab, ref, text: 'x'.repeat(requested), mode: 'keystrokes',
      session: 'agent' });
    await waitFor(() => reported.includes('typed:3'), 'the first characters on the page', 60000);
    // The browser goes with its process group: its DevTools socket drops mid-word.
    process.kill(-b.pid, 'SIGKILL');
    const r = await typing;
    const refusal = refusedWith(r, 'browser_input_incomplete',
      new RegExp(`^trusted Input typing stopped after (\\d+) of ${requested} character\\(s\\): CDP socket closed`),
      'partial');
    const delivered = Number(refusal.message.match(/after (\d+) of/)[1]);
    assert.ok(delivered >= 2 && delivered < requested, refusal.message);
    assert.deepEqual(refusal.structured.delivery, { delivered_count: delivered, mode: 'background' });
    assert.doesNotMatch(JSON.stringify(r), /xxxxxxxx/, 'the typed text is never echoed');
  } finally {
    await b.mcp.close();
  }
});

test('a stop ends typing into a page within seconds, answered as of unknown outcome, in process and through serve', async () => {
  const root = profileRoot('stopped');
  const place = { ...desk.place, socket: path.join(desk.dir, 'stop.sock'), pidFile: path.join(desk.dir, 'stop.pid') };
  const daemon = await startServe(place, ['--socket', place.socket, '--pid-file', place.pidFile],
    { ...desk.env, QUV_DRIVER_BROWSER_PROFILE_ROOT: root });
  desk.stops.push(() => daemon.stop());
  const ended = (pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').startsWith('Z');
    } catch {
      return true;
    }
  };
  for (const [name, args, served] of [['mcp', [], null], ['serve', ['--socket', place.socket], daemon]]) {
    const b = await launched(root, {}, args);
    reported.length = 0;
    await open(b, '/type', 'Name');
    const requested = 2000;
    const typing = b.mcp.call('browser_type', { ...b.tab, ref: refOf(b, 'textbox', 'Name'), text: 'x'.repeat(requested),
      mode: 'keystrokes', session: 'agent' });
    await waitFor(() => reported.includes('typed:3'), 'the first characters on the page', 60000);
    const runner = served ? served.child.pid : b.mcp.pid;
    const at = Date.now();
    process.kill(runner, 'SIGTERM');
    const r = await typing;
    // Typing the rest would take most of a minute.
    assert.ok(Date.now() - at < 20000, `${name}: the answer came ${Date.now() - at} ms after the stop`);
    assert.equal(r.isError, true, name);
    assert.match(textOf(r), /^the driver stopped while browser_type ran; the tool may have executed\. Verify state before retrying\./,
      name);
    assert.equal(r.structuredContent?.execution_state, 'unknown', name);
    await waitFor(() => ended(runner), `${name} to end after the stop`, 20000);
    const landed = Math.max(...reported.filter((w) => w.startsWith('typed:')).map((w) => Number(w.slice(6))));
    assert.ok(landed < requested, `${name}: ${landed} characters landed`);
    await b.mcp.close().catch(() => {});
  }
});

test('dialog calls with no dialog open, or on a tab whose page went away, are refused and resolve nothing', async () => {
  const root = profileRoot('dialogs');
  const b = await launched(root);
  const own = await devtools(root);
  try {
    await open(b, '/dialog', 'Ask');
    const dialog = (args) => b.mcp.call('browser_dialog', { ...b.tab, session: 'agent', ...args });
    const none = await dialog({ action: 'inspect' });
    assert.equal(none.structuredContent?.present, false, JSON.stringify(none));
    refusedWith(await dialog({ action: 'accept', dialog_id: 'dialog-0', delivery_mode: 'foreground' }),
      'browser_action_unavailable', /^no current page-owned JavaScript dialog exists on the exact tab$/);

    // A confirm the page opened, whose tab then closes with it open; the browser lives on in another tab.
    const ask = refOf(b, 'button', 'Ask');
    const clicked = await b.mcp.call('browser_click', { ...b.tab, ref: ask, input_route: 'dom_event', session: 'agent' });
    assert.notEqual(clicked.isError, true, JSON.stringify(clicked));
    let id;
    await waitFor(async () => (id = (await dialog({ action: 'inspect' })).structuredContent?.dialog_id), 'the confirm',
      30000);
    const { targetInfos } = await own.Target.getTargets();
    const page = targetInfos.find((t) => t.type === 'page' && t.url === `${base}/dialog`);
    assert.ok(page, JSON.stringify(targetInfos));
    await own.Target.createTarget({ url: 'about:blank' });
    await own.Target.closeTarget({ targetId: page.targetId });
    await waitFor(async () => !(await own.Target.getTargets()).targetInfos.some((t) => t.targetId === page.targetId),
      'the tab to close', 30000);
    for (const action of ['inspect', 'accept']) {
      refusedWith(await dialog({ action, dialog_id: id, delivery_mode: 'foreground' }), 'browser_tab_not_found',
        new RegExp(`^tab ${b.tab.tab_id} no longer has a live CDP page target: it was closed$`));
    }
    assert.ok(!reported.some((s) => s.startsWith('confirmed:')), `the confirm was never answered: ${reported}`);
  } finally {
    await own.close();
    await b.mcp.close();
  }
});

test('navigation under a capability manifest goes only to the origins it lists', async () => {
  const root = profileRoot('manifest');
  const manifest = path.join(desk.dir, 'manifest.yaml');
  fs.writeFileSync(manifest, ['version: 3', 'expires_after: 1h', 'idle_timeout: 30m', 'allow:',
    '  tools: [browser_prepare, get_browser_state, browser_navigate, start_session, end_session]',
    // The browser's window is known only once it runs: its program admits it.
    'resources:', '  apps: [{executable: /usr/lib/chromium/chromium, windows: all}]', '  browser:', '    profiles: [{kind: isolated_new}]',
    `    origins: ["${base}", "about:blank"]`, ''].join('\n'));
  const b = await launched(root, { QUV_DRIVER_PERMISSION_MODE: 'bounded', QUV_DRIVER_CAPABILITY_MANIFEST_FILE: manifest,
    QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED: '1' });
  try {
    await open(b, '/form', 'Second page');
    const elsewhere = base.replace('127.0.0.1', 'localhost');
    const outside = await b.mcp.call('browser_navigate', { ...b.tab, url: `${elsewhere}/second`, session: 'agent' });
    assert.equal(outside.isError, true, JSON.stringify(outside));
    assert.match(textOf(outside), /^Permission denied: the live browser origin is outside the capability manifest(\n|$)/);
    const state = await outline(b);
    assert.match(state, /Second page/, 'the tab stayed on the listed origin');
    assert.equal(b.state.structuredContent.page?.url ?? `${base}/form`, `${base}/form`);
    await open(b, '/second', 'second');
  } finally {
    await b.mcp.close();
  }
});

// The daemon's connection ends with a download in flight: whether its call
// is dropped or runs on to its end, nothing of the unfinished download stays
// in the folder it approved, and the daemon's next download runs.
test('a download call whose connection went away leaves nothing in its folder', async () => {
  const root = profileRoot('dropped');
  const env = { ...desk.env, QUV_DRIVER_BROWSER_PROFILE_ROOT: root };
  const place = { ...desk.place, socket: path.join(desk.dir, 'drop.sock'), pidFile: path.join(desk.dir, 'drop.pid') };
  const daemon = await startServe(place, ['--socket', place.socket, '--pid-file', place.pidFile], env);
  desk.stops.push(() => daemon.stop());
  const through = ['--socket', place.socket];
  const browsers = [];
  let next;
  try {
    const first = await launched(root, {}, through);
    browsers.push(first.pid);
    await open(first, '/files', 'Fast file');
    const approved = fs.mkdtempSync(path.join(desk.dir, 'approved-'));
    const slow = first.mcp.call('browser_download', { ...first.tab, ref: refOf(first, 'link', 'Slow file'),
      destination_root: approved, session: 'agent' }).catch((e) => e);
    await waitFor(() => held.length > 0 && fs.readdirSync(approved).length > 0, 'the slow download under way', 30000);
    process.kill(first.mcp.pid, 'SIGKILL');
    await slow;

    // Another session of the same daemon downloads once the process-wide download is free.
    next = await launched(root, {}, through, 'next');
    browsers.push(next.pid);
    const nav = await next.mcp.call('browser_navigate', { ...next.tab, url: `${base}/files`, session: 'next' });
    assert.notEqual(nav.isError, true, JSON.stringify(nav));
    let ref;
    await waitFor(async () => {
      const state = await next.mcp.call('get_browser_state', { ...next.tab, session: 'next' });
      ref = state.structuredContent?.refs?.find((n) => n.role === 'link' && n.name === 'Fast file')?.ref;
      return ref;
    }, 'the files page', 30000);
    const other = fs.mkdtempSync(path.join(desk.dir, 'approved-'));
    const fast = await next.mcp.call('browser_download', { ...next.tab, ref, destination_root: other, session: 'next' });
    assert.equal(fast.structuredContent?.status, 'completed', JSON.stringify(fast));
    assert.equal(fs.readFileSync(path.join(other, fast.structuredContent.download_id), 'utf8'), 'fast bytes');
    await waitFor(() => fs.readdirSync(approved).length === 0,
      `the unfinished download gone from its folder: ${fs.readdirSync(approved)}`, 60000);
  } finally {
    for (const res of held.splice(0)) res.destroy();
    await next?.mcp.close();
    daemon.stop();
    for (const pid of browsers) { try { process.kill(-pid, 'SIGKILL'); } catch { /* ended */ } }
  }
});

// A Chromium of the person's own, with remote debugging on, attached under
// the start-up grant: motion emulation stays with the driver's own browsers.
test('browser_motion_policy is refused on a binding of an existing profile', async () => {
  const profile = fs.mkdtempSync(path.join(desk.dir, 'own-profile-'));
  const own = spawn('/usr/bin/chromium', ['--remote-debugging-port=0', `--user-data-dir=${profile}`, '--no-first-run',
    '--no-default-browser-check', '--window-size=800,600', ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
    'about:blank'], { env: desk.env, stdio: 'ignore', detached: true });
  desk.stops.push(() => process.kill(-own.pid, 'SIGKILL'));
  const mcp = await connect(desk, { args: ['--grant', 'existing-profile'] });
  try {
    await waitFor(() => fs.existsSync(path.join(profile, 'DevToolsActivePort')), 'the browser\'s endpoint', 60000);
    let window = 0;
    await waitFor(() => {
      const ids = read('xdotool', ['search', '--onlyvisible', '--pid', String(own.pid)]).split('\n').filter((l) => l);
      window = Number(ids.find((id) => read('xwininfo', ['-id', id]).includes('Width: 800')) ?? 0);
      return window !== 0;
    }, 'the browser window', 60000);
    const prepared = await mcp.call('browser_prepare', { strategy: { kind: 'existing_profile' }, pid: own.pid,
      window_id: window, session: 'agent' });
    assert.equal(prepared.structuredContent?.lifecycle, 'attached_existing_profile', JSON.stringify(prepared));
    assert.equal(prepared.structuredContent?.side_effects?.restored_frontmost_app, false, JSON.stringify(prepared));
    // Bound once its tab is on the blank page. A page named on the command line is listed under its URL
    // before it commits; until then its frame has no origin to prove, and an action there is refused.
    let bound;
    await waitFor(async () => {
      bound = await mcp.call('get_browser_state', { pid: own.pid, window_id: window, session: 'agent' });
      return bound.structuredContent?.tabs?.[0]?.url === 'about:blank';
    }, `the page in the bound tab: ${JSON.stringify(bound)}`, 30000);
    assert.equal(bound.structuredContent?.status, 'bound', JSON.stringify(bound));
    const tab = { target_id: bound.structuredContent.target_id, tab_id: bound.structuredContent.tabs[0].tab_id };
    for (const mode of ['reduce', 'default']) {
      refusedWith(await mcp.call('browser_motion_policy', { ...tab, mode, session: 'agent' }), 'browser_consent_required',
        /^browser_motion_policy applies only to a driver-owned isolated browser$/);
    }
  } finally {
    await mcp.close();
    try { process.kill(-own.pid, 'SIGKILL'); } catch { /* ended */ }
  }
});
