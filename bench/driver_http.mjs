// The legacy MCP HTTP transport against a Node http server, by autocannon in
// one run: 64 keep-alive connections posting tools/list for 5 seconds to
// `quv-driver serve`'s transport (bearer token and MCP session checked, the
// list dispatched in process), and to a Node server that checks the same
// bearer and answers the same body. Prints both rates, best of three, their
// ratio and the target.
//
//   node bench/driver_http.mjs   (after a build; VELMORAN_BIN_DIR overrides build/ci/src)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const peers = createRequire(path.join(root, 'tests/peers/package.json'));
const autocannon = peers('autocannon');
const bin = process.env.VELMORAN_BIN_DIR ?? path.join(root, 'build/ci/src');
const driver = path.join(bin, 'quv-driver');
const token = 'bench-token-0123456789abcdefghijklmnopqrstuvwxyz';
const kConnections = 64;
const kSeconds = 5;
const kTarget = 2;

async function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    x.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(`:${text.trim()}`); });
    x.on('exit', () => reject(new Error('Xvfb ended before naming its display')));
  });
  return { display, stop: () => x.kill('SIGKILL') };
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One request on a connection of its own, closed after it: the transport's
// 64 connections are left to the load.
function post(url, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'POST', agent: false, headers: { ...headers, connection: 'close' } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function rate(url, headers, body) {
  let best = 0;
  for (let i = 0; i < 3; i++) {
    const result = await autocannon({ url, method: 'POST', headers, body, connections: kConnections, duration: kSeconds });
    if (result.non2xx || result.errors) {
      throw new Error(`${url}: ${result.non2xx} non-2xx, ${result.errors} errors, ${result.timeouts} time-outs, ${result.resets} resets, run ${i}`);
    }
    best = Math.max(best, result.requests.average);
  }
  return best;
}

const x = await startXvfb();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quv_bench_http_'));
fs.mkdirSync(path.join(dir, 'run'), { mode: 0o700 });
const port = await freePort();
const env = { ...process.env, DISPLAY: x.display, XDG_RUNTIME_DIR: path.join(dir, 'run'), HOME: dir, QUV_TELEMETRY: '0',
  QUV_DRIVER_RS_MCP_HTTP_PORT: String(port), QUV_DRIVER_RS_MCP_HTTP_TOKEN: token };
const daemon = spawn(driver, ['serve', '--socket', path.join(dir, 's')], { env, stdio: ['ignore', 'ignore', 'pipe'] });
let stderr = '';
daemon.stderr.on('data', (d) => { stderr += d; });
try {
  const deadline = Date.now() + 20000;
  while (!stderr.includes('daemon listening on')) {
    if (Date.now() > deadline) throw new Error(`serve did not start: ${stderr}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  const url = `http://127.0.0.1:${port}/mcp`;
  const auth = { authorization: `Bearer ${token}`, 'content-type': 'application/json' };
  const init = await post(url, auth, JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'b', version: '1' } } }));
  const session = init.headers['mcp-session-id'];
  const list = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
  const headers = { ...auth, 'mcp-session-id': session };
  const answer = (await post(url, headers, list)).text;

  // In a process of its own, as the daemon is: autocannon's loop is not its.
  const answerFile = path.join(dir, 'answer.json');
  fs.writeFileSync(answerFile, answer);
  const server = `const http = require('node:http'); const answer = require('node:fs').readFileSync(${JSON.stringify(answerFile)});
    const s = http.createServer((req, res) => { req.resume(); req.on('end', () => {
      if (req.headers.authorization !== ${JSON.stringify(`Bearer ${token}`)}) { res.writeHead(401).end('{}'); return; }
      res.writeHead(200, { 'content-type': 'application/json' }).end(answer); }); });
    s.listen(0, '127.0.0.1', () => process.stdout.write(String(s.address().port) + '\\n'));`;
  const node = spawn(process.execPath, ['-e', server], { stdio: ['ignore', 'pipe', 'inherit'] });
  const nodePort = await new Promise((resolve) => node.stdout.once('data', (d) => resolve(Number(String(d).trim()))));
  const nodeUrl = `http://127.0.0.1:${nodePort}/mcp`;

  const ours = await rate(url, headers, list);
  const theirs = await rate(nodeUrl, headers, list);
  node.kill('SIGKILL');
  const ratio = ours / theirs;
  console.log(`legacy MCP HTTP tools/list, ${kConnections} connections: quv-driver ${ours.toFixed(0)} req/s, `
    + `node http ${theirs.toFixed(0)} req/s (${answer.length} bytes each)`);
  console.log(`ratio ${ratio.toFixed(2)}x (target >= ${kTarget}x): ${ratio >= kTarget ? 'met' : 'not met'}`);
} finally {
  daemon.kill('SIGKILL');
  x.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
