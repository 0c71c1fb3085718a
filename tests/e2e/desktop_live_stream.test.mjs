// A running thread with a MiB streamed to its live reply: once the stream
// stops, the transcript keeps showing the streamed line, painted, and the
// running label of its run.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until } from './desktop_run.mjs';
import { startPeer } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_live_'));
let xvfb;
let desktop;
let host;
const { step } = driverSteps(() => desktop);

after(async () => {
  host?.peer.stdin.end();
  await stopAll({ desktop, xvfb, root });
});

// How many colours the element's box holds on screen: more than one once text is painted there.
function colours(box) {
  return Number(execFileSync('sh', ['-c',
    `import -display "$DISPLAY" -window root -crop ${box.width}x${box.height}+${box.x}+${box.y} png:- | convert png:- -format %k info:`],
  { env: { ...process.env, DISPLAY: xvfb.display } }).toString().trim());
}

test('the streamed reply and the running label stay on screen after the stream stops', async () => {
  host = await startPeer('fake_host.mjs', 'ignore', ['--hello-first', '--long', '20', '--stream', '1']);
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, Number(new URL(host.address).port));
  assert.equal(await desktop.ready, 'ready', desktop.log());
  await step({ op: 'wait', name: 'long name ', seconds: 60 });
  await step({ op: 'click', name: 'long name ' });
  await step({ op: 'wait', name: 'streamed all', seconds: 120 });

  const names = async () => (await step({ op: 'names' })).names.map(([, name]) => name);
  const streamed = `streamed ${'s'.repeat((1 << 20) - 11)}`;
  await until('the streamed line', async () => (await names()).some((name) => name.includes(streamed)), 60, desktop.log);
  const label = (list) => list.find((name) => /Working for \d/.test(name));
  assert.ok(label(await names()), JSON.stringify((await names()).map((name) => name.slice(0, 60))));
  // The list follows the end of the reply's wrapped MiB: its run header is scrolled far above.
  await until('the streamed line painted', async () => colours(await step({ op: 'where', name: 'streamed s' })) > 1,
    30, desktop.log);
  // Still running a while later: the label is there, the line unchanged.
  await new Promise((resolve) => { setTimeout(resolve, 2000); });
  assert.ok(label(await names()));
  const shown = (await names()).filter((name) => name.includes('streamed s'));
  assert.ok(shown.length > 0 && shown.every((name) => name.includes(streamed) && name.split('streamed s').length === 2));
});
