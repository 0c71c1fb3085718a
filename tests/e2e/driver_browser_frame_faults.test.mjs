// A page whose cross-site frame fails under the page reads, through the
// built `quv-driver mcp` in standard mode with the MCP SDK's client, in
// process and through a `serve` daemon, on a managed X desktop with a
// driver-launched Chromium. The page is served on 127.0.0.1 and its frame on
// localhost, so site isolation gives the frame a renderer of its own: one
// that is killed, or one whose script spins. Every read of the page answers
// within seconds with the page and names the frame it left out and why, and
// the frame is read again once it answers.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { waitFor } from './driver_run.mjs';
import { busiestRenderer, connectFront, describeResult, fronts, launchBrowser, ok, readShowing as readTabShowing,
  startBrowserDesktop, stopSavingNothing, textOf } from './driver_desktop_run.mjs';

// Well under a command's 20 s limit, which a read waiting on a dead or busy
// frame spends once or more.
const AT_ONCE = 10000;

// Busy in its script for two seconds once loaded, saying when it starts and
// ends: the renderer that spins then is the frame's.
const doomed = '<!doctype html><title>Doomed</title><button>Doomed button</button><script>'
  + 'addEventListener("load", () => setTimeout(() => { navigator.sendBeacon("/doomed-busy");'
  + ' for (const end = Date.now() + 2000; Date.now() < end;); navigator.sendBeacon("/doomed-idle"); }, 100))</script>';
// Busy in its script once loaded, until the site lets it go: each turn of
// its loop waits on the site synchronously, which holds the frame's renderer
// as a spinning script does.
const stuck = '<!doctype html><title>Stuck</title><button>Stuck button</button><script>'
  + 'addEventListener("load", () => setTimeout(() => { navigator.sendBeacon("/stuck-busy"); for (;;) {'
  + ' const x = new XMLHttpRequest(); x.open("GET", "/hold", false); x.send(); if (x.responseText === "go") break; }'
  + ' }, 100))</script>';
const frames = { '/doomed': doomed, '/stuck': stuck, '/calm': '<!doctype html><title>Calm</title><button>Calm button</button>' };

// The site; `frame(p)` is a frame's address on the other site, `hits` counts
// the beacons by path, and the stuck frame spins while `hold` is set.
function startSite() {
  const hits = {};
  let held = false;
  let port;
  const frame = (p) => `http://localhost:${port}${p}`;
  const server = http.createServer((req, res) => {
    hits[req.url] = (hits[req.url] ?? 0) + 1;
    if (req.url === '/hold') {
      setTimeout(() => res.end(held ? 'spin' : 'go'), 100);
      return;
    }
    const inner = req.url.startsWith('/top') ? req.url.slice(4) : undefined;
    const page = inner !== undefined
      ? '<!doctype html><title>Top</title><button>Top button</button>'
        + '<button onclick="const f = document.querySelector(\'iframe\'); f.src = f.src">Reload frame</button>'
        + `<iframe src="${frame(inner)}"></iframe>`
      : frames[req.url];
    res.writeHead(page ? 200 : 204, { 'content-type': 'text/html' });
    res.end(page ?? '');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    port = server.address().port;
    resolve({
      url: (p) => `http://127.0.0.1:${port}${p}`, frame, hits: (p) => hits[p] ?? 0,
      hold: (on) => { held = on; }, close: () => server.close(),
    });
  }));
}

let desktop;
let site;

before(async () => {
  ({ desktop, site } = await startBrowserDesktop('quv_browser_frame_faults_', startSite));
});

after(() => {
  site?.hold(false);
  stopSavingNothing(desktop);
});

