// What the Node end-to-end tests share: the built service started on a
// free port with the stand-in model proxy, a /ws client that picks the
// messages it waits for, and the model's streamed replies.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const WebSocket = createRequire(import.meta.url)('ws');

// A git runner in dir that commits as a test user of its own.
export const gitIn = (dir) => (...args) =>
  execFileSync('git', ['-C', dir, '-c', 'user.name=t', '-c', 'user.email=t@t', ...args]);

// A repository at dir on branch main, notes.txt its one commit.
export function makeRepo(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const git = gitIn(dir);
  git('init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'one\n');
  git('add', 'notes.txt');
  git('commit', '-q', '-m', 'one');
  return git;
}

// Which of the programs a test needs are not on PATH.
export function missingPrograms(programs) {
  return programs.filter((program) => {
    try {
      execFileSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' });
      return false;
    } catch {
      return true;
    }
  });
}

export const MODEL = 'claude-test-1';

// minisign's signature of an installer, by the build's test release key,
// with this trusted comment.
export function signInstaller(file, comment) {
  const secretKey = path.join(process.env.VELMORAN_BIN_DIR, '..', 'test-release-key', 'minisign.key');
  const out = `${file}.${comment.replaceAll(' ', '_')}.minisig`;
  execFileSync('minisign', ['-S', '-s', secretKey, '-m', file, '-x', out, '-t', comment], { stdio: 'ignore' });
  return fs.readFileSync(out, 'utf8');
}
export const CODEX_MODEL = 'codex-test-1';

// A loopback port that was free a moment ago, chosen below the kernel's
// ephemeral range (32768 up): a port that listen(0) hands out is one an
// outgoing connection of a parallel test may take before the program under
// test binds it.
export async function freePort() {
  for (let attempt = 0; attempt < 100; attempt += 1) {
    const port = 20000 + Math.floor(Math.random() * 12768);
    const free = await new Promise((resolve) => {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (free && claimPort(port)) return port;
  }
  throw new Error('no free loopback port below 32768');
}

// Claims a port for two minutes against every other test process of this
// machine (the C++ tests' picker shares the folder).
function claimPort(port) {
  const folder = '/tmp/velmoran-test-ports';
  try { fs.mkdirSync(folder, { mode: 0o700 }); } catch { /* there already */ }
  const file = path.join(folder, String(port));
  for (let round = 0; round < 2; round += 1) {
    try {
      fs.closeSync(fs.openSync(file, 'wx', 0o600));
      return true;
    } catch (e) {
      if (e.code !== 'EEXIST') return true;
    }
    let stat;
    try { stat = fs.statSync(file); } catch { continue; }
    if (Date.now() - stat.mtimeMs < 120_000) return false;
    try { fs.unlinkSync(file); } catch { /* another picker took it over */ }
  }
  return false;
}

// A stand-in of tests/peers: resolves once it prints the port it listens on,
// with its process (ended by closing its stdin) and its address.
export async function startPeer(script, stderr = 'ignore', args = []) {
  const peer = spawn(process.execPath, [path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/peers', script), ...args],
    { stdio: ['pipe', 'pipe', stderr] });
  const address = await new Promise((resolve) => {
    peer.stdout.on('data', (d) => {
      const m = /LISTEN (\d+)/.exec(String(d));
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    });
  });
  return { peer, address };
}

// Starts the stand-in model proxy and points the data folder at it, with a
// fresh, empty price table, so that nothing is fetched beyond the loopback.
// Resolves with the proxy's process, its address and its control calls:
// `control(route, body)` and `queue(route, reply)`.
export async function startProxy(dataDir) {
  const { peer: proxy, address: proxyBase } = await startPeer('model_proxy.mjs', 'inherit');
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir, 'proxy.json'), JSON.stringify({ url: `${proxyBase}/v1/`, api_key: 'k-test' }),
    { mode: 0o600 });
  fs.writeFileSync(path.join(dataDir, 'prices.json'), JSON.stringify({ fetched_at: Date.now(), providers: {} }));
  const control = async (route, body) => {
    const res = await fetch(`${proxyBase}/_control/${route}`,
      body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return res.json();
  };
  const queue = (route, reply) => control('queue', { route, reply });
  return { proxy, proxyBase, control, queue };
}

// The runtime folder of the programs a test runs under `root`, so that
// parallel tests share no sockets or locks of the user's. Hidden, as a
// home's folders of that kind are: tests list what `root` holds.
export function runtimeDir(root) {
  const run = path.join(root, '.run');
  fs.mkdirSync(run, { recursive: true, mode: 0o700 });
  return run;
}

// A folder any user may enter holding copies of the service and the driver,
// for `startService`'s `programs`: a private screen's user runs the driver,
// and the checkout may sit in a folder only its owner may enter.
export function screenPrograms() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_programs_'));
  fs.chmodSync(dir, 0o755);
  for (const name of ['velmoran_service', 'quv-driver', 'quv-driver-full']) {
    fs.copyFileSync(path.join(process.env.VELMORAN_BIN_DIR, name), path.join(dir, name));
    fs.chmodSync(path.join(dir, name), 0o755);
  }
  return dir;
}

// The stand-in model proxy, and the service with its data under `root`:
// the built one unless `programs` names another folder holding it, with the
// variables of `unset` taken out of its environment and those of `env` put
// in, run by the command of `wrap` when it names one (a memory checker), on
// `port` when given (a service started again where clients look for it).
// `end()` stops it as a user would and resolves with how it ended.
export async function startService(root, { before = () => {}, programs = process.env.VELMORAN_BIN_DIR, unset = [],
  env: extra = {}, wrap = [], port: fixedPort } = {}) {
  const dataDir = path.join(root, 'data');
  const configDir = path.join(root, 'config');
  const { proxy, proxyBase, control, queue } = await startProxy(dataDir);
  fs.mkdirSync(configDir, { recursive: true });
  await before({ dataDir, configDir });
  const port = fixedPort ?? await freePort();
  const env = { ...process.env, HOME: root, XDG_RUNTIME_DIR: runtimeDir(root), VELMORAN_BIND: '127.0.0.1',
    VELMORAN_PORT: String(port), ...extra };
  delete env.XDG_CONFIG_HOME;
  delete env.XDG_DATA_HOME;
  for (const name of unset) delete env[name];
  const argv = [...wrap, path.join(programs, 'velmoran_service'), '--data-dir', dataDir, '--config-dir', configDir];
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['pipe', 'ignore', 'pipe'] });
  const ended = new Promise((resolve) => child.on('close', (status, signal) => resolve({ status, signal })));
  const run = { proxy, proxyBase, child, port, dataDir, configDir, stderr: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => { run.stderr += c; });
  let closed = false;
  ended.then(() => { closed = true; });
  // A service that ends before the line comes fails the wait: its standard
  // error has closed, so no more data would wake it.
  run.waitForLog = (text) => new Promise((resolve, reject) => {
    const check = () => {
      if (!run.stderr.includes(text) && !closed) return;
      child.stderr.off('data', check);
      if (run.stderr.includes(text)) resolve();
      else reject(new Error(`service ended before "${text}": ${run.stderr}`));
    };
    child.stderr.on('data', check);
    ended.then(check);
    check();
  });
  run.control = control;
  run.queue = queue;
  run.modelRequests = async () => {
    const requests = await run.control('requests');
    return requests.filter((r) => r.url === '/v1/messages').map((r) => JSON.parse(r.body));
  };
  // The model list, an Anthropic and a Codex model, for whichever run looks it up first.
  run.queueModels = async () => {
    await queue('GET /v1/models?client_version=velmoran', {
      json: {
        models: [{ id: MODEL, context_window: 200000, max_tokens: 8192, input_modalities: ['text', 'image'] },
          { id: CODEX_MODEL, context_window: 272000, max_tokens: 8192, supported_reasoning_levels: ['low', 'high'] }],
      },
    });
    await queue('GET /v1/models', { json: { data: [{ id: MODEL, owned_by: 'anthropic' }, { id: CODEX_MODEL, owned_by: 'openai' }] } });
  };
  // A fresh record and the model list.
  run.reset = async () => {
    await control('reset', {});
    await run.queueModels();
  };
  run.stop = () => {
    child.kill('SIGKILL');
    proxy.stdin.end();
  };
  run.end = async () => {
    child.kill('SIGTERM');
    return { ...(await ended), stderr: run.stderr };
  };
  await run.waitForLog(`listening on ws://127.0.0.1:${port}/ws`);
  return run;
}

