// Where real pages push the browser tools, through the built `quv-driver
// mcp` in standard mode with the MCP SDK's client, in process and through a
// `serve` daemon, on a managed X desktop with a driver-launched Chromium:
// a page that opens dialog after dialog, a page too large to read whole, a
// form whose outline must nest as the page does, refs an agent can read in
// the text, hints that name the call that helps, downloads kept private,
// and a launched browser that ends with its driver however the driver ends.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { waitFor } from './driver_run.mjs';
import { connect, connectFront, describeResult, fronts, launchBrowser, ok, startBrowserDesktop, stopSavingNothing,
  textOf } from './driver_desktop_run.mjs';

const form = '<!doctype html><title>Form</title><form><label>Name <input></label><label>Notes <textarea></textarea>'
  + '</label><label>Color <select><option>Red</option><option>Green</option></select></label><label>'
  + '<input type=checkbox> Agree</label><button type=button>Click me</button><a href=/f download>Download</a></form>';

// 200,000 elements: 100,000 rows of a div and a span.
function writeLarge(res) {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.write('<!doctype html><title>Large</title><body>'
    + '<script>addEventListener("load", () => fetch("/loaded", { method: "POST" }))</script>');
  for (let i = 0; i < 100000; i += 1000) {
    let chunk = '';
    for (let j = i; j < i + 1000; ++j) chunk += `<div><span>row ${j}</span></div>`;
    res.write(chunk);
  }
  res.end('</body>');
}

// The pages by path: their headers and body (`writeLarge` streams its own).
const pages = {
  '/f': [{ 'content-type': 'text/plain', 'content-disposition': 'attachment; filename="f.txt"' }, 'private bytes'],
  '/reloading': [{ 'content-type': 'text/html' }, '<!doctype html><title>Reloading</title>'
    + '<button onclick="document.title = 1">Go</button><script>'
    + 'if ((sessionStorage.n = Number(sessionStorage.n || 0) + 1) < 100) setTimeout(() => location.reload(), 60)'
    + '</script>'],
  '/alerts': [{ 'content-type': 'text/html' }, '<!doctype html><title>Alerts</title><p>Alerts</p>'
    + '<script>setTimeout(() => { for (let i = 0; i < 50; i++) alert("x" + i); }, 500)</script>'],
  '/form': [{ 'content-type': 'text/html' }, form],
};

// The site; `loads` gets a time for each load of the large page.
function startSite() {
  const loads = [];
  const server = http.createServer((req, res) => {
    if (req.url === '/loaded') loads.push(Date.now());
    if (req.url === '/large') {
      writeLarge(res);
      return;
    }
    const [headers, body] = pages[req.url] ?? [{}, ''];
    res.writeHead(pages[req.url] ? 200 : 204, headers);
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: (p) => `http://127.0.0.1:${server.address().port}${p}`, loads, close: () => server.close(),
  })));
}

const codeOf = (r) => r.structuredContent?.refusal?.code ?? r.structuredContent?.error?.code;

function refused(r, code) {
  assert.ok(r.isError === true || r.structuredContent?.status === 'refused' || r.structuredContent?.effect === 'refused',
    `expected a refusal: ${describeResult(r)}`);
  if (code) assert.equal(codeOf(r), code, describeResult(r));
}

const alive = (pid) => {
  try {
    return !fs.readFileSync(`/proc/${pid}/status`, 'utf8').includes('State:\tZ');
  } catch {
    return false;
  }
};

// The limit of a call that names none.
const limit = 90000;

let desktop;
let site;

before(async () => {
  ({ desktop, site } = await startBrowserDesktop('quv_browser_faults_', startSite));
});

after(() => stopSavingNothing(desktop));

