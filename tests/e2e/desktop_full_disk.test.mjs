// The desktop and its own service with their data and settings on a small
// file system of their own (a tmpfs in a private mount namespace), filled
// while a reply streams: the desktop says the refusal once and stays near
// idle while the disk is full, a message the host refuses comes back into
// the composer, the stopped run bears no finished check, and once space
// comes back an edit made meanwhile reaches the host by itself and the
// thread says why its run stopped.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, markOnboarded, startDesktop, startX, stopAll, until as waitFor } from './desktop_run.mjs';
import { OPEN, markReader } from './desktop_marks.mjs';
import { MODEL, connect, freePort, startProxy, streamed, textBlock } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_full_disk_'));
const disk = path.join(root, 'disk');
const seed = path.join(root, 'seed');
const project = path.join(root, 'project');
const STOPPED = 'The run was stopped: the service could not store its log. Make room on the data folder\'s disk or mend it, '
  + 'then send a message to go on.';
const canMount = spawnSync('unshare', ['-m', '--propagation', 'private', 'true']).status === 0;
let proxy;
let xvfb;
let desktop;
let port;

const { step, shown } = driverSteps(() => desktop);
const until = (what, check, seconds = 30) => waitFor(what, check, seconds, () => desktop.log());
const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });
const composerText = async () => (await step({ op: 'text', name: 'Write to the agent' })).text;
const { markedEverywhere } = markReader({ step, display: () => xvfb.display, until, title: 'demo' });
// A command in the desktop's mount namespace, where the small disk is.
const inside = (script) => spawnSync('nsenter', ['-t', String(desktop.child.pid), '-m', '--', 'sh', '-c', script],
  { encoding: 'utf8' });
// The desktop's CPU time so far, in seconds.
const cpuSeconds = (pid) => {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
};

before(async () => {
  if (!canMount) return;
  fs.mkdirSync(project);
  fs.mkdirSync(disk);
  // What the small disk holds at the start: the first run done, the
  // stand-in proxy named, no hosts but this machine.
  const data = path.join(seed, 'data');
  markOnboarded(data);
  proxy = await startProxy(data);
  fs.mkdirSync(path.join(seed, 'config'), { recursive: true });
  await proxy.queue('GET /v1/models?client_version=velmoran', {
    json: { models: [{ id: MODEL, context_window: 200000, max_tokens: 8192, input_modalities: ['text'] }] },
  });
  await proxy.queue('GET /v1/models', { json: { data: [{ id: MODEL, owned_by: 'anthropic' }] } });
  port = await freePort();
  xvfb = await startX();
  desktop = startDesktop(root, xvfb.display, port, { VELMORAN_BIND: '127.0.0.1' }, [], {
    dataDir: path.join(disk, 'data'),
    configDir: path.join(disk, 'config'),
    wrap: ['unshare', '-m', '--propagation', 'private', 'sh', '-c',
      'mount -t tmpfs -o size=24m tmpfs "$0" && cp -a "$1/." "$0/" && shift && exec "$@"', disk, seed],
  });
  assert.equal(await desktop.ready, 'ready', desktop.log());
});

after(async () => {
  proxy?.proxy.stdin.end();
  await stopAll({ desktop, xvfb, root });
});

test('a disk that fills while a reply streams', { skip: !canMount && 'no mount namespace can be made here' }, async () => {
  const { pid } = await step({ op: 'pid' });
  const client = await until('the desktop\'s own service', () => connect(port).catch(() => null), 60);
  const added = await client.ask({ type: 'add_project', path: project });
  const { thread } = await client.ask({ type: 'create_thread', project_id: added.project.id, name: 'demo' });
  const runEnd = () => client.next((m) => m.type === 'event' && m.thread_id === thread.id && m.event.type === 'run_end');
  // A first run ends well, and gives the thread its model.
  await proxy.queue('POST /v1/messages', streamed([textBlock('Ready.')], 'end_turn'));
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'hello', mode: 'prompt', model: MODEL });
  await runEnd();
  await step({ op: 'click', name: 'demo on local' });
  await shown('Ready.');

  // The next reply's first words arrive; the rest, a long text, waits for the disk to fill.
  const reply = streamed([textBlock('Filling the disk now.\n\n')], 'end_turn');
  reply.events.splice(3, 0, { event: 'content_block_delta',
    data: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'x'.repeat(2 << 20) } } });
  const head = reply.events.slice(0, 3).reduce((n, ev) => n + Buffer.byteLength(
    `event: ${ev.event}\ndata: ${JSON.stringify(ev.data)}\n\n`), 0);
  await proxy.queue('POST /v1/messages', { ...reply, split: [head], hold_rest: 'full' });
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'fill it', mode: 'prompt', model: MODEL });
  await shown('Filling the disk now.');
  const filled = inside(`cat /dev/zero > "${disk}/filler"; df -k "${disk}" | tail -1`);
  assert.match(filled.stdout, / 0 +100% /, filled.stderr);
  await proxy.control('release', { hold: 'full' });
  // The reply could not be stored: the service stops the thread's session.
  await runEnd();
  await step({ op: 'wait', name: 'Stop', exact: true, gone: true });

  // While the disk stays full: a few lines of log, and the CPU near idle.
  const logged = desktop.log().length;
  const cpu = cpuSeconds(pid);
  const start = Date.now();
  await new Promise((resolve) => { setTimeout(resolve, 5000); });
  const busy = (cpuSeconds(pid) - cpu) / ((Date.now() - start) / 1000);
  const lines = desktop.log().slice(logged).split('\n').filter(Boolean);
  assert.ok(lines.length <= 20, `${lines.length} lines in 5 s:\n${lines.slice(0, 40).join('\n')}`);
  assert.ok(busy < 0.3, `the desktop used ${Math.round(busy * 100)} % of a CPU`);
  await markedEverywhere('no finished check on a run whose end was not stored', [], undefined);

  // A message the host cannot store comes back into the composer.
  await step({ op: 'click', name: 'Write to the agent' });
  x('type', '--delay', '20', 'keep this message');
  await until('the message in the composer', async () => (await composerText()) === 'keep this message');
  x('key', 'ctrl+Return');
  // The host's refusal, said in a toast of its own.
  await step({ op: 'wait', name: 'local: database or disk is full', exact: true });
  await until('the message back in the composer', async () => (await composerText()) === 'keep this message');

  // A pin made meanwhile shows at once and waits for the host.
  await step({ op: 'click', name: 'Pin thread' });
  await shown('Unpin thread');

  // Space comes back: the pin reaches the host without another word from
  // the user, and the thread says why its run stopped.
  const freed = inside(`rm "${disk}/filler"`);
  assert.equal(freed.status, 0, freed.stderr);
  await until('the pin on the host', async () => {
    const { threads } = await client.ask({ type: 'list_threads' });
    return threads.find((t) => t.id === thread.id)?.pinned;
  }, 90);
  await shown(STOPPED, 60);
  await markedEverywhere('the error mark on the stopped run', OPEN, 'error');
  assert.equal(await composerText(), 'keep this message');
  client.ws.close();
});
