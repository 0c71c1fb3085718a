// "local" served by an outside service that stops: the desktop starts its
// embedded service on the same port, says that another service answers
// there now, and closes the outside service's thread it had open.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll } from './desktop_run.mjs';
import { MODEL, connect, startService, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_local_takeover_'));
const project = path.join(root, 'project');
let service;
let xvfb;
let desktop;
const { step, shown, gone } = driverSteps(() => desktop);

before(async () => {
  fs.mkdirSync(project);
  service = await startService(root);
  await service.reset();
  const client = await connect(service.port);
  const { project: added } = await client.ask({ type: 'add_project', path: project });
  await service.queue('POST /v1/messages', streamed([textBlock('Outside reply.')], 'end_turn'));
  await client.ask({ type: 'create_thread', project_id: added.id, name: 'outside', prompt: { text: 'hello', model: MODEL } });
  client.ws.close();
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, service.port);
  assert.equal(await desktop.ready, 'ready', desktop.log());
});

after(async () => {
  await stopAll({ desktop, service, xvfb, root });
});

test('a local service replaced by the embedded one is told in a toast and its open thread closes', async () => {
  await step({ op: 'click', name: 'outside on local' });
  await shown('Outside reply.');
  service.stop();
  await shown('local: another service answers there now; the threads shown are its own', 60);
  await gone('Outside reply.');
  assert.match(desktop.logFiles(), /starting embedded service on :/);
});
