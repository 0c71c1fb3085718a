// The desktop against a host whose records are odd one by one: a list of
// 10,008 threads of which one name holds a lone surrogate escape and one a
// right-to-left override, and a log
// with a tool call nested 130 levels deep and an entry whose body cannot be
// read. Each odd record costs itself alone: the list and the log show the
// rest, the unreadable entry is said to be so, painted where it stood.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { painted, screenshot } from './desktop_paint.mjs';
import { driverSteps, startDesktop, startX, stopAll, until } from './desktop_run.mjs';
import { startPeer } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_records_'));
let xvfb;
let desktop;
let host;

const { step, shown } = driverSteps(() => desktop);
const sql = (statement) => execFileSync('sqlite3',
  ['-cmd', '.timeout 5000', path.join(desktop.dataDir, 'desktop.db'), statement]).toString().trim();

after(async () => {
  host?.peer.stdin.end();
  await stopAll({ desktop, xvfb, root });
});

test('one odd record costs only itself', async () => {
  host = await startPeer('fake_host.mjs', 'ignore', ['--hello-first', '--bad-records']);
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, Number(new URL(host.address).port));
  assert.equal(await desktop.ready, 'ready', desktop.log());

  // The whole list came, the odd name with its character replaced.
  await shown('lone \ufffd name', 60);
  // A right-to-left override in a name is dropped, so it reads as written.
  await shown('bidi eman name on local');
  await until('the list cached', () => sql('SELECT count(*) FROM threads') === '10008', 60, () => desktop.log());

  await step({ op: 'click', name: 'silent thread on local' });
  await shown('after the odd ones');
  await shown('before the odd ones');
  await shown('1 tool call');
  const notice = 'a message here could not be read';
  await shown(notice);
  const box = await until(`${notice} painted`, async () => {
    const where = await step({ op: 'where', name: notice });
    return painted(screenshot(xvfb.display), where) ? where : null;
  }, 30, () => desktop.log());
  assert.ok(box.width > 0);
  // The log says how many records of the message did not read.
  assert.match(desktop.log(), /1 unreadable records of a thread message/);
});
