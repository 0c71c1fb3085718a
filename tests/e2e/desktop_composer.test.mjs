// Writing to an agent and reading its answers in the desktop: the real
// service with the stand-in model proxy over a real git repository, the
// desktop on an X server of its own, read through AT-SPI and clicked with
// xdotool, the clipboard read with xclip.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { MODEL, bashBlock, connect, runOf, startService, streamed, textBlock, toolBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_composer_'));
const project = path.join(root, 'project');
let service;
let xvfb;
let desktop;
let thread;

const { step, shown } = driverSteps(() => desktop);
const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.log());
const names = async () => (await step({ op: 'names' })).names;
const key = (name) => execFileSync('xdotool', ['key', name], { env: { ...process.env, DISPLAY: xvfb.display } });
// The bytes the stand-in sends for these events, to cut its answer between two of them.
const sseLength = (events) => events.reduce((n, ev) => n + Buffer.byteLength(
  `event: ${ev.event}\n${JSON.stringify(ev.data).split('\n').map((l) => `data: ${l}\n`).join('')}\n`), 0);
const clipboard = () => execFileSync('xclip', ['-o', '-selection', 'clipboard'],
  { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
const git = (...args) => execFileSync('git', ['-C', project, '-c', 'user.name=t', '-c', 'user.email=t@example.com',
  ...args]);

before(async () => {
  fs.mkdirSync(project);
  git('init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(project, 'a.txt'), 'one\n');
  git('add', 'a.txt');
  git('commit', '-q', '-m', 'first');
  fs.writeFileSync(path.join(project, 'a.txt'), 'changed\n');  // uncommitted
  service = await startService(root);
  await service.reset();
  const client = await connect(service.port);
  const added = await client.ask({ type: 'add_project', path: project });
  ({ thread } = await client.ask({ type: 'create_thread', project_id: added.project.id, name: 'demo' }));
  client.ws.close();
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, service.port);
  assert.equal(await desktop.ready, 'ready', desktop.log());
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('the step log follows a running thread, and a streamed visual draws once closed and through a theme change', async () => {
  const client = await connect(service.port);
  await step({ op: 'click', name: 'demo on local' });
  await shown('demo');

  // A call that waits for a file, then a reply whose visual fence closes once the test lets it.
  const go = path.join(project, 'go');
  await service.queue('POST /v1/messages', streamed([bashBlock('while [ ! -e go ]; do sleep 0.05; done')], 'tool_use'));
  const reply = streamed([textBlock('Here is the chart.\n\n```visual\n<div><b>Chart</b> of it</div>\n')], 'end_turn');
  reply.events.splice(3, 0, { event: 'content_block_delta',
    data: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: '```\n\nThat is all.\n' } } });
  await service.queue('POST /v1/messages', { ...reply, split: [sseLength(reply.events.slice(0, 3))], hold_rest: 'fence' });
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'chart it', mode: 'prompt', model: MODEL,
    tools: ['bash'] });

  // The live run, picked in the transcript, lists its call while it runs.
  await shown('Working for ');
  await step({ op: 'click', name: 'Working for ' });
  await shown('Tool calls and thinking');
  await shown('bash while [ ! -e go ]');
  fs.writeFileSync(go, '');

  await shown('Here is the chart.');
  assert.ok(!(await names()).some(([, name]) => name === 'Visual'), 'an open fence draws no visual');
  await service.control('release', { hold: 'fence' });
  await shown('That is all.');
  await shown('Visual');

  // Another theme renders the visual again; its image stays shown meanwhile.
  await step({ op: 'click', name: 'Settings' });
  await step({ op: 'click', name: 'Theme velmoran-dark' });
  await step({ op: 'click', name: 'carbon' });
  await until('Settings closed', async () => {
    key('Escape');
    return !(await names()).some(([, name]) => name.includes('Appearance'));
  });
  await shown('Visual');
  client.ws.close();
});

test('a follow-up queued while the agent works shows once, and runs as the next turn', async () => {
  const client = await connect(service.port);
  await step({ op: 'click', name: 'demo on local' });
  await shown('demo');
  await service.queue('POST /v1/messages', streamed([bashBlock('while [ ! -e go2 ]; do sleep 0.05; done')], 'tool_use'));
  await service.queue('POST /v1/messages', streamed([textBlock('Waited.')], 'end_turn'));
  await service.queue('POST /v1/messages', streamed([textBlock('Docs done.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'wait for it', mode: 'prompt', model: MODEL,
    tools: ['bash'] });
  await shown('Working for ');

  await step({ op: 'click', name: 'Write to the agent' });
  execFileSync('xdotool', ['type', '--delay', '20', 'then the docs'], { env: { ...process.env, DISPLAY: xvfb.display } });
  key('shift+Return');
  // The host's queue lists it: the card the desktop showed since the send is now the host's, shown once.
  await client.next((m) => m.type === 'event' && m.thread_id === thread.id && m.event.type === 'queue'
    && m.event.follow_up.includes('then the docs'));
  await step({ op: 'wait', name: 'then the docs', seconds: 30 });
  const copies = (await names()).filter(([, name]) => name.includes('then the docs'));
  assert.equal(copies.length, 1, JSON.stringify(copies));

  fs.writeFileSync(path.join(project, 'go2'), '');
  await shown('Docs done.');
  // Waited for, not read once: the driver reads the window's tree one child
  // at a time while the run's end still reflows the transcript, so one read
  // can meet a row twice. A message shown twice for good still fails here.
  await until('the message, once, in the transcript', async () =>
    (await names()).filter(([, name]) => name.includes('then the docs')).length === 1);
  client.ws.close();
});

test('a reply reads as markdown, its code copies, and an ask is answered in the panel', async () => {
  const client = await connect(service.port);
  await step({ op: 'click', name: 'demo on local' });
  await shown('demo');
  // A dirty checkout keeps the thread in its project.
  await shown('in project');

  await service.queue('POST /v1/messages', streamed([textBlock(
    '# Plan\n\n- first **step**\n- second\n\nSee https://example.com/x.\n\n```sh\nmake copy-me\n```\n')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'plan it', mode: 'prompt', model: MODEL });
  await runOf(client, thread.id);
  await shown('Plan');
  await shown('first step');
  await shown('make copy-me');
  // The meter counts the reply's tokens: 100 in and 5 out.
  await shown('105');
  // The code block's button reads as what it does, not as its element id.
  assert.ok(!(await names()).some(([, name]) => name.startsWith('code-copy/')));
  await step({ op: 'click', name: 'Copy code' });
  await until('the code on the clipboard', () => clipboard() === 'make copy-me');

  // An agent's two questions, one at a time.
  await service.queue('POST /v1/messages', streamed([toolBlock('ask_user', {
    questions: [
      { text: 'Which colour?', options: ['Red', 'Blue'], allow_custom: true, multi: true },
      { text: 'Why?', options: [] },
    ],
  })], 'tool_use'));
  await service.queue('POST /v1/messages', streamed([textBlock('Waiting for you.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'ask me', mode: 'prompt', model: MODEL,
    tools: ['ask_user'] });
  await shown('The agent asks');
  await shown('1 of 2');
  await shown('Something else');
  await step({ op: 'click', name: 'Blue' });
  await step({ op: 'click', name: 'Next' });
  await shown('2 of 2');
  await shown('Your answer');

  // The host going away shows in the composer.
  client.ws.close();
  service.stop();
  await shown('host offline');
});
