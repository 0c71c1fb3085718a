// The first clicks of a fresh session against its later ones, in one run:
// a new `quv-driver mcp` over stdio with the default settings (the agent
// cursor on) clicks an xmessage window under openbox twenty times at one
// point;
// prints each click's time, the mean of the first ten against the mean of
// the tenth to twentieth, and the ratio with its target (<= 1.5x): an
// action waits only briefly for its cursor, however far the cursor glides.
//
//   node bench/driver_first_clicks.mjs   (after a build; VELMORAN_BIN_DIR overrides build/ci/src)
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const driver = path.join(process.env.VELMORAN_BIN_DIR ?? path.join(root, 'build/ci/src'), 'quv-driver');
const kClicks = 20;
const kTarget = 1.5;

const x = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x800x24'],
  { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
const display = await new Promise((resolve, reject) => {
  let text = '';
  x.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(`:${text.trim()}`); });
  x.on('exit', () => reject(new Error('Xvfb ended before naming its display')));
});
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quv_first_clicks_'));
const run = path.join(dir, 'run');
fs.mkdirSync(run, { mode: 0o700 });
const env = { ...process.env, DISPLAY: display, XDG_RUNTIME_DIR: run, HOME: dir, QUV_TELEMETRY: '0',
  QUV_DRIVER_RS_UPDATE_CHECK: '0' };
// The driver finds windows through the window manager's client list;
// openbox runs its start-up command once it manages the screen.
const ready = path.join(dir, 'openbox-ready');
const wm = spawn('openbox', ['--sm-disable', '--startup', `touch ${ready}`], { env, stdio: 'ignore' });
for (const until = Date.now() + 30000; !fs.existsSync(ready);) {
  if (Date.now() > until) throw new Error('openbox did not start');
  await new Promise((r) => setTimeout(r, 50));
}
const fixture = spawn('xmessage', ['-name', 'first-clicks', '-geometry', '400x300+100+100', 'First clicks'],
  { env, stdio: 'ignore' });
let child;
try {
  // The window is mapped once xwininfo finds it by its name.
  const deadline = Date.now() + 30000;
  while (!/Map State: IsViewable/.test(spawnSync('xwininfo', ['-name', 'first-clicks'], { env, encoding: 'utf8' }).stdout)) {
    if (Date.now() > deadline) throw new Error('xmessage showed no window');
    await new Promise((r) => setTimeout(r, 50));
  }
  const geometry = spawnSync('xwininfo', ['-name', 'first-clicks'], { env, encoding: 'utf8' }).stdout;
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(geometry)[1]);
  const point = { x: field('Absolute upper-left X') + 200, y: field('Absolute upper-left Y') + 100 };

  child = spawn(driver, ['mcp'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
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
    clientInfo: { name: 'first-clicks-bench', version: '1.0.0' } });
  child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}\n`);
  const times = [];
  for (let i = 0; i < kClicks; i += 1) {
    const start = process.hrtime.bigint();
    const answer = await request('tools/call', { name: 'click', arguments: { ...point, scope: 'desktop' } });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (answer.error || answer.result.isError) throw new Error(`click ${i + 1} failed: ${JSON.stringify(answer)}`);
  }
  const mean = (a) => a.reduce((s, v) => s + v, 0) / a.length;
  const first = mean(times.slice(0, 10));
  const later = mean(times.slice(9, 20));
  console.log(`click times (ms): ${times.map((t) => t.toFixed(1)).join(', ')}`);
  console.log(`first ten: ${first.toFixed(1)} ms, tenth to twentieth: ${later.toFixed(1)} ms`);
  const ratio = first / later;
  console.log(`ratio ${ratio.toFixed(2)}x (target <= ${kTarget}x) ${ratio <= kTarget ? 'met' : 'NOT met'}`);
} finally {
  child?.kill('SIGKILL');
  fixture.kill('SIGKILL');
  wm.kill('SIGKILL');
  x.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
}