// A streamed reply: the message's start, its content blocks, the stop reason.
export function streamed(blocks, stop) {
  const events = [{
    event: 'message_start',
    data: {
      type: 'message_start',
      message: {
        id: 'msg', type: 'message', role: 'assistant', model: MODEL, content: [], stop_reason: null,
        usage: { input_tokens: 100, output_tokens: 1 },
      },
    },
  }];
  blocks.forEach(([start, delta], index) => {
    events.push({ event: 'content_block_start', data: { type: 'content_block_start', index, content_block: start } });
    events.push({ event: 'content_block_delta', data: { type: 'content_block_delta', index, delta } });
    events.push({ event: 'content_block_stop', data: { type: 'content_block_stop', index } });
  });
  events.push({ event: 'message_delta', data: { type: 'message_delta', delta: { stop_reason: stop }, usage: { output_tokens: 5 } } });
  events.push({ event: 'message_stop', data: { type: 'message_stop' } });
  return { events };
}

export const textBlock = (text) => [{ type: 'text', text: '' }, { type: 'text_delta', text }];
export const toolBlock = (name, input) => [
  { type: 'tool_use', id: 'toolu_1', name, input: {} },
  { type: 'input_json_delta', partial_json: JSON.stringify(input) },
];
export const bashBlock = (command) => toolBlock('bash', { command });

