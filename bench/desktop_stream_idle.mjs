// An idle desktop after a big live stream: the desktop on an X server of its
// own over a host that streams a MiB to one block of a running thread and
// then sends nothing while the thread still runs. Nothing is typed or
// clicked once the block shows. Prints the desktop's CPU use over 10 s
// (from /proc/<pid>/stat), against the same desktop on the same thread
// before anything was streamed, in one run.
//
//   NODE_PATH=$PWD/tests/peers/node_modules node bench/desktop_stream_idle.mjs
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELMORAN_SOURCE_DIR ??= root;
process.env.VELMORAN_BIN_DIR ??= path.join(root, 'build/ci/src');
const { startDesktop, startX, stopAll } = await import(path.join(root, 'tests/e2e/desktop_run.mjs'));
const { startPeer } = await import(path.join(root, 'tests/e2e/service_run.mjs'));

const kSampleMs = 10_000;
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// User and system time the process used so far, in seconds.
const cpuSeconds = (pid) => {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
};
const cpuPercent = async (pid) => {
  const before = cpuSeconds(pid);
  const start = process.hrtime.bigint();
  await sleep(kSampleMs);
  const wall = Number(process.hrtime.bigint() - start) / 1e9;
  return (100 * (cpuSeconds(pid) - before)) / wall;
};

async function run(streamed) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_bench_stream_'));
  const host = await startPeer('fake_host.mjs', 'ignore', ['--hello-first', '--long', '20', '--stream', String(streamed)]);
  const xvfb = await startX();
  const desktop = startDesktop(dir, xvfb.display, Number(new URL(host.address).port));
  const step = async (command) => {
    const answer = await desktop.send(command);
    if (!answer.ok) throw new Error(`${JSON.stringify(command)}: ${answer.error}\n${desktop.log()}`);
    return answer;
  };
  try {
    if (await desktop.ready !== 'ready') throw new Error(`the desktop did not come up:\n${desktop.log()}`);
    const { pid } = await step({ op: 'pid' });
    await step({ op: 'wait', name: 'long name ', seconds: 60 });
    await step({ op: 'click', name: 'long name ' });
    await step({ op: 'wait', name: streamed ? 'streamed all' : 'long text ', seconds: 120 });
    await sleep(2000);  // the last redraws of what arrived
    return await cpuPercent(pid);
  } finally {
    host.peer.stdin.end();
    await stopAll({ desktop, xvfb, root: dir });
  }
}

const quiet = await run(0);
const busy = await run(1);
console.log(`idle CPU over ${kSampleMs / 1000} s: ${quiet.toFixed(1)} % on an open thread, `
  + `${busy.toFixed(1)} % on a running thread with a MiB streamed to one block`);
