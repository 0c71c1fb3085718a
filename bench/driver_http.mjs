// The legacy MCP HTTP transport against a Node http server, in one run: 64
// keep-alive connections posting tools/list for 5 seconds to `quv-driver
// serve`'s transport (bearer token and MCP session checked, the list
// dispatched in process), and to a Node server that checks the same bearer
// and answers the same body. The servers take turns, three rounds each,
// under the same load. The load comes from four client processes that read
// each answer's head and count its body's bytes without parsing them: a
// client that parses 219 KB answers needs several CPUs to keep one server
// busy. Prints each round's rates, ratio and the CPU each side used (a
// server well short of a whole CPU is bound by its client), then the median
// round's ratio and the target.
//
//   node bench/driver_http.mjs   (after a build; VELMORAN_BIN_DIR overrides build/ci/src)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const bin = process.env.VELMORAN_BIN_DIR ?? path.join(root, 'build/ci/src');
const driver = path.join(bin, 'quv-driver');
const token = 'bench-token-0123456789abcdefghijklmnopqrstuvwxyz';
const kConnections = 64;
const kClients = 4;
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

// A process's CPU time so far, in seconds.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// A client process: `connections` keep-alive connections, each posting the
// request again as soon as the whole answer came, for `seconds`. Prints
// the answers it counted and its own CPU seconds.
function client(port, request, connections, seconds) {
  let answers = 0;
  let failure = null;
  const stopAt = Date.now() + seconds * 1000;
  const open = [];
  for (let i = 0; i < connections; i++) {
    const socket = net.connect(port, '127.0.0.1');
    socket.setNoDelay(true);
    open.push(new Promise((resolve) => {
      let head = Buffer.alloc(0);
      let left = -1;  // body bytes still to come; -1 while reading the head
      const send = () => { if (Date.now() < stopAt) socket.write(request); else socket.end(); };
      socket.on('connect', send);
      socket.on('data', (chunk) => {
        if (left < 0) {
          head = Buffer.concat([head, chunk]);
          const end = head.indexOf('\r\n\r\n');
          if (end < 0) return;
          const text = head.subarray(0, end).toString('latin1');
          const length = /\r\ncontent-length: *(\d+)/i.exec(text);
          if (!text.startsWith('HTTP/1.1 200') || !length) {
            failure = `answer without 200 and a length: ${text.split('\r\n')[0]}`;
            socket.destroy();
            return;
          }
          left = Number(length[1]) - (head.length - end - 4);
          head = Buffer.alloc(0);
        } else {
          left -= chunk.length;
        }
        if (left > 0) return;
        if (left < 0) {
          failure = 'more bytes than the answer\'s length';
          socket.destroy();
          return;
        }
        answers++;
        left = -1;
        send();
      });
      socket.on('error', (e) => { failure = String(e); });
      socket.on('close', resolve);
    }));
  }
  Promise.all(open).then(() => {
    const cpu = process.cpuUsage();
    process.stdout.write(JSON.stringify({ answers, failure, cpu: (cpu.user + cpu.system) / 1e6 }) + '\n');
  });
}

// One round against one server: its rate, and the CPU the server and the
// clients used, each as a share of one CPU.
async function rate(port, request, pid) {
  const serverBefore = cpuSeconds(pid);
  const started = Date.now();
  const spec = JSON.stringify([port, request, kConnections / kClients, kSeconds]);
  const runs = Array.from({ length: kClients }, () => new Promise((resolve, reject) => {
    const c = spawn(process.execPath, [fileURLToPath(import.meta.url), 'client', spec], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    c.stdout.on('data', (d) => { out += d; });
    c.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`a client ended with ${code}`))));
  }));
  const results = await Promise.all(runs);
  const seconds = (Date.now() - started) / 1000;
  const failed = results.find((r) => r.failure);
  if (failed) throw new Error(`port ${port}: ${failed.failure}`);
  const answers = results.reduce((n, r) => n + r.answers, 0);
  const client = results.reduce((n, r) => n + r.cpu, 0);
  return { rate: answers / kSeconds, server: (cpuSeconds(pid) - serverBefore) / seconds, client: client / seconds };
}

const percent = (share) => `${(share * 100).toFixed(0)}%`;

async function main() {
  const x = await startXvfb();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quv_bench_http_'));
  fs.mkdirSync(path.join(dir, 'run'), { mode: 0o700 });
  const port = await freePort();
  const env = { ...process.env, DISPLAY: x.display, XDG_RUNTIME_DIR: path.join(dir, 'run'), HOME: dir, QUV_TELEMETRY: '0',
    QUV_DRIVER_RS_MCP_HTTP_PORT: String(port), QUV_DRIVER_RS_MCP_HTTP_TOKEN: token };
  let node = null;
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

    // In a process of its own, as the daemon is: the clients' loops are not its.
    const answerFile = path.join(dir, 'answer.json');
    fs.writeFileSync(answerFile, answer);
    const server = `const http = require('node:http'); const answer = require('node:fs').readFileSync(${JSON.stringify(answerFile)});
      const s = http.createServer((req, res) => { req.resume(); req.on('end', () => {
        if (req.headers.authorization !== ${JSON.stringify(`Bearer ${token}`)}) { res.writeHead(401).end('{}'); return; }
        res.writeHead(200, { 'content-type': 'application/json', 'content-length': answer.length }).end(answer); }); });
      s.listen(0, '127.0.0.1', () => process.stdout.write(String(s.address().port) + '\\n'));`;
    node = spawn(process.execPath, ['-e', server], { stdio: ['ignore', 'pipe', 'inherit'] });
    const nodePort = await new Promise((resolve) => node.stdout.once('data', (d) => resolve(Number(String(d).trim()))));

    const ratios = [];
    const request = (port) => `POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:${port}\r\n`
      + Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('')
      + `content-length: ${Buffer.byteLength(list)}\r\n\r\n${list}`;
    for (let round = 0; round < 3; round++) {
      const ours = await rate(port, request(port), daemon.pid);
      const theirs = await rate(nodePort, request(nodePort), node.pid);
      ratios.push(ours.rate / theirs.rate);
      console.log(`round ${round + 1}: quv-driver ${ours.rate.toFixed(0)} req/s (server ${percent(ours.server)}, client `
        + `${percent(ours.client)} of a CPU), node http ${theirs.rate.toFixed(0)} req/s (server ${percent(theirs.server)}, `
        + `client ${percent(theirs.client)}): ${(ours.rate / theirs.rate).toFixed(2)}x`);
    }
    const ratio = [...ratios].sort((a, b) => a - b)[1];
    console.log(`legacy MCP HTTP tools/list, ${kConnections} connections from ${kClients} client processes, `
      + `${answer.length} bytes each`);
    console.log(`ratio ${ratio.toFixed(2)}x, the median round (target >= ${kTarget}x): ${ratio >= kTarget ? 'met' : 'not met'}`);
  } finally {
    node?.kill('SIGKILL');
    daemon.kill('SIGKILL');
    x.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[2] === 'client') {
  const [port, request, connections, seconds] = JSON.parse(process.argv[3]);
  client(port, Buffer.from(request, 'latin1'), connections, seconds);
} else {
  await main();
}
