// Telemetry's cost on the call path, in one run: 10,000 tool calls to
// `quv-driver mcp` over stdio with the default settings (telemetry on) and
// a capture endpoint that cannot be reached (a documentation address that
// never answers), against the same calls with telemetry off, the two
// servers running side by side and called in alternating rounds. Prints each
// run's p50 / p99 / max, its resident memory and threads after the calls,
// the most telemetry threads seen at once, and the ratios with their
// targets: p99 <= 1.2x, resident memory <= 1.2x, at most 2 telemetry threads
// (one writer and its name resolver).
//
//   node bench/driver_telemetry_tail.mjs   (after a build; VELMORAN_BIN_DIR overrides build/ci/src)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const driver = path.join(process.env.VELMORAN_BIN_DIR ?? path.join(root, 'build/ci/src'), 'quv-driver');
const kCalls = Number(process.env.CALLS ?? 10000);

const x = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
const display = await new Promise((resolve, reject) => {
  let text = '';
  x.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(`:${text.trim()}`); });
  x.on('exit', () => reject(new Error('Xvfb ended before naming its display')));
});

function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)[1]);
  return { rssMiB: field('VmRSS') / 1024, threads: field('Threads') };
}

// The process's threads named for telemetry's sends.
function senders(pid) {
  let n = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      if (fs.readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim() === 'quv-telemetry') n += 1;
    } catch { /* the thread ended */ }
  }
  return n;
}

const kRounds = 5;

// A server of its own, initialized: its calls, its state, its end.
async function start(telemetry) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quv_telemetry_tail_'));
  const run = path.join(dir, 'run');
  fs.mkdirSync(run, { mode: 0o700 });
  const env = { ...process.env, DISPLAY: display, XDG_RUNTIME_DIR: run, HOME: dir, QUV_DRIVER_RS_UPDATE_CHECK: '0',
    QUV_DRIVER_TELEMETRY_ENDPOINT: 'https://192.0.2.1' };
  for (const k of Object.keys(env)) if (/^(CI|GITHUB_ACTIONS|DO_NOT_TRACK|QUV_TELEMETRY.*)$/.test(k)) delete env[k];
  if (!telemetry) env.DO_NOT_TRACK = '1';
  const child = spawn(driver, ['mcp'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const waiting = new Map();
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    waiting.get(message.id)?.(message);
    waiting.delete(message.id);
  });
  let id = 0;
  const request = (method, params) => new Promise((resolve) => {
    id += 1;
    waiting.set(id, resolve);
    child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
  });
  await request('initialize', { protocolVersion: '2025-06-18', capabilities: {},
    clientInfo: { name: 'telemetry-tail-bench', version: '1.0.0' } });
  child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}\n`);
  const server = { times: [], peakThreads: 0 };
  const sampler = setInterval(() => { server.peakThreads = Math.max(server.peakThreads, senders(child.pid)); }, 50);
  server.calls = async (n) => {
    for (let i = 0; i < n; i += 1) {
      const begun = process.hrtime.bigint();
      const answer = await request('tools/call', { name: 'get_cursor_position', arguments: {} });
      server.times.push(Number(process.hrtime.bigint() - begun) / 1e6);
      if (answer.error || answer.result.isError) throw new Error(`a call failed: ${JSON.stringify(answer)}`);
    }
  };
  server.finish = () => {
    clearInterval(sampler);
    server.peakThreads = Math.max(server.peakThreads, senders(child.pid));
    const times = [...server.times].sort((a, b) => a - b);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
    return { p50: at(0.5), p99: at(0.99), max: times[times.length - 1], peakThreads: server.peakThreads,
      ...status(child.pid) };
  };
  server.stop = () => {
    clearInterval(sampler);
    child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return server;
}

const servers = [];
try {
  // Interleaved in rounds, so both see the same machine.
  const onServer = await start(true);
  servers.push(onServer);
  const offServer = await start(false);
  servers.push(offServer);
  for (let round = 0; round < kRounds; round += 1) {
    await onServer.calls(kCalls / kRounds);
    await offServer.calls(kCalls / kRounds);
  }
  const on = onServer.finish();
  const off = offServer.finish();
  const line = (name, r) => console.log(`${name}: p50 ${r.p50.toFixed(3)} ms, p99 ${r.p99.toFixed(3)} ms, `
    + `max ${r.max.toFixed(2)} ms, ${r.rssMiB.toFixed(1)} MiB resident, ${r.threads} threads, `
    + `at most ${r.peakThreads} sending telemetry`);
  line('telemetry on (endpoint unreachable)', on);
  line('telemetry off', off);
  const tail = on.p99 / off.p99;
  const memory = on.rssMiB / off.rssMiB;
  const threads = on.peakThreads;
  const verdict = (ok) => (ok ? 'met' : 'NOT met');
  console.log(`p99 ratio ${tail.toFixed(2)}x (target <= 1.2x) ${verdict(tail <= 1.2)}`);
  console.log(`resident memory ratio ${memory.toFixed(2)}x (target <= 1.2x) ${verdict(memory <= 1.2)}`);
  console.log(`telemetry threads at most ${threads} (target <= 2: one writer and its name resolver) `
    + `${verdict(threads <= 2)}`);
} finally {
  for (const server of servers) server.stop();
  x.kill('SIGKILL');
}
