// Page dialogs that meet a navigation or a click, through the built
// `quv-driver mcp` in standard mode with the MCP SDK's client, in process
// and through a `serve` daemon, on a managed X desktop with a
// driver-launched Chromium and local pages: a page that asks to stay, a
// page whose own dialog opens while a navigation leaves it (before its
// answer comes, and while the new page commits), and a click whose handler
// opens a dialog.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { waitFor } from './driver_run.mjs';
import { connectFront, fronts, launchBrowser, startBrowserDesktop, stopSavingNothing, textOf }
  from './driver_desktop_run.mjs';

// A page that opens its dialog once the tab's next navigation has asked the
// site for its page (`/go` answers then), so the dialog opens while that
// navigation runs.
const pages = {
  '/plain': '<!doctype html><title>Plain</title><p>Plain page</p>',
  '/stay': '<!doctype html><title>Stay</title><button onclick="document.title = \'Touched\'">Touch</button>'
    + '<script>addEventListener("beforeunload", (e) => { e.preventDefault(); e.returnValue = ""; })</script>',
  '/ask': '<!doctype html><title>Ask</title><button onclick="confirm(\'Proceed?\')">Ask</button>',
  '/asking': '<!doctype html><title>Asking</title><script>confirm("Sure?")</script><p>Asking</p>',
  '/print': '<!doctype html><title>Printing</title><button onclick="print()">Print</button>',
  // Asks while the next page's answer is still held back.
  '/late': '<!doctype html><title>Late</title><p>Late</p><script>fetch("/go").then(() => confirm("Late?"))</script>',
  // Busy when the next page's answer comes (it comes on `/opening`), so
  // that page cannot commit before the confirm opens.
  '/busy': '<!doctype html><title>Busy</title><p>Busy</p><script>fetch("/go").then(() => { fetch("/opening"); '
    + 'const t = Date.now(); while (Date.now() - t < 1500); confirm("Busy?"); })</script>',
};

// The site. A navigation to `/held` is answered once `release()` is
// called, one to `/after-opening` once the busy page asks `/opening`.
function startSite() {
  const waiting = { go: [], held: [], opening: [] };
  let goes = 0;
  const answer = (list) => {
    for (const send of waiting[list]) send();
    waiting[list] = [];
  };
  const server = http.createServer((req, res) => {
    const send = (body) => () => {
      res.writeHead(body === undefined ? 204 : 200, { 'content-type': 'text/html' });
      res.end(body ?? '');
    };
    if (req.url === '/go') {
      goes += 1;
      waiting.go.push(send());
    } else if (req.url === '/held') {
      waiting.held.push(send('<!doctype html><title>Held</title><p>Held page</p>'));
      answer('go');
    } else if (req.url === '/after-opening') {
      waiting.opening.push(send('<!doctype html><title>Next</title><p>Next page</p>'));
      answer('go');
    } else {
      if (req.url === '/opening') answer('opening');
      send(pages[req.url])();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: (p) => `http://127.0.0.1:${server.address().port}${p}`,
    release: () => answer('held'),
    // How often a page asked `/go`: once it has, its dialog opens when the
    // next navigation reaches the site.
    goes: () => goes,
    close: () => server.close(),
  })));
}

const describeResult = (r) => `${textOf(r).slice(0, 800)}\n${JSON.stringify(r.structuredContent ?? null).slice(0, 1200)}`;

function ok(r) {
  assert.notEqual(r.isError, true, describeResult(r));
  assert.notEqual(r.structuredContent?.status, 'refused', describeResult(r));
  assert.notEqual(r.structuredContent?.effect, 'refused', describeResult(r));
}

function refused(r, code) {
  assert.equal(r.structuredContent?.status, 'refused', describeResult(r));
  assert.equal(r.structuredContent.refusal.code, code, describeResult(r));
}

let desktop;
let site;

before(async () => {
  ({ desktop, site } = await startBrowserDesktop('quv_browser_dialogs_', startSite));
});

after(() => stopSavingNothing(desktop));

