// Downloads in a browser the driver launched, through the built `quv-driver
// mcp` in standard mode with the MCP SDK's client, in process and through a
// `serve` daemon, on a managed X desktop with local pages: a navigation or a
// click that meets a download answers at once that it is one and saves
// nothing, not even a slow one after the session ends; browser_download
// saves into the folder it is approved for, and its refusals say what to do
// next. The browser's HOME keeps an empty Downloads folder throughout.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { waitFor } from './driver_run.mjs';
import { connectFront, describeResult, fronts, launchBrowser, ok, savedDownloads, startBrowserDesktop,
  stopSavingNothing, textOf } from './driver_desktop_run.mjs';

// Well under a command's 20 s limit.
const AT_ONCE = 10000;

const pages = {
  '/files': '<!doctype html><title>Files</title><a href="/notes.txt">Notes</a> <a href="/slow.bin">Slow</a> '
    + '<a href="/stalled.bin">Stalled</a>',
};

// The site: an attachment, one that goes on sending for a minute, and one
// that stops after its first bytes. `asked` counts the requests by path.
function startSite() {
  const asked = {};
  const open = new Set();
  const server = http.createServer((req, res) => {
    asked[req.url] = (asked[req.url] ?? 0) + 1;
    const attachment = (type) => res.writeHead(200, { 'content-type': type, 'content-disposition': 'attachment' });
    if (req.url === '/notes.txt') {
      attachment('text/plain');
      res.end('notes\n');
    } else if (req.url === '/slow.bin') {
      attachment('application/octet-stream');
      const timer = setInterval(() => res.write(Buffer.alloc(65536)), 100);
      const stop = setTimeout(() => res.end(), 60000);
      res.on('close', () => { clearInterval(timer); clearTimeout(stop); });
    } else if (req.url === '/stalled.bin') {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-disposition': 'attachment',
        'content-length': '1000000' });
      res.write(Buffer.alloc(1000));
      open.add(res);
      res.on('close', () => open.delete(res));
    } else {
      res.writeHead(pages[req.url] ? 200 : 404, { 'content-type': 'text/html' });
      res.end(pages[req.url] ?? '');
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: (p) => `http://127.0.0.1:${server.address().port}${p}`,
    asked: (p) => asked[p] ?? 0,
    close: () => {
      for (const res of open) res.destroy();
      server.close();
    },
  })));
}

function refused(r, code) {
  assert.equal(r.structuredContent?.status, 'refused', describeResult(r));
  assert.equal(r.structuredContent.refusal.code, code, describeResult(r));
}

// An answer that sends the agent to browser_download, and not to the same
// call again.
function namesDownload(r) {
  assert.match(textOf(r), /download/, describeResult(r));
  assert.match(textOf(r), /browser_download/, describeResult(r));
  assert.match(textOf(r), /destination_root/, describeResult(r));
  assert.doesNotMatch(`${textOf(r)} ${r.structuredContent?.hint ?? ''}`, /retry|repeat|again/i, describeResult(r));
}

const timed = async (promise) => {
  const start = Date.now();
  const r = await promise;
  return [r, Date.now() - start];
};

let desktop;
let site;

before(async () => {
  ({ desktop, site } = await startBrowserDesktop('quv_browser_downloads_', startSite));
});

after(() => stopSavingNothing(desktop));