for (const [front, throughServe] of fronts) {
  describe(front, () => {
    let c;
    let pid;
    let tab;
    const session = 'frame-faults';
    const at = (extra) => ({ target_id: tab.target_id, tab_id: tab.tab_id, session, ...extra });
    const go = async (p) => ok(await c.call('browser_navigate', at({ url: site.url(p) })));
    const readShowing = (words) => readTabShowing(c, at(), words);
    // The page's reads, each with the milliseconds it took: the outline, a
    // query, the DOM refs and the outline with a screenshot.
    const reads = async () => {
      const out = [];
      for (const [what, extra] of [['a semantic read', {}], ['a query', { query: 'button' }],
        ['a DOM-ref read', { format: 'dom_refs_v1' }], ['a read with a screenshot', { include_screenshot: true }]]) {
        const start = Date.now();
        const r = await c.call('get_browser_state', at(extra));
        out.push({ what, r, ms: Date.now() - start });
      }
      return out;
    };
    // Each read answered at once with the page, naming the frame it left out.
    const leftOut = async (frame, why) => {
      for (const { what, r, ms } of await reads()) {
        const seen = `${what}: ${describeResult(r)}`;
        ok(r);
        assert.ok(ms < AT_ONCE, `${what} answered after ${ms} ms`);
        assert.equal(r.structuredContent.page.url, site.url(`/top${frame}`), seen);
        assert.ok(textOf(r).includes(`cross-site frame ${site.frame(frame)} was left out: `), seen);
        assert.match(textOf(r), why, seen);
        assert.ok(!r.structuredContent.refs.some((e) => e.frame_kind === 'oopif'), seen);
        if (r.structuredContent.format === 'semantic_v2') {
          assert.match(r.structuredContent.outline, /Top button/, seen);
          assert.equal(r.structuredContent.omitted.unprovable_frame, 1, seen);
        }
      }
    };

    before(async () => {
      c = await connectFront(desktop, throughServe, { limit: 90000 });
      ({ pid, tab } = await launchBrowser(c, session));
    });
    after(() => c?.close());

    test('a healthy cross-site frame is read with its page', async () => {
      await go('/top/calm');
      const r = await readShowing('Calm button');
      assert.deepEqual(r.structuredContent.oopif, { status: 'attached', frames: 1 }, describeResult(r));
      assert.ok(!textOf(r).includes('left out'), describeResult(r));
      const dom = await c.call('get_browser_state', at({ format: 'dom_refs_v1' }));
      ok(dom);
      assert.ok(dom.structuredContent.refs.some((e) => e.frame_kind === 'oopif'), describeResult(dom));
    });

    test('a cross-site frame whose renderer was killed is named as crashed by every read until it loads again', async () => {
      const idle = site.hits('/doomed-idle');
      const busy = site.hits('/doomed-busy');
      await go('/top/doomed');
      await waitFor(() => site.hits('/doomed-busy') > busy, 'the frame to spin', 30000);
      const renderer = await busiestRenderer(pid, () => waitFor(() => site.hits('/doomed-idle') > idle,
        'the frame to stop spinning', 30000));
      await readShowing('Doomed button');
      process.kill(renderer, 'SIGKILL');

      // Each read, and the ones after it, each on a session of its own.
      await leftOut('/doomed', /its renderer crashed/);
      await leftOut('/doomed', /its renderer crashed/);

      const read = await readShowing('Reload frame');
      const reload = read.structuredContent.refs.find((e) => e.name === 'Reload frame');
      ok(await c.call('browser_click', at({ ref: reload.ref, delivery_mode: 'foreground' })));
      const again = await readShowing('Doomed button');
      assert.ok(!textOf(again).includes('left out'), describeResult(again));
    });

    test('a cross-site frame busy in its script is named as not answering, and read once it answers', async () => {
      site.hold(true);
      const busy = site.hits('/stuck-busy');
      await go('/top/stuck');
      await waitFor(() => site.hits('/stuck-busy') > busy, 'the frame to spin', 30000);
      await leftOut('/stuck', /did not answer within 2s/);
      site.hold(false);
      const r = await readShowing('Stuck button');
      assert.equal(r.structuredContent.omitted.unprovable_frame, 0, describeResult(r));
    });
  });
}
