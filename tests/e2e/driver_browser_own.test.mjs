// The person's own Chromium, started as a person starts it, driven through
// the built `quv-driver mcp` in standard mode with the npm MCP SDK's client,
// in process and through a `serve` daemon, on a managed X desktop: attached
// under the start-up grant, bound, navigated, read and clicked, also when a
// page that never answers holds its tab; and a download the driver's SIGTERM
// cuts short leaves nothing in the folder it was approved into, in the
// person's browser or in one the driver launched.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startServe, waitFor } from './driver_run.mjs';
import { connect, fronts, savedDownloads, startDesktop, stopSavingNothing } from './driver_desktop_run.mjs';

const pages = {
  '/press': '<!doctype html><title>Press</title><p id=said>not yet</p>'
    + '<button onclick="said.textContent = \'pressed\'">Press me</button>',
  '/files': '<!doctype html><title>Files</title><a href="/slow.bin" download>Slow file</a> '
    + '<a href="/notes.txt">Notes</a>',
};

let desk;
let server;
let base;
// A server that takes connections and never answers them.
let hanging;
// The responses of /slow.bin the test holds open, and whether each one's
// connection has closed.
const held = [];

before(async () => {
  desk = await startDesktop('quv_browser_own_');
  server = http.createServer((req, res) => {
    if (req.url === '/notes.txt') {
      res.writeHead(200, { 'content-type': 'text/plain', 'content-disposition': 'attachment' });
      res.end('notes\n');
      return;
    }
    if (req.url === '/slow.bin') {
      // Some bytes, then nothing until the test lets it go.
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': '4000000' });
      res.write(Buffer.alloc(100000));
      const entry = { res, closed: false };
      res.on('close', () => { entry.closed = true; });
      held.push(entry);
      return;
    }
    res.writeHead(pages[req.url] ? 200 : 404, { 'content-type': 'text/html; charset=utf-8' });
    res.end(pages[req.url] ?? '');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  const silent = [];
  const listener = net.createServer((socket) => silent.push(socket));
  await new Promise((r) => listener.listen(0, '127.0.0.1', r));
  hanging = { url: `http://127.0.0.1:${listener.address().port}/`, close: () => {
    for (const socket of silent) socket.destroy();
    listener.close();
  } };
});

after(() => {
  for (const { res } of held) res.destroy();
  hanging?.close();
  server?.close();
  stopSavingNothing(desk);
});

function read(program, args) {
  try {
    return execFileSync(program, args, { env: desk.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
}

const ended = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').startsWith('Z');
  } catch {
    return true;
  }
};

function ok(r) {
  assert.notEqual(r.isError, true, JSON.stringify(r));
  assert.notEqual(r.structuredContent?.status, 'refused', JSON.stringify(r));
  assert.notEqual(r.structuredContent?.effect, 'refused', JSON.stringify(r));
}

// The visible top-level window of `pid` that is no 10 by 10 client leader.
async function windowOf(pid) {
  let window = 0;
  await waitFor(() => {
    const ids = read('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]).split('\n').filter((l) => l);
    window = Number(ids.find((id) => !/Width: 10\n[^]*Height: 10\n/.test(read('xwininfo', ['-id', id]))) ?? 0);
    return window !== 0;
  }, `a window of the browser ${pid}`, 60000);
  return window;
}

// A Chromium as a person starts it: remote debugging on a port it picks,
// a profile folder of their own (with the settings `preferences` gives), a
// page to open.
async function ownChromium(page, preferences) {
  const profile = fs.mkdtempSync(path.join(desk.dir, 'own-profile-'));
  if (preferences) {
    // A profile that ran before: a first run would start from the browser's
    // initial preferences instead.
    fs.writeFileSync(path.join(profile, 'First Run'), '');
    fs.mkdirSync(path.join(profile, 'Default'));
    fs.writeFileSync(path.join(profile, 'Default', 'Preferences'), JSON.stringify(preferences));
  }
  const own = spawn('/usr/bin/chromium', ['--remote-debugging-port=0', `--user-data-dir=${profile}`,
    ...(process.getuid() === 0 ? ['--no-sandbox'] : []), page], { env: desk.env, stdio: 'ignore', detached: true });
  desk.stops.push(() => { try { process.kill(-own.pid, 'SIGKILL'); } catch { /* ended */ } });
  return { pid: own.pid, window: await windowOf(own.pid), stop: () => process.kill(-own.pid, 'SIGKILL') };
}

// The person's browser attached and bound in `session`: its tab.
async function attach(mcp, own, session) {
  const prepared = await mcp.call('browser_prepare', { strategy: { kind: 'existing_profile' }, pid: own.pid,
    window_id: own.window, session });
  assert.equal(prepared.structuredContent?.lifecycle, 'attached_existing_profile', JSON.stringify(prepared));
  const bound = await mcp.call('get_browser_state', { pid: own.pid, window_id: own.window, session });
  assert.equal(bound.structuredContent?.status, 'bound', JSON.stringify(bound));
  assert.equal(bound.structuredContent.endpoint_access_class, 'existing_profile_approved', JSON.stringify(bound));
  return { target_id: bound.structuredContent.target_id, tab_id: bound.structuredContent.tabs[0].tab_id, session };
}

// The tab's semantic read once its outline shows `words`.
async function readShowing(mcp, tab, words) {
  let r;
  await waitFor(async () => {
    r = await mcp.call('get_browser_state', tab);
    return r.structuredContent?.outline?.includes(words);
  }, `a read that shows ${words}`, 30000).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(r)}`));
  return r;
}

// A driver with the start-up grant: in process, or a daemon started with
// it and a client of its socket.
async function driverWith(throughServe, name, env = {}) {
  if (!throughServe) return { mcp: await connect(desk, { args: ['--grant', 'existing-profile'], env }) };
  const socket = path.join(desk.dir, `${name}.sock`);
  const daemon = await startServe(desk.place, ['--socket', socket, '--grant', 'existing-profile'],
    { ...desk.env, ...env });
  desk.stops.push(() => daemon.stop());
  return { mcp: await connect(desk, { args: ['--socket', socket], env }), daemon };
}

// A page that never answers holds its tab: the browser answers none of the
// page's own commands while a navigation is in flight, and a tab's first
// document has no address until its first navigation commits. A navigation
// elsewhere still takes the tab out of it.
describe("the person's own Chromium", () => {
  const cases = [
    ['started on about:blank and sent to a page that never answers', 'about:blank', true],
    ['started on a page that never answers', 'hang', false],
  ];
  for (const [name, front] of fronts) {
    for (const [what, start, navigateFirst] of cases) {
      test(`${what}: attached, bound, navigated elsewhere, read and clicked, ${name}`, async () => {
        const own = await ownChromium(start === 'hang' ? hanging.url : start);
        const { mcp, daemon } = await driverWith(front, `own-${navigateFirst ? 'sent' : 'started'}`);
        try {
          const tab = await attach(mcp, own, 'agent');
          if (navigateFirst) {
            const held = await mcp.call('browser_navigate', { ...tab, url: hanging.url });
            assert.equal(held.structuredContent?.refusal?.code, 'browser_route_unavailable', JSON.stringify(held));
          }
          ok(await mcp.call('browser_navigate', { ...tab, url: `${base}/press` }));
          const page = await readShowing(mcp, tab, 'Press me');
          assert.equal(page.structuredContent.page?.url, `${base}/press`, JSON.stringify(page));
          const button = page.structuredContent.refs.find((e) => e.role === 'button' && e.name === 'Press me');
          assert.ok(button, JSON.stringify(page));
          // A trusted click: Chromium's window may come forward for it on X11.
          ok(await mcp.call('browser_click', { ...tab, ref: button.ref, delivery_mode: 'foreground' }));
          await readShowing(mcp, tab, 'pressed');
        } finally {
          await mcp.close();
          daemon?.stop();
          own.stop();
        }
      });
    }
  }
});

// The person's own download setting stays theirs: a download a navigation
// or a click meets goes where their settings send it, also once
// browser_download has saved one into its approved folder, and never into
// the Downloads folder of their HOME.
describe("the person's own download setting", () => {
  for (const [name, front] of fronts) {
    test(`decides where their downloads go, before and after browser_download, ${name}`, async () => {
      const theirs = fs.mkdtempSync(path.join(desk.dir, 'their-downloads-'));
      const own = await ownChromium('about:blank', { download: { default_directory: theirs,
        prompt_for_download: false } });
      const { mcp, daemon } = await driverWith(front, 'own-setting');
      try {
        const tab = await attach(mcp, own, 'agent');
        ok(await mcp.call('browser_navigate', { ...tab, url: `${base}/files` }));
        const navigated = await mcp.call('browser_navigate', { ...tab, url: `${base}/notes.txt` });
        assert.equal(navigated.structuredContent?.refusal?.code, 'browser_action_unavailable', JSON.stringify(navigated));
        assert.match(navigated.content[0].text, /is a download, not a page/);
        assert.match(navigated.content[0].text, /its own download settings/);
        await waitFor(() => fs.readdirSync(theirs).length === 1, 'the download in their folder', 30000);
        const page = await readShowing(mcp, tab, 'Notes');
        const link = page.structuredContent.refs.find((e) => e.role === 'link' && e.name === 'Notes');
        const approved = fs.mkdtempSync(path.join(desk.dir, 'approved-'));
        ok(await mcp.call('browser_download', { ...tab, ref: link.ref, destination_root: fs.realpathSync(approved) }));
        assert.equal(fs.readdirSync(approved).length, 1);
        const clicked = await mcp.call('browser_click', { ...tab, ref: link.ref, delivery_mode: 'foreground' });
        ok(clicked);
        assert.match(clicked.content[0].text, /started a download, which the browser handles as its own download/);
        await waitFor(() => fs.readdirSync(theirs).length === 2, 'the second download in their folder', 30000);
        assert.equal(fs.readdirSync(approved).length, 1);
        assert.deepEqual(savedDownloads(desk), []);
      } finally {
        await mcp.close();
        daemon?.stop();
        own.stop();
      }
    });
  }
});

// SIGTERM to the driver while a download is under way: once the driver has
// ended, the approved folder holds nothing of it. The person's browser lives
// on, so its download must have been stopped too, not merely its file
// removed; a browser the driver launched ends with it.
describe('a download cut short by SIGTERM', () => {
  for (const [name, front] of fronts) {
    for (const browser of ['own', 'launched']) {
      test(`leaves nothing in the approved folder, ${browser === 'own' ? "the person's browser" : 'a launched browser'}, ${name}`, async () => {
        const root = path.join(desk.dir, `profiles-${browser}-${front ? 'serve' : 'mcp'}`);
        const { mcp, daemon } = await driverWith(front, `download-${browser}`,
          { QUV_DRIVER_BROWSER_PROFILE_ROOT: root });
        let own;
        let tab;
        let browserPid;
        if (browser === 'own') {
          own = await ownChromium('about:blank');
          browserPid = own.pid;
          tab = await attach(mcp, own, 'agent');
        } else {
          const prepared = await mcp.call('browser_prepare', { allow_launch: true, profile: { mode: 'isolated_new' },
            session: 'agent' });
          assert.equal(prepared.structuredContent?.status, 'prepared', JSON.stringify(prepared));
          browserPid = prepared.structuredContent.browser_pid;
          const window = await windowOf(browserPid);
          const bound = await mcp.call('get_browser_state', { pid: browserPid, window_id: window, session: 'agent' });
          assert.equal(bound.structuredContent?.status, 'bound', JSON.stringify(bound));
          tab = { target_id: bound.structuredContent.target_id, tab_id: bound.structuredContent.tabs[0].tab_id,
            session: 'agent' };
        }
        try {
          ok(await mcp.call('browser_navigate', { ...tab, url: `${base}/files` }));
          const page = await readShowing(mcp, tab, 'Slow file');
          const link = page.structuredContent.refs.find((e) => e.role === 'link' && e.name === 'Slow file');
          const approved = fs.mkdtempSync(path.join(desk.dir, 'approved-'));
          const first = held.length;
          const downloading = mcp.call('browser_download', { ...tab, ref: link.ref, destination_root: approved })
            .catch((e) => e);
          await waitFor(() => held.length > first && fs.readdirSync(approved).length > 0, 'the download under way',
            30000);
          const driverPid = daemon ? daemon.child.pid : mcp.pid;
          process.kill(driverPid, 'SIGTERM');
          // The refusal comes before the driver ends, with its own next step.
          const answer = await downloading;
          assert.equal(answer.structuredContent?.refusal?.detail?.reason, 'driver_stopping', JSON.stringify(answer));
          assert.match(answer.structuredContent.hint, /The driver stopped while the download ran/);
          await waitFor(() => ended(driverPid), 'the driver to end on SIGTERM', 30000);
          assert.deepEqual(fs.readdirSync(approved), [], 'nothing of the download is left once the driver has ended');
          if (own) {
            // The browser stopped the download: it closed its request, and
            // the rest of the file never lands.
            await waitFor(() => held[first].closed, 'the browser to stop its download', 30000);
            assert.ok(!ended(own.pid), "the person's browser lives on");
          } else {
            await waitFor(() => ended(browserPid), 'the launched browser to end with its driver', 30000);
          }
          held[first].res.end();
          assert.deepEqual(fs.readdirSync(approved), [], 'nothing of the download is left once its browser let go');
        } finally {
          await mcp.close().catch(() => {});
          daemon?.stop();
          own?.stop();
        }
      });
    }
  }
});
