// A big live reply in the desktop, on the real service with the stand-in
// model, each desktop on an X server of its own, in one run:
// - key-to-paint: keys typed into the composer of a running thread whose
//   live reply shows a MiB of prose, against the same with a line of it,
//   as the frame timing of the performance overlay reads it (a key's
//   earliest input to its frame's present);
// - memory: the desktop's resident size while a 50 MB reply streams (the
//   desktop keeps a MiB of it) and once its turn ended, against the same
//   desktop before the reply began and against a reply of 1 MB.
//
//   NODE_PATH=$PWD/tests/peers/node_modules node bench/desktop_live_stream.mjs
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELMORAN_SOURCE_DIR ??= root;
process.env.VELMORAN_BIN_DIR ??= path.join(root, 'build/ci/src');
const { startDesktop, startX, stopAll, markOnboarded } = await import(path.join(root, 'tests/e2e/desktop_run.mjs'));
const { MODEL, connect, startService } = await import(path.join(root, 'tests/e2e/service_run.mjs'));

const kKeys = 40;
const mib = (bytes) => (bytes / (1 << 20)).toFixed(1);
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
const rss = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

const start = (text) => [
  { event: 'message_start', data: { type: 'message_start', message: { id: 'msg', type: 'message', role: 'assistant',
    model: MODEL, content: [], stop_reason: null, usage: { input_tokens: 100, output_tokens: 1 } } } },
  { event: 'content_block_start', data: { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } } },
  ...text.map((piece) => ({ event: 'content_block_delta',
    data: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: piece } } })),
];
const end = [
  { event: 'content_block_stop', data: { type: 'content_block_stop', index: 0 } },
  { event: 'message_delta', data: { type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 5 } } },
  { event: 'message_stop', data: { type: 'message_stop' } },
];

// Prose of about `bytes`, in paragraphs of eight lines, ending in `last`.
function prose(bytes, last) {
  let text = '';
  for (let i = 0; text.length < bytes; i += 1) {
    text += `line ${i} of the long reply, words to wrap across the transcript's width.\n${i % 8 === 7 ? '\n' : ''}`;
  }
  return `${text}${last}\n`;
}

// A service with one thread and the desktop over it, logging its frame timing.
async function open(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_bench_live_'));
  fs.mkdirSync(path.join(dir, 'project'));
  const service = await startService(dir);
  await service.reset();
  const client = await connect(service.port);
  const added = await client.ask({ type: 'add_project', path: path.join(dir, 'project') });
  const { thread } = await client.ask({ type: 'create_thread', project_id: added.project.id, name });
  const xvfb = await startX();
  markOnboarded(path.join(dir, 'desktop-data'));
  const desktop = startDesktop(dir, xvfb.display, service.port, { VELMORAN_LOG: 'velmoran_desktop::perf=debug' });
  const step = async (command) => {
    const answer = await desktop.send(command);
    if (!answer.ok) throw new Error(`${JSON.stringify(command)}: ${answer.error}\n${desktop.log()}`);
    return answer;
  };
  if (await desktop.ready !== 'ready') throw new Error(`the desktop did not come up:\n${desktop.log()}`);
  const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });
  const close = async () => {
    client.ws.close();
    await stopAll({ desktop, service, xvfb, root: dir });
  };
  return { service, client, thread, desktop, step, xdo, close };
}

// The median of the overlay's key-to-paint averages, in ms, while keys are typed.
async function keyToPaint(bytes) {
  const run = await open('typing');
  try {
    const last = 'the last streamed line';
    await run.service.queue('POST /v1/messages', { events: start([prose(bytes, last)]), end: 'stall' });
    await run.step({ op: 'click', name: 'typing on local' });
    await run.step({ op: 'wait', name: 'Write to the agent', seconds: 30 });
    await run.client.ask({ type: 'prompt', thread_id: run.thread.id, text: 'write at length', mode: 'prompt', model: MODEL });
    await run.step({ op: 'wait', name: last, seconds: 120 });
    await run.step({ op: 'click', name: 'Write to the agent' });
    run.xdo('key', 'ctrl+shift+p');
    await run.step({ op: 'wait', name: 'Performance', seconds: 30 });
    await sleep(2000);
    const from = run.desktop.logFiles().length;
    for (let i = 0; i < kKeys; i += 1) {
      run.xdo('key', 'a');
      await sleep(150);
    }
    await sleep(1000);
    const averages = [...run.desktop.logFiles().slice(from).matchAll(/latency=([\d.]+)\//g)]
      .map((m) => Number(m[1])).filter((ms) => ms > 0).sort((a, b) => a - b);
    if (averages.length === 0) throw new Error(`no key-to-paint in the log:\n${run.desktop.logFiles().slice(from)}`);
    return averages[Math.floor(averages.length / 2)];
  } finally {
    await run.close();
  }
}

// Resident sizes: before a reply of `bytes`, its peak while it streams, and 10 s after its turn ended.
async function memory(bytes) {
  const run = await open('big');
  try {
    const { pid } = await run.step({ op: 'pid' });
    const pieces = [];
    for (let sent = 0; sent < bytes; sent += 1 << 16) pieces.push(`${'w'.repeat((1 << 16) - 1)}\n`);
    await run.service.queue('POST /v1/messages', { events: [...start(pieces), ...end], hold: 'big' });
    await run.step({ op: 'click', name: 'big on local' });
    await run.step({ op: 'wait', name: 'Write to the agent', seconds: 30 });
    await run.client.ask({ type: 'prompt', thread_id: run.thread.id, text: 'write at length', mode: 'prompt', model: MODEL });
    await run.step({ op: 'wait', name: 'Working for ', seconds: 60 });
    await sleep(3000);
    const before = rss(pid);
    await run.service.control('release', { hold: 'big' });
    let peak = before;
    const deadline = Date.now() + 300_000;
    for (;;) {
      peak = Math.max(peak, rss(pid));
      const { names } = await run.step({ op: 'names' });
      if (!names.some(([, name]) => /Working for \d/.test(name))) break;
      if (Date.now() > deadline) throw new Error('the 50 MB turn never ended');
      await sleep(200);
    }
    await sleep(10_000);
    return { before, peak, after: rss(pid) };
  } finally {
    await run.close();
  }
}

const small = await keyToPaint(100);
const big = await keyToPaint((1 << 20) - 1024);  // within the text limit
console.log(`key-to-paint (median of the overlay's averages over ${kKeys} keys): ${small.toFixed(1)} ms beside a line `
  + `of live reply, ${big.toFixed(1)} ms beside a MiB of it`);
for (const bytes of [1e6, 50e6]) {
  const m = await memory(bytes);
  console.log(`resident size with a reply of ${bytes / 1e6} MB: ${mib(m.before)} MiB before it, ${mib(m.peak)} MiB at `
    + `most while it streamed, ${mib(m.after)} MiB 10 s after its turn ended (+${mib(m.after - m.before)} MiB)`);
}
console.log('the desktop keeps a MiB of either text: the 50 MB reply should keep no more than the 1 MB one');
