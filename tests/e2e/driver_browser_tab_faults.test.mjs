// A bound tab that fails under the browser tools, through the built
// `quv-driver mcp` in standard mode with the MCP SDK's client, in process and
// through a `serve` daemon, on a managed X desktop with a driver-launched
// Chromium: a renderer that dies mid-read, a page of 20 MB of text, elements
// in shadow trees, and a tab its own page closes. Each call answers at once
// with what happened and what to do, and the tab (or the browser) goes on.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { waitFor } from './driver_run.mjs';
import { connectFront, describeResult, fronts, launchBrowser, ok, readShowing as readTabShowing, renderersOf,
  startBrowserDesktop, stopSavingNothing, textOf } from './driver_desktop_run.mjs';

// Well under a command's 20 s limit, which a call waiting on a lost tab
// spends once or more.
const AT_ONCE = 10000;

// 20 MB of text in one block, once loaded.
function writeText(res) {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.write('<!doctype html><title>Text</title><script>addEventListener("load", () => '
    + 'navigator.sendBeacon("/loaded"))</script><pre>');
  let chunk = '';
  while (chunk.length < 1 << 20) chunk += 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod\n';
  for (let i = 0; i < 20; ++i) res.write(chunk);
  res.end('</pre>');
}
// 600 open shadow roots of 100 elements each.
const shadows = '<!doctype html><title>Shadows</title><script>for (let i = 0; i < 600; ++i) {'
  + ' const host = document.documentElement.appendChild(document.createElement("div"));'
  + ' host.attachShadow({ mode: "open" }).innerHTML = "<span>x</span>".repeat(100); }</script>';
// Busy in its script from its load on, after saying so: a read waits on it.
const busy = '<!doctype html><title>Busy</title><p>Busy<script>addEventListener("load", () => setTimeout(() => {'
  + ' navigator.sendBeacon("/busy-now"); for (;;); }))</script>';
// 20,000 elements, a read of some seconds; its second button closes it
// while a read made when the page said "closing" still runs: the page is
// busy in its script for two seconds, and closes 300 ms after.
const closer = '<!doctype html><title>Closer</title><button onclick="window.close()">Close</button>'
  + '<button onclick="setTimeout(() => { navigator.sendBeacon(\'/closing\');'
  + ' for (const end = Date.now() + 2000; Date.now() < end;); setTimeout(() => window.close(), 300); }, 2000)">'
  + 'Close later</button>' + '<div><span>row</span></div>'.repeat(10000);

const pages = {
  '/form': '<!doctype html><title>Form</title><button onclick="document.title = \'Pressed\'">Press</button>',
  '/busy': busy,
  '/shadows': shadows,
  '/opener': '<!doctype html><title>Opener</title><button onclick="window.open(\'/closer\')">Open</button>',
  '/closer': closer,
};

// The site; `hits` counts the beacons by path.
function startSite() {
  const hits = {};
  const server = http.createServer((req, res) => {
    hits[req.url] = (hits[req.url] ?? 0) + 1;
    if (req.url === '/text') {
      writeText(res);
      return;
    }
    res.writeHead(pages[req.url] ? 200 : 204, { 'content-type': 'text/html' });
    res.end(pages[req.url] ?? '');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: (p) => `http://127.0.0.1:${server.address().port}${p}`, hits: (p) => hits[p] ?? 0,
    close: () => server.close(),
  })));
}

const codeOf = (r) => r.structuredContent?.refusal?.code ?? r.structuredContent?.error?.code;

function refused(r, code) {
  assert.ok(r.isError === true || r.structuredContent?.status === 'refused' || r.structuredContent?.effect === 'refused',
    `expected a refusal: ${describeResult(r)}`);
  assert.equal(codeOf(r), code, describeResult(r));
}

let desktop;
let site;

before(async () => {
  ({ desktop, site } = await startBrowserDesktop('quv_browser_tab_faults_', startSite));
});

after(() => stopSavingNothing(desktop));

