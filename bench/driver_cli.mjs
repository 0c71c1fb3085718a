// `quv-driver call` against the same call sent by socat, in one run: each
// is one process that sends health_report {"include":["binary_version"]}
// to a running `quv-driver serve` and prints its reply. hyperfine times
// both (warm-up 5, 100 runs); prints the means and their ratio with its
// target. A third run without the telemetry wrapper (which runs every
// command twice, as a wrapper and its child) shows the command's own share.
//
//   node bench/driver_cli.mjs   (after a build; VELMORAN_BIN_DIR overrides build/ci/src)
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const driver = path.join(process.env.VELMORAN_BIN_DIR ?? path.join(root, 'build/ci/src'), 'quv-driver');
const kTarget = 3;

const x = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
const display = await new Promise((resolve, reject) => {
  let text = '';
  x.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(`:${text.trim()}`); });
  x.on('exit', () => reject(new Error('Xvfb ended before naming its display')));
});
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quv_cli_bench_'));
const run = path.join(dir, 'run');
fs.mkdirSync(run, { mode: 0o700 });
const env = { ...process.env, DISPLAY: display, XDG_RUNTIME_DIR: run, HOME: dir, QUV_TELEMETRY: '0' };
const socket = path.join(dir, 'd.sock');
const daemon = spawn(driver, ['serve', '--socket', socket], { env, stdio: ['ignore', 'ignore', 'pipe'] });
let started = '';
daemon.stderr.on('data', (d) => { started += d; });
const deadline = Date.now() + 20000;
while (!started.includes('listening on')) {
  if (Date.now() > deadline) throw new Error(`serve did not start: ${started}`);
  await new Promise((r) => setTimeout(r, 20));
}
try {
  const args = '{"include":["binary_version"]}';
  const line = JSON.stringify({ method: 'call', name: 'health_report', args: JSON.parse(args),
    session_id: 'cli-bench', observation_origin: 'direct', client_kind: 'cli' });
  const lineFile = path.join(dir, 'line.json');
  fs.writeFileSync(lineFile, `${line}\n`);
  const report = path.join(dir, 'report.json');
  execFileSync('hyperfine', ['--warmup', '5', '--runs', '100', '--export-json', report, '-N',
    `${driver} call health_report '${args}' --socket ${socket}`,
    `socat -t 30 OPEN:${lineFile},rdonly!!STDOUT UNIX-CONNECT:${socket}`,
    `env QUV_DRIVER_CLI_TELEMETRY_CHILD=1 ${driver} call health_report '${args}' --socket ${socket}`],
  { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const [cli, peer, unwrapped] = JSON.parse(fs.readFileSync(report, 'utf8')).results.map((r) => r.mean * 1000);
  const ratio = cli / peer;
  console.log(`quv-driver call: ${cli.toFixed(2)} ms, socat: ${peer.toFixed(2)} ms, `
    + `without the telemetry wrapper: ${unwrapped.toFixed(2)} ms (${(unwrapped / peer).toFixed(2)}x)`);
  console.log(`ratio ${ratio.toFixed(2)}x (target <= ${kTarget}x) ${ratio <= kTarget ? 'met' : 'NOT met'}`);
} finally {
  daemon.kill('SIGKILL');
  x.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
}
