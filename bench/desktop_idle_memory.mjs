// An idle desktop's memory over a few minutes: the desktop on an X server
// of its own over a host that lists 10,000 threads once and then sends
// nothing, against the same desktop over a host with no threads, in one
// run. Nothing is typed or clicked. Prints each one's resident size every
// 10 s from the moment its window is ready, and what each grew by from its
// first sample past the warm-up (30 s) to its last: an idle desktop should
// grow no more with 10,000 threads than without (target: within 8 MiB).
//
//   NODE_PATH=$PWD/tests/peers/node_modules node bench/desktop_idle_memory.mjs [minutes]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELMORAN_SOURCE_DIR ??= root;
process.env.VELMORAN_BIN_DIR ??= path.join(root, 'build/ci/src');
const { startDesktop, startX, stopAll } = await import(path.join(root, 'tests/e2e/desktop_run.mjs'));
const { startPeer } = await import(path.join(root, 'tests/e2e/service_run.mjs'));

const minutes = Number(process.argv[2] || 3);
const kSampleMs = 10_000;
const kWarmUpMs = 30_000;
const mib = (bytes) => (bytes / (1 << 20)).toFixed(1);
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

const rss = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

async function idle(threads) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_bench_idle_'));
  const host = await startPeer('fake_host.mjs', 'ignore', ['--hello-first', '--threads', String(threads)]);
  const xvfb = await startX();
  const desktop = startDesktop(dir, xvfb.display, Number(new URL(host.address).port));
  try {
    if (await desktop.ready !== 'ready') throw new Error(`the desktop did not come up:\n${desktop.log()}`);
    const { pid } = await desktop.send({ op: 'pid' });
    const samples = [];
    for (let t = 0; t <= minutes * 60_000; t += kSampleMs) {
      samples.push([t, rss(pid)]);
      if (t + kSampleMs <= minutes * 60_000) await sleep(kSampleMs);
    }
    return samples;
  } finally {
    host.peer.stdin.end();
    await stopAll({ desktop, xvfb, root: dir });
  }
}

const runs = {};
for (const threads of [10_000, 0]) {
  runs[threads] = await idle(threads);
  console.log(`${threads} threads: ${runs[threads].map(([t, b]) => `${t / 1000}s ${mib(b)}`).join(', ')} MiB`);
}
const growth = (samples) => {
  const after = samples.filter(([t]) => t >= kWarmUpMs);
  return after.at(-1)[1] - after[0][1];
};
console.log(`growth from ${kWarmUpMs / 1000}s to ${minutes * 60}s: ${mib(growth(runs[10_000]))} MiB with 10,000 threads, `
  + `${mib(growth(runs[0]))} MiB with none (target: within 8 MiB of each other)`);