// A client on the local listener: `next(pick)` resolves with the first
// message, in arrival order, that `pick` accepts; the others stay for later.
// `ask` sends a request and resolves with its reply; `send` resolves with
// the reply whatever it is.
export function connect(port) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
    const messages = [];
    let waiter = null;
    const settle = () => {
      const at = waiter ? messages.findIndex(waiter.pick) : -1;
      if (at < 0) return;
      const { done } = waiter;
      waiter = null;
      done(messages.splice(at, 1)[0]);
    };
    ws.on('message', (data) => {
      messages.push(JSON.parse(data.toString()));
      settle();
    });
    const next = (pick = () => true) => new Promise((done) => {
      waiter = { pick, done };
      settle();
    });
    let id = 0;
    const send = async (request) => {
      id += 1;
      const mine = id;
      ws.send(JSON.stringify({ ...request, id: mine }));
      return next((m) => m.reply_to === mine);
    };
    const ask = async (request) => {
      const reply = await send(request);
      assert.notEqual(reply.type, 'error', `${request.type}: ${reply.message}`);
      return reply;
    };
    ws.on('open', () => resolve({ ws, next, ask, send }));
    ws.on('error', reject);
  });
}

// What the client sees of one thread's run, up to its end: entries by body
// type, events by type, repeats of one event kind folded.
export async function runOf(client, threadId, onEach = () => {}) {
  const seen = [];
  const entries = [];
  const events = [];
  for (;;) {
    const m = await client.next((x) => x.thread_id === threadId && (x.type === 'entry' || x.type === 'event'));
    const kind = m.type === 'entry' ? `entry ${m.entry.body.type}` : m.event.type;
    if (m.type === 'entry') entries.push(m.entry);
    else events.push(m.event);
    if (seen.at(-1) !== kind || m.type === 'entry') seen.push(kind);
    await onEach(kind);
    if (kind === 'run_end') return { seen, entries, events };
  }
}

// The text of a content field: a string, or blocks.
export function textOf(content) {
  return typeof content === 'string' ? content : content.filter((b) => b.type === 'text').map((b) => b.text).join('');
}