for (const [front, throughServe] of fronts) {
  describe(front, () => {
    let c;
    let tab;
    const session = 'faults';
    const at = (extra) => ({ target_id: tab.target_id, tab_id: tab.tab_id, session, ...extra });
    const go = async (p) => ok(await c.call('browser_navigate', at({ url: site.url(p) })));
    // The page's semantic read, once its outline shows `words`.
    const readShowing = async (words) => {
      let r;
      await waitFor(async () => {
        r = await c.call('get_browser_state', at());
        return r.structuredContent?.outline?.includes(words);
      }, `a read that shows ${words}`, 30000).catch((e) => assert.fail(`${e.message}: ${describeResult(r)}`));
      ok(r);
      return r;
    };

    before(async () => {
      c = await connectFront(desktop, throughServe, { limit });
      ({ tab } = await launchBrowser(c, session));
    });
    after(() => c?.close());

    test('the form outline nests each control under its label and the form, and its text carries the refs', async () => {
      await go('/form');
      const r = await readShowing('Click me');
      const outline = r.structuredContent.outline.split('\n');
      const depthOf = (pattern) => {
        const line = outline.find((l) => pattern.test(l));
        assert.ok(line, `${pattern} in\n${outline.join('\n')}`);
        return line.match(/^ */)[0].length / 2;
      };
      const form = depthOf(/- form/);
      const rows = [
        [/- labeltext/, form + 1],
        [/- textbox "Name"/, form + 2],
        [/- combobox "Color"/, form + 2],
        [/- option "Red"/, depthOf(/- combobox "Color"/) + 2],
        [/- checkbox "Agree"/, form + 1],
        [/- button "Click me"/, form + 1],
        [/- link "Download"/, form + 1],
      ];
      for (const [pattern, depth] of rows) assert.equal(depthOf(pattern), depth, `${pattern} in\n${outline.join('\n')}`);

      // Each line of a node with a ref leads with it; the refs are the
      // snapshot's own.
      const refs = new Map([...r.structuredContent.refs, ...r.structuredContent.content_refs].map((e) => [e.ref, e]));
      const text = textOf(r).split('\n');
      for (const [pattern, role, name] of [[/button "Click me"/, 'button', 'Click me'], [/link "Download"/, 'link',
        'Download'], [/checkbox "Agree"/, 'checkbox', 'Agree']]) {
        const line = text.find((l) => pattern.test(l));
        const ref = line?.match(/^ *- \[(p\d+:\d+)\] /)?.[1];
        assert.ok(ref, `a ref leads ${pattern} in\n${text.join('\n')}`);
        assert.equal(refs.get(ref)?.role, role);
        assert.equal(refs.get(ref)?.name, name);
      }

      // The DOM-ref read lists its refs in the text too.
      const dom = await c.call('get_browser_state', at({ format: 'dom_refs_v1' }));
      ok(dom);
      for (const entry of dom.structuredContent.refs.slice(0, 5)) assert.ok(textOf(dom).includes(`[${entry.ref}]`));
    });

    test('a malformed ref is refused as such on the default route', async () => {
      for (const args of [{ ref: 'nonsense' }, { ref: 'p1' }, { ref: 'q3:4' }]) {
        const r = await c.call('browser_click', at(args));
        refused(r, 'browser_ref_stale');
        assert.match(textOf(r), /is not a browser page ref/);
      }
      const pointed = await c.call('browser_pointer', at({ action: 'hover', ref: 'nonsense' }));
      refused(pointed, 'browser_ref_stale');
    });

    test('a click that races a navigation is refused as a stale ref', async () => {
      await go('/reloading');
      const answers = [];
      for (let i = 0; i < 40 && answers.length < 15; ++i) {
        const read = await c.call('get_browser_state', at());
        const go = read.structuredContent?.refs?.find((e) => e.role === 'button');
        if (!go) continue;
        answers.push(await c.call('browser_click', at({ ref: go.ref, input_route: 'dom_event' })));
      }
      assert.ok(answers.length > 0, 'the page could be read between its reloads');
      for (const r of answers) {
        assert.doesNotMatch(textOf(r), /Cannot find context|CDP Runtime\.callFunctionOn failed/, describeResult(r));
        if (r.isError || r.structuredContent?.status === 'refused' || r.structuredContent?.effect === 'refused') {
          assert.equal(codeOf(r), 'browser_ref_stale', describeResult(r));
        }
      }
    });

    test('a download lands readable by the user alone', async () => {
      // A reload the last page began may still win over one navigation.
      let read;
      await waitFor(async () => {
        await go('/form');
        read = await c.call('get_browser_state', at());
        return read.structuredContent?.outline?.includes('Download');
      }, 'the form to be read', 30000);
      const link = read.structuredContent.refs.find((e) => e.role === 'link' && e.name === 'Download');
      assert.ok(link, describeResult(read));
      const root = fs.mkdtempSync(path.join(desktop.place.dir, 'downloads_'));
      const r = await c.call('browser_download', at({ ref: link.ref, destination_root: fs.realpathSync(root) }));
      ok(r);
      const file = path.join(root, r.structuredContent.download_id);
      assert.equal(fs.readFileSync(file, 'utf8'), 'private bytes');
      assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    });

    test('a navigation that fails names the read of the tab as the next call', async () => {
      const closed = http.createServer();
      await new Promise((r) => closed.listen(0, '127.0.0.1', r));
      const port = closed.address().port;
      await new Promise((r) => closed.close(r));
      const r = await c.call('browser_navigate', at({ url: `http://127.0.0.1:${port}/` }));
      refused(r, 'browser_route_unavailable');
      assert.doesNotMatch(textOf(r), /no browser-tool route/);
      assert.equal(r.structuredContent.next_call?.tool, 'get_browser_state', describeResult(r));
      assert.equal(r.structuredContent.next_call.arguments.tab_id, tab.tab_id);
    });

    test('get_browser_state without its arguments says what to pass, and what to do next', async () => {
      const r = await c.call('get_browser_state', { session });
      assert.equal(r.isError, true, describeResult(r));
      assert.match(textOf(r), /pid and an integer window_id .*target_id and tab_id/, describeResult(r));
      const { hint } = r.structuredContent;
      assert.match(hint ?? '', /argument/, describeResult(r));
      assert.ok(textOf(r).endsWith(`\nNext: ${hint}`), describeResult(r));
    });

    test("a page's own alerts do not freeze its reads", async () => {
      await go('/alerts');
      // Every read that meets an open dialog says so, names it and sends the
      // agent to browser_dialog.
      let dialog;
      for (const format of ['semantic_v2', 'dom_refs_v1']) {
        let r;
        await waitFor(async () => {
          r = await c.call('get_browser_state', at({ format }), 30000);
          return r.structuredContent?.status === 'refused';
        }, 'a read that meets the dialog', 30000);
        refused(r, 'browser_action_unavailable');
        dialog = r.structuredContent.refusal.detail.dialog;
        assert.equal(dialog.kind, 'alert', describeResult(r));
        assert.ok(textOf(r).includes(dialog.dialog_id), describeResult(r));
        assert.match(textOf(r), /browser_dialog/);
        assert.doesNotMatch(textOf(r), /does not support this action|no browser-tool route/);
        assert.deepEqual(r.structuredContent.next_call, { tool: 'browser_dialog',
          arguments: { target_id: tab.target_id, tab_id: tab.tab_id, action: 'inspect', session } });
      }
      // A stale dialog id sends the agent to inspect again.
      const stale = await c.call('browser_dialog', at({ action: 'accept', dialog_id: 'dialog-0' }));
      refused(stale, 'browser_action_unavailable');
      assert.equal(stale.structuredContent.next_call?.tool, 'browser_dialog', describeResult(stale));

      // The tab stays usable: the agent accepts the page's fifty alerts one by
      // one and reads. The next alert opens a moment after the last is
      // accepted, so an inspect in between finds none.
      for (let i = 1; i <= 50; ++i) {
        let seen;
        await waitFor(async () => {
          seen = await c.call('browser_dialog', at({ action: 'inspect' }));
          ok(seen);
          return seen.structuredContent.present;
        }, `alert ${i} of 50`, 30000);
        ok(await c.call('browser_dialog', at({ action: 'accept', dialog_id: seen.structuredContent.dialog_id })));
      }
      await readShowing('Alerts');
    });

    test('a page too large to read whole is refused in time, and the tab reads on', async () => {
      const loaded = site.loads.length;
      await go('/large');
      await waitFor(() => site.loads.length > loaded, 'the large page to load', 60000);
      const r = await c.call('get_browser_state', at(), 60000);
      refused(r, 'browser_route_unavailable');
      assert.match(textOf(r), /too large/);
      assert.match(textOf(r), /dom_refs_v1/);
      assert.equal(r.structuredContent.next_call?.arguments?.format, 'dom_refs_v1', describeResult(r));
      // The tab reads on: its socket outlived the refusal.
      await go('/form');
      await readShowing('Click me');
    });
  });
}

