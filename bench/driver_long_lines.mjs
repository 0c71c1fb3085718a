// Long request lines against the built quv-driver in one run: one line of
// 10 MB and one of 40 MB to `quv-driver mcp --direct` over stdio and to a
// `quv-driver serve` daemon over its socket, each timed from its first byte
// to its answer. A reader that takes each byte once answers the 40 MB line
// in about four times the 10 MB time; one that rescans its buffer takes
// about sixteen. Node's own JSON.parse of the 40 MB line is the peer.
//
//   node bench/driver_long_lines.mjs   (after a build; VELMORAN_BIN_DIR overrides build/ci/src)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const bin = process.env.VELMORAN_BIN_DIR ?? path.join(root, 'build/ci/src');
const driver = path.join(bin, 'quv-driver');
const MB = 1 << 20;

const mcpLine = (mb) => `{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"${'x'.repeat(mb * MB)}"}}\n`;
const daemonLine = (mb) => `{"method":"metadata","pad":"${'x'.repeat(mb * MB)}"}\n`;

// Milliseconds from the first byte written to the first answer line.
function answered(stream, output, line) {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    let seen = '';
    const onData = (d) => {
      seen += d;
      if (seen.includes('\n')) {
        output.off('data', onData);
        resolve(Number(process.hrtime.bigint() - start) / 1e6);
      }
    };
    output.on('data', onData);
    stream.write(line);
  });
}

async function viaStdio(mb, env) {
  const child = spawn(driver, ['mcp', '--direct'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const ms = await answered(child.stdin, child.stdout, mcpLine(mb));
  child.kill('SIGKILL');
  return ms;
}

async function viaDaemon(mb, socket) {
  const conn = net.createConnection(socket);
  await new Promise((r) => conn.on('connect', r));
  const ms = await answered(conn, conn, daemonLine(mb));
  conn.destroy();
  return ms;
}

const x = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
const display = await new Promise((resolve) => {
  let text = '';
  x.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(`:${text.trim()}`); });
});
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quv_bench_'));
fs.mkdirSync(path.join(dir, 'run'), { mode: 0o700 });
const env = { ...process.env, DISPLAY: display, XDG_RUNTIME_DIR: path.join(dir, 'run'), HOME: dir,
  DO_NOT_TRACK: '1', QUV_DRIVER_RS_UPDATE_CHECK: '0' };
const socket = path.join(dir, 's');
const daemon = spawn(driver, ['serve', '--socket', socket], { env, stdio: ['ignore', 'ignore', 'pipe'] });
try {
  let said = '';
  daemon.stderr.on('data', (d) => { said += d; });
  while (!said.includes('daemon listening on')) await new Promise((r) => setTimeout(r, 20));
  const line = mcpLine(40);
  const start = process.hrtime.bigint();
  JSON.parse(line);
  const peer = Number(process.hrtime.bigint() - start) / 1e6;
  for (const [road, run] of [['mcp --direct', (mb) => viaStdio(mb, env)], ['serve', (mb) => viaDaemon(mb, socket)]]) {
    const small = await run(10);
    const large = await run(40);
    console.log(`${road}: 10 MB ${small.toFixed(0)} ms, 40 MB ${large.toFixed(0)} ms, growth ${(large / small).toFixed(1)}x; `
      + `40 MB against JSON.parse (${peer.toFixed(0)} ms): ${(large / peer).toFixed(1)}x`);
  }
} finally {
  daemon.kill('SIGKILL');
  x.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
}