for (const [front, throughServe] of fronts) {
  describe(front, () => {
    let c;
    let pid;
    let window;
    let tab;
    const session = 'tab-faults';
    const at = (extra, of = tab) => ({ target_id: of.target_id, tab_id: of.tab_id, session, ...extra });
    const go = async (p, of = tab) => ok(await c.call('browser_navigate', at({ url: site.url(p) }, of)));
    const readShowing = (words, of = tab) => readTabShowing(c, at({}, of), words);
    const refOf = (read, name) => {
      const entry = read.structuredContent.refs.find((e) => e.name === name);
      assert.ok(entry, `${name} in ${describeResult(read)}`);
      return entry.ref;
    };
    const press = async (of, name) => {
      const read = await readShowing(name, of);
      return c.call('browser_click', at({ ref: refOf(read, name), delivery_mode: 'foreground' }, of));
    };
    // A call's answer with the milliseconds it took.
    const timed = async (name, args) => {
      const start = Date.now();
      const r = await c.call(name, args);
      return { r, ms: Date.now() - start };
    };

    before(async () => {
      c = await connectFront(desktop, throughServe, { limit: 90000 });
      ({ pid, window, tab } = await launchBrowser(c, session));
    });
    after(() => c?.close());

    test('a tab whose renderer dies mid-read answers every call at once until a navigation brings it back', async () => {
      const seen = site.hits('/busy-now');
      await go('/busy');
      await waitFor(() => site.hits('/busy-now') > seen, 'the page to be busy', 30000);
      // The busy page holds the read from when it reaches the tab until its
      // renderer dies: a moment for it to get there.
      const reading = timed('get_browser_state', at());
      await new Promise((r) => setTimeout(r, 200));
      const renderers = renderersOf(pid);
      assert.ok(renderers.length > 0, 'the browser has renderers');
      for (const p of renderers) process.kill(p, 'SIGSEGV');

      const crashed = (r, read) => {
        refused(r, 'browser_route_unavailable');
        assert.match(textOf(r), /the tab's page crashed; navigate or reload it/);
        assert.match(textOf(r), /Reload it with browser_navigate/);
        // A read's refusal carries the page's address, to load it again.
        if (read) {
          assert.deepEqual(r.structuredContent.next_call, { tool: 'browser_navigate',
            arguments: { ...at(), url: site.url('/busy') } }, describeResult(r));
        }
      };
      const calls = [
        ['the read in flight', () => reading, true],
        ['the next read', () => timed('get_browser_state', at()), true],
        ['a DOM-ref read', () => timed('get_browser_state', at({ format: 'dom_refs_v1' })), true],
        ['a trusted click', () => timed('browser_click', at({ x: 20, y: 20, delivery_mode: 'foreground' })), false],
      ];
      for (const [what, answer, read] of calls) {
        const { r, ms } = await answer();
        crashed(r, read);
        assert.ok(ms < AT_ONCE, `${what} answered after ${ms} ms`);
      }
      await go('/form');
      await readShowing('Press');
    });

    test('a page of 20 MB of text is refused at once as too large, and the tab reads on', async () => {
      const loaded = site.hits('/loaded');
      await go('/text');
      await waitFor(() => site.hits('/loaded') > loaded, 'the text to load', 60000);
      const { r, ms } = await timed('get_browser_state', at());
      refused(r, 'browser_route_unavailable');
      assert.ok(ms < AT_ONCE, `the read answered after ${ms} ms`);
      assert.match(textOf(r), /too large to read as semantic_v2 \(\d+ characters of text/);
      assert.match(textOf(r), /dom_refs_v1/);
      // It names only what reads such a page: the browser builds no
      // accessibility tree of it for `page` get_text (the last test).
      assert.doesNotMatch(textOf(r), /get_text/);
      assert.equal(r.structuredContent.next_call?.arguments?.format, 'dom_refs_v1', describeResult(r));
      // What the refusal names reads the page.
      const dom = await timed('get_browser_state', at({ format: 'dom_refs_v1' }));
      ok(dom.r);
      assert.ok(dom.ms < AT_ONCE, `the DOM-ref read answered after ${dom.ms} ms`);
      // Nothing was left running in the tab.
      await go('/form');
      const after = await timed('get_browser_state', at());
      ok(after.r);
      assert.ok(after.ms < AT_ONCE, `the next page's read answered after ${after.ms} ms`);
    });

    test('elements in shadow trees count toward the element limit', async () => {
      await go('/shadows');
      await waitFor(async () => {
        const dom = await c.call('get_browser_state', at({ format: 'dom_refs_v1' }));
        return dom.structuredContent?.page?.url === site.url('/shadows');
      }, 'the shadow page', 30000);
      const { r, ms } = await timed('get_browser_state', at());
      refused(r, 'browser_route_unavailable');
      assert.ok(ms < AT_ONCE, `the read answered after ${ms} ms`);
      assert.ok(r.structuredContent.refusal.detail.elements > 60000, describeResult(r));
      assert.match(textOf(r), /too large to read as semantic_v2/);
    });

    test('a tab its own page closes is refused as closed, also to a read in flight', async () => {
      await go('/opener');
      const closedTab = (r) => {
        refused(r, 'browser_tab_not_found');
        assert.match(textOf(r), /no longer has a live CDP page target: it was closed/);
        assert.match(textOf(r), /Bind the window with get_browser_state \(pid and window_id\)/);
      };
      // The popup the opener's button opens, bound anew.
      const popup = async () => {
        ok(await press(tab, 'Open'));
        let closer;
        await waitFor(async () => {
          const bound = await c.call('get_browser_state', { pid, window_id: window.window_id, session });
          const found = bound.structuredContent?.tabs?.find((t) => t.title === 'Closer');
          if (found) closer = { target_id: bound.structuredContent.target_id, tab_id: found.tab_id };
          return found;
        }, 'the popup', 30000);
        return closer;
      };

      const first = await popup();
      await press(first, 'Close');
      for (const args of [{}, { format: 'dom_refs_v1' }]) {
        const { r, ms } = await timed('get_browser_state', at(args, first));
        closedTab(r);
        assert.ok(ms < AT_ONCE, `the read answered after ${ms} ms`);
      }

      // A read that waits on the page when it closes.
      const second = await popup();
      const seen = site.hits('/closing');
      ok(await press(second, 'Close later'));
      await waitFor(() => site.hits('/closing') > seen, 'the page to say it closes', 30000);
      const { r, ms } = await timed('get_browser_state', at({}, second));
      closedTab(r);
      assert.ok(ms < 2000 + AT_ONCE, `the read answered after ${ms} ms`);
      // The browser lives on in the opener's tab.
      await readShowing('Open');
    });

    // Last: once its accessibility tree is asked for, the browser spends
    // the tab on building it.
    test('page get_text on a page of 20 MB of text says at once that it cannot read it', async () => {
      const loaded = site.hits('/loaded');
      await go('/text');
      await waitFor(() => site.hits('/loaded') > loaded, 'the text to load', 60000);
      const { r, ms } = await timed('page', { pid, window_id: window.window_id, action: 'get_text', session });
      assert.equal(r.isError, true, describeResult(r));
      assert.ok(ms < AT_ONCE, `the read answered after ${ms} ms`);
      assert.match(textOf(r), /^Page text extraction failed: the page's document shows nothing through AT-SPI yet: the /);
      assert.match(textOf(r), /Read the tab with get_browser_state \(format dom_refs_v1 for a very large page\)/);
    });
  });
}
