// Opening threads made elsewhere, through the real desktop and service with
// the desktop's "local" behind a relay that counts its requests: a thread
// goes on with the model its first prompt used, and a picture the host
// refuses is asked for once while the connection lasts, however often its
// thread is opened.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { MODEL, connect, startPeer, startService, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_open_thread_'));
const project = path.join(root, 'project');
const missingBlob = 'ab'.repeat(32);
let service;
let relay;
let relayBase;
let xvfb;
let desktop;
const { step, shown } = driverSteps(() => desktop);
const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });
const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.logFiles().slice(-4000));
const count = async (type) => (await (await fetch(`${relayBase}/_count?type=${type}`)).json()).count;
// A run's end reaches the lists after its reply: until then its card waits
// in the Workpool, then moves to the Inbox's top, under a click meant for the
// card that was there.
const atRest = () => until('both threads at rest in the Inbox', async () => {
  const names = (await step({ op: 'names' })).names.map(([, name]) => name);
  return ['plain on local', 'pictured on local'].every((card) => names.includes(card)) && !names.includes('Workpool');
});

before(async () => {
  fs.mkdirSync(project);
  service = await startService(root);
  await service.reset();
  const client = await connect(service.port);
  const { project: added } = await client.ask({ type: 'add_project', path: project });
  // Each thread's first prompt names the model; "pictured" replies with a link to a blob the host never had.
  await service.queue('POST /v1/messages', streamed([textBlock(`See ![shot](blob:${missingBlob}) here.`)], 'end_turn'));
  await service.queue('POST /v1/messages', streamed([textBlock('Plain.')], 'end_turn'));
  // One thread at a time: the stand-in answers in the order requests reach it.
  for (const [i, name] of ['pictured', 'plain'].entries()) {
    await client.ask({ type: 'create_thread', project_id: added.id, name, prompt: { text: `hello ${name}`, model: MODEL } });
    await waitFor(`${name}'s first turn asked`, async () => (await service.modelRequests()).length > i);
  }
  client.ws.close();
  ({ peer: relay, address: relayBase } = await startPeer('ws_counting_relay.mjs', 'inherit',
    [`ws://127.0.0.1:${service.port}`]));
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, Number(new URL(relayBase).port));
  assert.equal(await desktop.ready, 'ready', desktop.log());
  await atRest();
});

after(async () => {
  relay?.stdin.end();
  await stopAll({ desktop, service, xvfb, root });
});

test('an opened thread takes the model its summary names and sends with it', async () => {
  await step({ op: 'click', name: 'plain on local' });
  await shown('Plain.');
  // The composer's model chip, a button named by the model alone (a run's header adds more).
  await until('the model chip naming the thread\'s model', async () => (await step({ op: 'names' })).names
    .some(([role, name]) => role === 'push button' && name === MODEL));
  await service.queue('POST /v1/messages', streamed([textBlock('Again.')], 'end_turn'));
  await step({ op: 'click', name: 'Write to the agent' });
  x('type', '--delay', '20', 'once more');
  x('key', 'ctrl+Return');
  await shown('Again.');
  await atRest();
  const asked = (await service.modelRequests()).filter((r) => JSON.stringify(r.messages).includes('once more'));
  assert.ok(asked.length > 0 && asked.every((r) => r.model === MODEL), JSON.stringify(asked.map((r) => r.model)));
  assert.ok(!desktop.logFiles().includes('Pick a model first'));
});

test('a blob the host refused is not asked for again when its thread opens again', async () => {
  await step({ op: 'click', name: 'pictured on local' });
  await shown('here.');
  await until('the refusal logged', () => desktop.logFiles().includes('blob fetch failed: '));
  assert.equal(await count('get_blob'), 1);
  for (const name of ['plain', 'pictured']) {
    const asked = await count('get_thread');
    await step({ op: 'click', name: `${name} on local` });
    // An open asks for its thread after its pictures: that request's arrival orders the two.
    await until(`${name} asked for`, async () => (await count('get_thread')) > asked);
  }
  await shown('here.');
  assert.equal(await count('get_blob'), 1);
});
