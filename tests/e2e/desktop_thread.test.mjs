// A thread read in the desktop as it runs: the real service with the
// stand-in model proxy, the desktop on an X server of its own, opened and
// scrolled with xdotool and read through AT-SPI.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startDesktopWithThread, stopAll, until } from './desktop_run.mjs';
import { MODEL, bashBlock, connect, streamed, textBlock, toolBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_thread_'));
let project;
let service;
let xvfb;
let desktop;
let thread;

const { step, shown, gone } = driverSteps(() => desktop);

const thinkingBlock = (text) => [{ type: 'thinking', thinking: '' }, { type: 'thinking_delta', thinking: text }];

before(async () => {
  // The thread is there before the desktop starts, as its list shows it.
  ({ service, xvfb, desktop, thread, project } = await startDesktopWithThread(root, 'demo'));
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('a thread opened by a click reads live while it runs, then as its log', async () => {
  const client = await connect(service.port);
  await step({ op: 'click', name: 'demo on local' });
  await shown('demo');

  // Thinking, interim text and a bash call that waits for a file; then the reply.
  const go = path.join(project, 'go');
  await service.queue('POST /v1/messages', streamed([thinkingBlock('Let me see.'), textBlock('Looking.'),
    bashBlock(`while [ ! -e go ]; do sleep 0.05; done; printf 'printed\\n'`)], 'tool_use'));
  await service.queue('POST /v1/messages', streamed([textBlock('All done.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'run it', mode: 'prompt', model: MODEL });
  await shown('run it');
  await shown('Working for ');
  await shown('1 tool call');
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'change of plan', mode: 'steer' });
  await shown('change of plan');
  fs.writeFileSync(go, '');
  await shown('All done.');
  await gone('Working for ');
  const names = (await step({ op: 'names' })).names;
  const header = names.find(([role, name]) => role === 'push button' && name.includes('1 tool call'));
  assert.ok(header, JSON.stringify(names));
  assert.match(header[1], /^claude-test-1 · \S+ · 1 tool call$/);

  // The run's step log: the call with its duration, then its input and result.
  await step({ op: 'click', name: header[1] });
  const call = (await step({ op: 'wait', name: 'bash while [ ! -e go ]' }));
  assert.ok(call.ok);
  const logNames = (await step({ op: 'names' })).names;
  const callRow = logNames.find(([, name]) => name.startsWith('bash while'));
  assert.match(callRow[1], / (\d+ms|0\.\d+s|\d+s)$/, callRow[1]);
  await step({ op: 'click', name: 'bash while' });
  await shown("command: while [ ! -e go ]; do sleep 0.05; done; printf 'printed\\n'");
  await shown('printed');
  // The result is text of the window's selection: a double click on it and a copy.
  const printed = await step({ op: 'where', name: 'printed', exact: true });
  const x11 = { env: { ...process.env, DISPLAY: xvfb.display } };
  execFileSync('xdotool', ['mousemove', '--sync', String(printed.x + 4), String(Math.round(printed.y + printed.height / 2))], x11);
  execFileSync('xdotool', ['click', '--repeat', '2', '1'], x11);
  execFileSync('xdotool', ['key', 'ctrl+c'], x11);
  let copied = '';
  await until('the result on the clipboard', () => {
    try { copied = execFileSync('xclip', ['-o', '-selection', 'clipboard'], x11).toString(); } catch { copied = ''; }
    return copied.trimEnd() === 'printed';
  }, 30, () => `${JSON.stringify(copied)}\n${desktop.log()}`);
  await step({ op: 'click', name: header[1] });

  // An aborted run ends in its error row.
  await service.queue('POST /v1/messages', streamed([bashBlock('sleep 30')], 'tool_use'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'wait a while', mode: 'prompt', model: MODEL });
  await shown(['Working for ', '1 tool call']);
  await client.ask({ type: 'abort', thread_id: thread.id });
  await shown('aborted');

  // A picture a tool read shows under its result in the step log; a click shows it over the window.
  const picture = execFileSync('convert', ['-size', '48x32', 'xc:red', 'png:-']);
  fs.writeFileSync(path.join(project, 'red.png'), picture);
  await service.queue('POST /v1/messages', streamed([toolBlock('read', { path: 'red.png' })], 'tool_use'));
  await service.queue('POST /v1/messages', streamed([textBlock('Red it is.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'read the picture', mode: 'prompt', model: MODEL });
  await shown('Red it is.');
  await gone('Working for ');
  const runs = (await step({ op: 'names' })).names.filter(([role, name]) => role === 'push button'
    && name.endsWith(' · 1 tool call'));
  const reading = runs[runs.length - 1][1];
  await step({ op: 'click', name: reading });
  await step({ op: 'click', name: 'read red.png' });
  await shown('Read image file [image/png]');
  // The result's text names an image too: the tile is the element named just that.
  await step({ op: 'wait', name: 'image', exact: true });
  await step({ op: 'click', name: 'image', exact: true });
  await shown('image preview');
  await step({ op: 'click', name: 'image preview' });
  await gone('image preview');
  await step({ op: 'click', name: reading });
  await gone('Read image file');

  // A picture the user sent shows once its blob has come.
  await service.queue('POST /v1/messages', streamed([textBlock('A red box.')], 'end_turn'));
  await client.ask({
    type: 'prompt', thread_id: thread.id, text: 'what is this?', mode: 'prompt', model: MODEL,
    images: [{ mime_type: 'image/png', data: picture.toString('base64'), n: 1 }],
  });
  await shown('A red box.');
  await step({ op: 'wait', name: 'image' });
  await gone('image loading');
  // Its tile opens it the same way.
  await step({ op: 'click', name: 'image', exact: true });
  await shown('image preview');
  await step({ op: 'click', name: 'image preview' });
  await gone('image preview');

  // A sub-agent started with the velmoran tool links to its thread.
  await service.queue('POST /v1/messages', streamed([toolBlock('velmoran',
    { action: 'spawn', name: 'helper', task: 'Say hi.', report: 'done' })], 'tool_use'));
  // The parent's next turn and the sub-agent's own ask in either order.
  for (const text of ['Okay.', 'Okay.', 'Okay.']) {
    await service.queue('POST /v1/messages', streamed([textBlock(text)], 'end_turn'));
  }
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'get help', mode: 'prompt', model: MODEL,
    tools: ['velmoran'] });
  await shown('sub-agent "helper" started');
  await shown('sub-agent "helper" finished');
  await gone('Working for ');
  await service.reset();

  // Enough to scroll; away from the end the jump control shows, and new output marks it.
  for (let i = 0; i < 4; i += 1) {
    await service.queue('POST /v1/messages', streamed([textBlock(`Reply ${i}\n\n${'line\n\n'.repeat(8)}`)], 'end_turn'));
    await client.ask({ type: 'prompt', thread_id: thread.id, text: `more ${i}`, mode: 'prompt', model: MODEL });
    await shown(`Reply ${i}`);
  }
  // The last run's closing rows land before the wheel, or they would mark new output.
  await gone('Working for ');
  await step({ op: 'wheel', name: 'Transcript', button: 4, times: 10 });
  await shown('Latest');
  await service.queue('POST /v1/messages', streamed([textBlock('Late news.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'one more', mode: 'prompt', model: MODEL });
  await shown('New output');
  await step({ op: 'click', name: 'New output' });
  await gone('New output');
  await gone('Latest');
  await shown('Late news.');
  if (process.env.SHOW_NAMES) console.log(JSON.stringify((await step({ op: 'names' })).names, null, 0));

  // The host going away while a turn runs ends the live turn on screen.
  await service.queue('POST /v1/messages', streamed([bashBlock('sleep 30')], 'tool_use'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'take long', mode: 'prompt', model: MODEL });
  await shown('Working for ');
  client.ws.close();
  service.stop();
  await gone('Working for ');
});