for (const [front, throughServe] of fronts) {
  describe(front, () => {
    let c;
    let tab;
    const session = `downloads-${throughServe ? 'serve' : 'mcp'}`;
    const at = (extra) => ({ ...tab, session, ...extra });
    // The files page's read, with its links' refs.
    const files = async () => {
      ok(await c.call('browser_navigate', at({ url: site.url('/files') })));
      let read;
      await waitFor(async () => {
        read = await c.call('get_browser_state', at());
        return read.structuredContent?.refs?.some((e) => e.name === 'Stalled');
      }, 'the files page', 30000).catch((e) => assert.fail(`${e.message}: ${describeResult(read)}`));
      return (name) => read.structuredContent.refs.find((e) => e.role === 'link' && e.name === name).ref;
    };
    const approvedFolder = () => fs.realpathSync(fs.mkdtempSync(path.join(desktop.dir, 'approved_')));

    before(async () => {
      c = await connectFront(desktop, throughServe, { limit: 90000 });
      ({ tab } = await launchBrowser(c, session));
    });
    after(() => c?.close());

    test('a navigation to a download answers at once that it is one, and the tab stays on its page', async () => {
      await files();
      const asked = site.asked('/notes.txt');
      const [r, ms] = await timed(c.call('browser_navigate', at({ url: site.url('/notes.txt') })));
      refused(r, 'browser_action_unavailable');
      assert.ok(ms < AT_ONCE, `answered after ${ms} ms`);
      namesDownload(r);
      assert.equal(r.structuredContent.next_call?.tool, 'get_browser_state', describeResult(r));
      assert.equal(site.asked('/notes.txt'), asked + 1);
      const read = await c.call('get_browser_state', at());
      assert.equal(read.structuredContent?.page?.url, site.url('/files'), describeResult(read));
    });

    test('a click on a download link says it started one, by either route, and nothing is saved', async () => {
      const ref = await files();
      // A synthetic click first: after one download the browser lets a page
      // start another only on the person's own gesture, which the trusted
      // route gives.
      for (const [link, route] of [['Slow', { input_route: 'dom_event' }], ['Notes', { delivery_mode: 'foreground' }]]) {
        const asked = site.asked(link === 'Notes' ? '/notes.txt' : '/slow.bin');
        const [r, ms] = await timed(c.call('browser_click', at({ ref: ref(link), ...route })));
        ok(r);
        assert.ok(ms < AT_ONCE, `answered after ${ms} ms`);
        assert.match(textOf(r), /started a download/, describeResult(r));
        namesDownload(r);
        assert.equal(site.asked(link === 'Notes' ? '/notes.txt' : '/slow.bin'), asked + 1);
      }
    });

    test('browser_download saves into its approved folder only, and a later download saves nothing', async () => {
      const ref = await files();
      const root = approvedFolder();
      const saved = await c.call('browser_download', at({ ref: ref('Notes'), destination_root: root }));
      ok(saved);
      assert.deepEqual(fs.readdirSync(root), [saved.structuredContent.download_id]);
      assert.equal(fs.readFileSync(path.join(root, saved.structuredContent.download_id), 'utf8'), 'notes\n');
      // The browser's own setting is back: it saves nothing on its own.
      namesDownload(await c.call('browser_click', at({ ref: ref('Notes'), delivery_mode: 'foreground' })));
      assert.deepEqual(fs.readdirSync(root), [saved.structuredContent.download_id]);
      assert.deepEqual(savedDownloads(desktop), []);
    });

    test('a download that stalls is refused after 30 seconds with its own next step', async () => {
      const ref = await files();
      const root = approvedFolder();
      const r = await c.call('browser_download', at({ ref: ref('Stalled'), destination_root: root }));
      refused(r, 'browser_action_unavailable');
      assert.match(textOf(r), /did not complete within 30 seconds/);
      const { hint } = r.structuredContent;
      assert.match(hint, /30 seconds/, describeResult(r));
      assert.doesNotMatch(textOf(r), /does not support this action/, describeResult(r));
      assert.ok(textOf(r).endsWith(`\nNext: ${hint}`), describeResult(r));
      assert.deepEqual(fs.readdirSync(root), [], 'nothing of the stalled download is left');
    });

    test('a slow download a click started writes nothing, also once its session ended', async () => {
      const ref = await files();
      const asked = site.asked('/slow.bin');
      namesDownload(await c.call('browser_click', at({ ref: ref('Slow'), delivery_mode: 'foreground' })));
      await waitFor(() => site.asked('/slow.bin') > asked, 'the browser to ask for the slow file', 30000);
      ok(await c.call('end_session', { session }));
      // The file would grow by some 600 KB a second.
      await new Promise((r) => setTimeout(r, 1500));
      assert.deepEqual(savedDownloads(desktop), []);
    });
  });
}