describe('a launched browser and its killed driver', () => {
  test('the browser ends with a driver killed outright, in process and through serve', async () => {
    for (const through of [false, true]) {
      const c = await connectFront(desktop, through, { limit });
      const prepared = await c.call('browser_prepare', { allow_launch: true, profile: { mode: 'isolated_new' },
        session: 'killed' });
      ok(prepared);
      const pid = prepared.structuredContent.browser_pid;
      assert.ok(alive(pid));
      if (c.daemon) c.daemon.child.kill('SIGKILL');
      else process.kill(c.pid, 'SIGKILL');
      await waitFor(() => !alive(pid), `the browser of the ${through ? 'daemon' : 'driver'} to end`, 30000);
      await c.close().catch(() => {});
    }
  });

  test('a start ends what still runs on an abandoned fresh profile before removing it', async () => {
    const root = path.join(desktop.place.dir, 'orphans');
    fs.mkdirSync(root, { mode: 0o700 });
    const profile = path.join(root, 'isolated-orphan');
    fs.mkdirSync(profile, { mode: 0o700 });
    fs.writeFileSync(path.join(profile, '.quv-driver-owned-profile.json'),
      '{"schema":"quv-driver-browser-profile-v1","mode":"isolated_new"}');
    fs.writeFileSync(path.join(profile, '.quv-driver-owner.lock'), '', { mode: 0o600 });
    // A process on that profile whose driver is gone: nobody holds the lock.
    const orphan = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)', '--', `--user-data-dir=${profile}`],
      { stdio: 'ignore' });
    // An unrelated process naming another folder stays.
    const other = fs.mkdtempSync(path.join(desktop.place.dir, 'other_'));
    const bystander = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)', '--', `--user-data-dir=${other}`],
      { stdio: 'ignore' });
    try {
      // A pid is there from the fork on; its folder shows once it has exec'd.
      const runsOn = (child, folder) => {
        try {
          return fs.readFileSync(`/proc/${child.pid}/cmdline`, 'utf8').includes(`--user-data-dir=${folder}`);
        } catch {
          return false;
        }
      };
      await waitFor(() => runsOn(orphan, profile) && runsOn(bystander, other), 'the stand-ins to run', 30000);
      const c = await connect(desktop, { env: { QUV_DRIVER_BROWSER_PROFILE_ROOT: root }, limit });
      await c.client.listTools();
      await waitFor(() => !fs.existsSync(profile), 'the abandoned profile to go', 30000);
      assert.ok(!alive(orphan.pid), 'the process on the profile ended first');
      assert.ok(alive(bystander.pid), 'a process on another folder is left alone');
      await c.close();
    } finally {
      orphan.kill('SIGKILL');
      bystander.kill('SIGKILL');
    }
  });
});
