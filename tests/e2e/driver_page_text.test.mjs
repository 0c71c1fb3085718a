// The `page` tool's text of a page in a driver-launched Chromium, read
// through AT-SPI by the built `quv-driver mcp` in standard mode with the MCP
// SDK's client, in process and through a `serve` daemon, on a managed X
// desktop: the runs of text and the links between them come out in order.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { waitFor } from './driver_run.mjs';
import { connectFront, describeResult, fronts, launchBrowser, ok, startBrowserDesktop, stopSavingNothing,
  textOf } from './driver_desktop_run.mjs';

// Chromium lists a paragraph's runs of text beside its link, and puts the
// link alone in the paragraph's own text.
const pages = {
  '/inline': '<!doctype html><title>Inline</title><h1>Guide</h1>'
    + '<p>Read <a href="/next">the guide</a> first, then <b>go</b> to <a href="/next">the end</a>.</p>',
};

function startSite() {
  const server = http.createServer((req, res) => {
    res.writeHead(pages[req.url] ? 200 : 204, { 'content-type': 'text/html' });
    res.end(pages[req.url] ?? '');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: (p) => `http://127.0.0.1:${server.address().port}${p}`, close: () => server.close(),
  })));
}

let desktop;
let site;

before(async () => {
  ({ desktop, site } = await startBrowserDesktop('quv_page_text_', startSite));
});

after(() => stopSavingNothing(desktop));

for (const [front, throughServe] of fronts) {
  describe(front, () => {
    let c;
    let browser;
    const session = 'page-text';

    before(async () => {
      c = await connectFront(desktop, throughServe);
      browser = await launchBrowser(c, session);
    });
    after(() => c?.close());

    test('a link inside a run of text keeps its place in the line', async () => {
      const { pid, window, tab } = browser;
      ok(await c.call('browser_navigate', { ...tab, url: site.url('/inline'), session }));
      // Chromium builds its accessibility tree once it is first asked for
      // it; until the page's document is in it, the window's names stand
      // for the text, one a line.
      let page;
      await waitFor(async () => {
        page = await c.call('page', { pid, window_id: window.window_id, action: 'get_text', session });
        return page.isError !== true && textOf(page).split('\n').some((l) => l.startsWith('Read ') && l.endsWith('.'));
      }, 'the page text', 30000).catch(() => {});
      ok(page);
      assert.deepEqual(textOf(page).split('\n').filter((l) => l.trim()),
        ['Guide', 'Read the guide first, then go to the end.'], describeResult(page));
    });
  });
}