for (const [front, throughServe] of fronts) {
  describe(front, () => {
    let c;
    let tab;
    const session = 'dialogs';
    const at = (extra) => ({ ...tab, session, ...extra });
    const navigate = (p) => c.call('browser_navigate', at({ url: site.url(p) }));
    const inspect = async () => {
      const r = await c.call('browser_dialog', at({ action: 'inspect' }));
      ok(r);
      return r.structuredContent;
    };
    // The tab's read once its page has `title`.
    const showing = async (title) => {
      let r;
      await waitFor(async () => {
        r = await c.call('get_browser_state', at());
        return r.structuredContent?.page?.title === title;
      }, `the tab to show ${title}`, 30000).catch((e) => assert.fail(`${e.message}: ${describeResult(r)}`));
      return r;
    };
    // A refusal that names the open dialog and sends the agent to inspect it.
    const namesDialog = (r, kind) => {
      refused(r, 'browser_action_unavailable');
      const { dialog } = r.structuredContent.refusal.detail;
      assert.equal(dialog.kind, kind, describeResult(r));
      assert.ok(textOf(r).includes(dialog.dialog_id), describeResult(r));
      assert.match(textOf(r), /browser_dialog/);
      assert.deepEqual(r.structuredContent.next_call, { tool: 'browser_dialog',
        arguments: { ...tab, action: 'inspect', session } }, describeResult(r));
      return dialog;
    };
    const timed = async (promise) => {
      const start = Date.now();
      const r = await promise;
      return [r, Date.now() - start];
    };

    before(async () => {
      c = await connectFront(desktop, throughServe, { limit: 60000 });
      ({ tab } = await launchBrowser(c, session));
    });
    after(() => c?.close());

    test('a click whose handler opens a dialog gives its dialog_id as a field and points at browser_dialog',
      async () => {
        ok(await navigate('/ask'));
        const read = await showing('Ask');
        const ask = read.structuredContent.refs.find((e) => e.name === 'Ask');
        const r = await c.call('browser_click', at({ ref: ask.ref, delivery_mode: 'foreground' }));
        ok(r);
        assert.equal(r.structuredContent.dialog?.kind, 'confirm', describeResult(r));
        assert.equal(r.structuredContent.dialog.present, true);
        assert.equal(r.structuredContent.dialog.resolvable, true);
        const id = r.structuredContent.dialog.dialog_id;
        assert.ok(textOf(r).includes(`dialog_id ${id}`), describeResult(r));
        assert.deepEqual(r.structuredContent.next_call, { tool: 'browser_dialog',
          arguments: { ...tab, action: 'inspect', session } }, describeResult(r));
        assert.match(r.structuredContent.hint, /browser_dialog/);
        ok(await c.call('browser_dialog', at({ action: 'dismiss', dialog_id: id })));
      });

    test('a click whose handler opens the print dialog answers at once, by either route, and a navigation '
      + 'closes the dialog', async () => {
      for (const route of [{ delivery_mode: 'foreground' }, { input_route: 'dom_event' }]) {
        ok(await navigate('/print'));
        const read = await showing('Printing');
        const print = read.structuredContent.refs.find((e) => e.name === 'Print');
        const [r, took] = await timed(c.call('browser_click', at({ ref: print.ref, ...route })));
        ok(r);
        assert.ok(took < 10000, `answered after ${took} ms`);
        assert.match(textOf(r), /opened the browser's print dialog, which holds the page until it closes/);
        assert.match(textOf(r), /browser_navigate/);
        assert.doesNotMatch(textOf(r), /input_route|retry/, describeResult(r));
        // The connection's next call is not held behind the dialog.
        const [again, readTook] = await timed(c.call('get_browser_state', at()));
        ok(again);
        assert.ok(readTook < 10000, `the read answered after ${readTook} ms`);
        ok(await navigate('/plain'));
        await showing('Plain');
      }
    });

    test('a navigation away from a page that asks to stay answers at once with its leave dialog', async () => {
      ok(await navigate('/stay'));
      const read = await showing('Stay');
      const touch = read.structuredContent.refs.find((e) => e.name === 'Touch');
      // A trusted click lets the page ask before it is left.
      ok(await c.call('browser_click', at({ ref: touch.ref, delivery_mode: 'foreground' })));
      await showing('Touched');
      // Answered well before the 20 s a navigation command may take.
      const [r, took] = await timed(navigate('/plain'));
      const dialog = namesDialog(r, 'beforeunload');
      assert.ok(took < 10000, `answered after ${took} ms`);
      // A second navigation while the dialog is open is held by it too.
      const [second, secondTook] = await timed(navigate('/plain'));
      assert.equal(namesDialog(second, 'beforeunload').dialog_id, dialog.dialog_id);
      assert.ok(secondTook < 10000, `the second navigation answered after ${secondTook} ms`);
      // Dismissing it stays on the page; a second try asks again, and
      // accepting leaves.
      ok(await c.call('browser_dialog', at({ action: 'dismiss', dialog_id: dialog.dialog_id })));
      await showing('Touched');
      const again = namesDialog(await navigate('/plain'), 'beforeunload');
      ok(await c.call('browser_dialog', at({ action: 'accept', dialog_id: again.dialog_id })));
      await showing('Plain');
    });

    test('a navigation from a page whose dialog is already open closes it and arrives', async () => {
      // A page that asks as it loads: the navigation arrived, and names the
      // new page's dialog.
      const arrived = await navigate('/asking');
      ok(arrived);
      assert.equal(arrived.structuredContent.dialog?.kind, 'confirm', describeResult(arrived));
      assert.ok(textOf(arrived).includes(arrived.structuredContent.dialog.dialog_id), describeResult(arrived));
      assert.equal((await inspect()).dialog_id, arrived.structuredContent.dialog.dialog_id);
      const r = await navigate('/plain');
      ok(r);
      assert.equal(r.structuredContent.status, 'navigated', describeResult(r));
      assert.equal((await inspect()).present, false);
      await showing('Plain');
    });

    test('a dialog the page opens while a navigation waits for its answer stops it, and stays answerable',
      async () => {
        const goes = site.goes();
        ok(await navigate('/late'));
        await waitFor(() => site.goes() > goes, 'the page to ask /go', 30000);
        const r = await navigate('/held');
        const dialog = namesDialog(r, 'confirm');
        assert.match(textOf(r), /navigation was stopped/);
        // The answer the navigation waited for comes too late to move it.
        site.release();
        const read = await c.call('get_browser_state', at());
        namesDialog(read, 'confirm');
        ok(await c.call('browser_dialog', at({ action: 'dismiss', dialog_id: dialog.dialog_id })));
        assert.equal((await showing('Late')).structuredContent.page.url, site.url('/late'));
        ok(await navigate('/plain'));
        await showing('Plain');
      });

    test('a dialog the page opens while the next page commits is named, and a navigation moves the tab on',
      async () => {
        const goes = site.goes();
        ok(await navigate('/busy'));
        await waitFor(() => site.goes() > goes, 'the page to ask /go', 30000);
        const r = await navigate('/after-opening');
        // Never "navigated" while the page being left holds its dialog, which
        // the browser no longer answers: the way on is another navigation.
        refused(r, 'browser_action_unavailable');
        const { dialog, reason } = r.structuredContent.refusal.detail;
        assert.equal(dialog.kind, 'confirm', describeResult(r));
        assert.equal(reason, 'navigation_pending', describeResult(r));
        assert.ok(textOf(r).includes(dialog.dialog_id), describeResult(r));
        assert.match(r.structuredContent.hint, /browser_navigate/);
        // The page still shows: reads name its dialog, never a site outside
        // the approved ones.
        namesDialog(await c.call('get_browser_state', at()), 'confirm');
        assert.equal((await inspect()).dialog_id, dialog.dialog_id);
        // The browser no longer answers the dialog: its record goes, and the
        // answer sends the agent to navigate again.
        const dismissed = await c.call('browser_dialog', at({ action: 'dismiss', dialog_id: dialog.dialog_id }));
        refused(dismissed, 'browser_action_unavailable');
        assert.match(textOf(dismissed), /browser_navigate/);
        assert.match(dismissed.structuredContent.hint, /browser_navigate/);
        assert.equal((await inspect()).present, false);
        ok(await navigate('/plain'));
        await showing('Plain');
      });
  });
}
