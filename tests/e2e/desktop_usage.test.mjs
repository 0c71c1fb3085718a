// The Usage view over two real hosts: each runs a turn through its stand-in
// model proxy, and the desktop sums both hosts' usage into one row per model;
// the leaderboard tab says so plainly when its web API cannot be reached; the
// proxy tab lists the accounts of a host whose name holds a "/"; and Escape
// closes the view as it closes Settings.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { MODEL, connect, freePort, runOf, startService, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_usage_'));
let first;
let second;
let xvfb;
let desktop;

const { step } = driverSteps(() => desktop);
const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.log());
const names = async () => (await step({ op: 'names' })).names.map(([, name]) => name);

// One turn on the host: a project, a thread, a prompt answered by the proxy.
async function turn(service, folder) {
  fs.mkdirSync(folder, { recursive: true });
  await service.queue('POST /v1/messages', streamed([textBlock('done')], 'end_turn'));
  const client = await connect(service.port);
  const added = await client.ask({ type: 'add_project', path: folder });
  const created = await client.ask({ type: 'create_thread', project_id: added.project.id });
  await client.ask({ type: 'prompt', thread_id: created.thread.id, text: 'go', mode: 'prompt', model: MODEL });
  await runOf(client, created.thread.id);
  client.ws.close();
}

before(async () => {
  first = await startService(path.join(root, 'first'));
  second = await startService(path.join(root, 'second'));
  for (const [service, name] of [[first, 'first'], [second, 'second']]) {
    await service.reset();
    await turn(service, path.join(root, name, 'project'));
  }
  // The second host's proxy reports one account, each time it is asked.
  await second.queueModels();
  for (let i = 0; i < 30; i += 1) {
    await second.queue('GET /v8/management/credentials', {
      json: { files: [{ id: 'x1', provider: 'codex', email: 'x@lab.example', quota: { signals: {
        'x-codex-primary-window-minutes': '300', 'x-codex-primary-used-percent': '25' } } }] },
    });
  }
  const client = await connect(second.port);
  await client.ask({ type: 'set_proxy', url: `${second.proxyBase}/`, key: 'k-test', management_key: 'mgmt-secret' });
  client.ws.close();
  fs.mkdirSync(path.join(root, 'desktop-config'), { recursive: true });
  fs.writeFileSync(path.join(root, 'desktop-config', 'hosts.toml'),
    `[hosts]\n"lab/one" = "ws://127.0.0.1:${second.port}/ws"\n`);
  xvfb = await startX();
  // Nothing listens there: the board cannot be read.
  desktop = startDesktop(root, xvfb.display, first.port, { VELMORAN_API_URL: `http://127.0.0.1:${await freePort()}` });
  assert.equal(await desktop.ready, 'ready', desktop.log());
});

after(async () => {
  second?.stop();
  await stopAll({ desktop, service: first, xvfb, root });
});

test('both hosts\' usage lands in one row per model, and the board says when it is out of reach', async () => {
  await step({ op: 'click', name: 'Usage' });
  await step({ op: 'wait', name: 'Your usage' });
  // Each host answered: one row for the model both used, two or more messages in the caption.
  const shown = await until('both hosts in the table', async () => {
    const all = await names();
    const caption = all.find((n) => / · \d+ messages$/.test(n));
    return caption && Number(/(\d+) messages$/.exec(caption)[1]) >= 2 ? all : null;
  });
  // The lists under the view show each thread's model too: count in the view only.
  const inView = (all) => all.slice(all.indexOf('Your usage'));
  assert.equal(inView(shown).filter((n) => n === MODEL).length, 1, JSON.stringify(shown));
  assert.ok(shown.includes('anthropic'), JSON.stringify(shown));

  await step({ op: 'click', name: 'by model' });
  await step({ op: 'click', name: 'everything' });
  await step({ op: 'wait', name: 'everything' });
  // The click reaches the window a while after it was sent: the rows by model go once it has.
  await until('the rows by model gone', async () => inView(await names()).filter((n) => n === MODEL).length === 0);

  await step({ op: 'click', name: 'Leaderboard' });
  await step({ op: 'wait', name: 'Couldn\'t reach the leaderboard', seconds: 40 });
  await step({ op: 'wait', name: 'Sign in to join' });
});

test('the proxy tab shows the account of a host whose name holds a slash', async () => {
  await step({ op: 'click', name: 'Proxy' });
  await step({ op: 'wait', name: 'x@lab.example' });
  await step({ op: 'wait', name: '25%' });
});

test('Escape closes the Usage view, on either tab', async () => {
  const escape = () => execFileSync('xdotool', ['key', 'Escape'], { env: { ...process.env, DISPLAY: xvfb.display } });
  // The test before left it open on the Proxy tab.
  await step({ op: 'wait', name: 'x@lab.example' });
  escape();
  await step({ op: 'wait', name: 'Your usage', gone: true });
  await step({ op: 'click', name: 'Usage' });
  await step({ op: 'wait', name: 'Your usage' });
  escape();
  await step({ op: 'wait', name: 'Your usage', gone: true });
});
