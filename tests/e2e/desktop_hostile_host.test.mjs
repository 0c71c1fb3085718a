// The desktop against a host that sends what no service would: a thread
// whose name and log are millions of characters long, a live turn streamed
// without end, and ten thousand frames that are no message. The desktop
// cuts the texts (and so does its own cache when read back), stays small,
// and logs a few lines, not one a frame.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { startPeer } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_hostile_'));
const LONG = 8_000_000;
const JUNK = 10_000;
const STREAMED_MIB = 64;
let xvfb;
let desktop;
let host;

const step = async (command) => {
  const answer = await desktop.send(command);
  assert.ok(answer.ok, `${JSON.stringify(command)}: ${answer.error}\n${desktop.log()}`);
  return answer;
};
const sql = (statement) => execFileSync('sqlite3',
  ['-cmd', '.timeout 5000', path.join(desktop.dataDir, 'desktop.db'), statement], { maxBuffer: 64 << 20 }).toString().trim();
const rssBytes = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

// Whether the element's box comes to hold more than one colour: text was
// painted there.
function painted(name) {
  return waitFor(`${name} painted`, async () => {
    const box = await step({ op: 'where', name });
    const colours = execFileSync('sh', ['-c',
      `import -display "$DISPLAY" -window root -crop ${box.width}x${box.height}+${box.x}+${box.y} png:- | convert png:- -format %k info:`],
    { env: { ...process.env, DISPLAY: xvfb.display } }).toString().trim();
    return Number(colours) > 1;
  }, 30, () => desktop.log());
}

// The elements that show a text the host made `limit` characters long or
// more, `start` and then w's: each holds it cut to the limit, and it is painted.
async function shownCut(start, limit) {
  await step({ op: 'wait', name: start, seconds: 60 });
  const found = (await step({ op: 'names' })).names.map(([, name]) => name).filter((name) => name.includes(start));
  assert.ok(found.length > 0);
  const kept = start + 'w'.repeat(limit - start.length);
  for (const name of found) {
    assert.ok(name.includes(kept) && !name.includes(`${kept}w`), `${name.length} characters shown: ${name.slice(-40)}`);
  }
  assert.ok(await painted(start), `${start} not painted`);
}

async function stopDesktop() {
  const ended = new Promise((resolve) => { desktop.child.on('exit', resolve); });
  desktop.child.stdin.end();
  await ended;
}

after(async () => {
  host?.peer.stdin.end();
  await stopAll({ desktop, xvfb, root });
});

test('a hostile host\'s long texts are cut and its junk frames logged a few times', async () => {
  host = await startPeer('fake_host.mjs', 'ignore', ['--hello-first', '--long', String(LONG), '--junk-frames', String(JUNK),
    '--stream', String(STREAMED_MIB)]);
  const port = Number(new URL(host.address).port);
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, port);
  assert.equal(await desktop.ready, 'ready', desktop.log());
  const { pid } = await step({ op: 'pid' });

  // The junk comes before the thread list: once the row shows, all of it was read.
  await shownCut('long name ', 1000);
  await step({ op: 'click', name: 'long name ' });
  // The live turn's one block holds the first line of a MiB streamed to it
  // and no more.
  await step({ op: 'wait', name: 'streamed all', seconds: 60 });
  const streamed = (await step({ op: 'names' })).names.map(([, name]) => name).filter((name) => name.includes('streamed s'));
  assert.ok(streamed.length > 0);
  for (const name of streamed) assert.equal(name.split('streamed s').length, 2, `${name.length} characters shown`);
  assert.ok(await painted('streamed s'));
  assert.ok(rssBytes(pid) < 1024 ** 3, `${rssBytes(pid)} bytes resident`);
  assert.equal(sql("SELECT length(name) FROM threads WHERE id = 'silent'"), '1000');
  // The log's entry was cut before it was cached: its text is a MiB, not eight.
  const entry = JSON.parse(sql("SELECT json FROM transcript WHERE thread_id = 'silent'"));
  assert.equal(entry.body.content[0].text, `long text ${'w'.repeat((1 << 20) - 10)}`);

  const log = await waitFor('the warnings', () => {
    const text = desktop.log();
    return text.includes('cut over-long text of a thread message') ? text : null;
  }, 60, () => desktop.log());
  assert.match(log, /cut over-long name of a threads message/);
  const bad = log.split('\n').filter((line) => line.includes('bad message'));
  // Ten lines a window of ten seconds: a busy machine may read the junk over
  // more than one, each opening ten seconds or more after the one before.
  const at = (line) => Date.parse(line.slice(0, line.indexOf(' ')));
  const windows = bad.length ? Math.floor((at(bad.at(-1)) - at(bad[0])) / 10_000) + 1 : 1;
  assert.ok(bad.length >= 1 && bad.length <= 10 * windows + 1, `${bad.length} lines of bad messages in ${windows} windows`);
});

test('rows an older desktop cached whole are cut when read back', async () => {
  await stopDesktop();
  host.peer.stdin.end();
  // A name of 8,000,007 characters, as an uncut cache would hold it.
  sql("UPDATE threads SET name = 'cached ' || replace(hex(zeroblob(4000000)), '0', 'w') WHERE id = 'silent'");
  // A host that takes the connection and never greets: the window shows the cache.
  host = await startPeer('fake_host.mjs', 'ignore', ['--mute']);
  desktop = startDesktop(root, xvfb.display, Number(new URL(host.address).port));
  assert.equal(await desktop.ready, 'ready', desktop.log());
  await shownCut('cached ', 1000);
});
