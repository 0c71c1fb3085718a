// The daemon's road against a one-process Node MCP server, by the same MCP
// SDK client in one run: 2,000 tools/call round trips, one after another,
// of health_report {"include":["binary_version"]} through `quv-driver mcp
// --socket` to a `quv-driver serve` (two processes, a socket hop per call),
// and of `echo` to the SDK's reference server over stdio. Prints both, best
// of three, and their ratio.
//
//   node bench/driver_daemon.mjs   (after a build; VELMORAN_BIN_DIR overrides build/ci/src)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
// The SDK as tests/peers pins it.
const peers = createRequire(path.join(root, 'tests/peers/package.json'));
const load = (name) => import(pathToFileURL(peers.resolve(name)).href);
const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await load('@modelcontextprotocol/sdk/client/stdio.js');
const bin = process.env.VELMORAN_BIN_DIR ?? path.join(root, 'build/ci/src');
const driver = path.join(bin, 'quv-driver');
const everything = path.join(root, 'tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js');
const kCalls = 2000;

async function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    x.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(`:${text.trim()}`); });
    x.on('exit', () => reject(new Error('Xvfb ended before naming its display')));
  });
  return { display, stop: () => x.kill('SIGKILL') };
}

// Milliseconds of the calls alone.
async function calls(command, args, env, name, argumentsOf) {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command, args, env, stderr: 'ignore' }));
  await client.callTool({ name, arguments: argumentsOf(0) });
  const start = process.hrtime.bigint();
  for (let i = 1; i <= kCalls; i += 1) {
    const r = await client.callTool({ name, arguments: argumentsOf(i) });
    if (r.isError) throw new Error(`${name} failed: ${JSON.stringify(r)}`);
  }
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  await client.close();
  return ms;
}

const x = await startXvfb();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quv_bench_'));
fs.mkdirSync(path.join(dir, 'run'), { mode: 0o700 });
const env = { ...process.env, DISPLAY: x.display, XDG_RUNTIME_DIR: path.join(dir, 'run'), HOME: dir };
const socket = path.join(dir, 's');
const daemon = spawn(driver, ['serve', '--socket', socket], { env, stdio: ['ignore', 'ignore', 'pipe'] });
let said = '';
daemon.stderr.on('data', (d) => { said += d; });
try {
  while (!said.includes('listening on')) {
    if (daemon.exitCode !== null) throw new Error(`serve ended: ${said}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  const ours = [];
  const sdk = [];
  for (let round = 0; round < 3; round += 1) {
    ours.push(await calls(driver, ['mcp', '--socket', socket], env, 'health_report',
      () => ({ include: ['binary_version'] })));
    sdk.push(await calls(process.execPath, [everything, 'stdio'], env, 'echo', (i) => ({ message: `m${i}` })));
  }
  const oursMs = Math.min(...ours);
  const sdkMs = Math.min(...sdk);
  console.log(`${kCalls} tools/call round trips by the MCP SDK client, one after another (best of 3)`);
  console.log(`quv-driver mcp --socket -> serve: ${oursMs.toFixed(0)} ms (${(oursMs * 1000 / kCalls).toFixed(1)} us a call)`);
  console.log(`server-everything echo (node):    ${sdkMs.toFixed(0)} ms (${(sdkMs * 1000 / kCalls).toFixed(1)} us a call)`);
  console.log(`ratio: ${(sdkMs / oursMs).toFixed(2)}x (target >= 1x)`);
} finally {
  daemon.kill('SIGTERM');
  x.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
