// Stops and crashes of the built service: a stop while a bash call runs, a
// stop while a git call runs, and a kill -9 that leaves a job behind for the
// next start to end.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { MODEL, bashBlock, connect, freePort, startProxy, streamed } from './service_run.mjs';

const service = path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_service');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_stops_'));
const dataDir = path.join(root, 'data');
const project = path.join(root, 'project');
const env = { ...process.env, HOME: root, VELMORAN_BIND: '127.0.0.1' };
delete env.XDG_CONFIG_HOME;
delete env.XDG_DATA_HOME;

let proxy;
let control;
let queue;
const started = [];


// Starts the service on a fresh port and waits until it listens.
async function start(extraEnv = {}) {
  const port = await freePort();
  const child = spawn(service, ['--data-dir', dataDir, '--config-dir', path.join(root, 'config')],
    { env: { ...env, ...extraEnv, VELMORAN_PORT: String(port) }, stdio: ['pipe', 'ignore', 'pipe'] });
  started.push(child);
  const run = { child, port, stderr: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => { run.stderr += c; });
  run.ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  run.waitForLog = (text) => new Promise((resolve, reject) => {
    const check = () => {
      if (run.stderr.includes(text)) resolve();
      else if (child.exitCode !== null || child.signalCode !== null) reject(new Error(`service ended: ${run.stderr}`));
      else child.stderr.once('data', check);
    };
    check();
  });
  await run.waitForLog(`listening on ws://127.0.0.1:${port}/ws`);
  return run;
}

// Prompts a new thread with a model reply that runs `command` in bash, and
// resolves once the call has started.
async function runBash(client, command) {
  await control('reset', {});
  await queue('GET /v1/models?client_version=velmoran', { json: { models: [{ id: MODEL, context_window: 200000, max_tokens: 8192 }] } });
  await queue('GET /v1/models', { json: { data: [{ id: MODEL, owned_by: 'anthropic' }] } });
  await queue('POST /v1/messages', streamed([bashBlock(command)], 'tool_use'));
  const added = await client.ask({ type: 'add_project', path: project });
  const { thread } = await client.ask({ type: 'create_thread', project_id: added.project.id });
  await client.ask({ type: 'prompt', thread_id: thread.id, text: 'go', mode: 'prompt', model: MODEL });
  await client.next((m) => m.type === 'event' && m.thread_id === thread.id && m.event.type === 'tool_start');
}

// The processes of the system, each with its group and state.
function processes() {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').replaceAll('\0', ' ');
      out.push({ pid: Number(name), state: fields[0], pgrp: Number(fields[2]), cmdline });
    } catch {
      // It ended while we looked.
    }
  }
  return out;
}
const alive = (p) => p.state !== 'Z';
const groupAlive = (group) => processes().some((p) => p.pgrp === group && alive(p));

// Processes start and end slowly on a busy machine: the deadline is generous.
async function until(check, what) {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`${what} did not happen within 60 s`);
}

before(async () => {
  ({ proxy, control, queue } = await startProxy(dataDir));
  fs.mkdirSync(project);
});

after(() => {
  for (const child of started) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  proxy?.stdin.end();
  fs.rmSync(root, { recursive: true, force: true });
});

test('thirty stops while a bash call runs all end cleanly', async () => {
  for (let i = 0; i < 30; i += 1) {
    const run = await start();
    const client = await connect(run.port);
    await runBash(client, 'sleep 100');
    run.child.kill('SIGTERM');
    assert.deepEqual(await run.ended, { code: 0, signal: null }, `stop ${i}: ${run.stderr}`);
    client.ws.close();
  }
});

test('a stop does not wait for a git call that hangs', async () => {
  // A git that hangs far past any stop, and tells which group it ran in.
  const bin = path.join(root, 'bin');
  const pids = path.join(root, 'git.pids');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'git'), `#!/bin/sh\necho $$ >> '${pids}'\nsleep 120\n`, { mode: 0o755 });
  const run = await start({ PATH: `${bin}:${process.env.PATH}` });
  const client = await connect(run.port);
  client.send({ type: 'add_project', path: project });
  await until(() => fs.existsSync(pids) && fs.readFileSync(pids, 'utf8').trim() !== '', 'the git call');
  const group = Number(fs.readFileSync(pids, 'utf8').trim().split('\n')[0]);
  const stopped = Date.now();
  run.child.kill('SIGINT');
  assert.deepEqual(await run.ended, { code: 0, signal: null }, run.stderr);
  // Well short of the git call's own end.
  assert.ok(Date.now() - stopped < 60_000, `${Date.now() - stopped} ms`);
  await until(() => !groupAlive(group), 'the end of the git call');
  client.ws.close();
});

test('a job left running by a killed service is ended at the next start', async () => {
  const marker = `left-behind-${process.pid}`;
  const first = await start();
  const client = await connect(first.port);
  await runBash(client, `sleep 1000; : ${marker}`);
  // The call starts before its process does, and the process before its
  // note: a kill in between leaves a job the next start cannot know of.
  let leader;
  await until(() => (leader = processes().find((p) => p.cmdline.includes(marker) && alive(p))), 'the job');
  await until(() => fs.existsSync(path.join(dataDir, 'running_jobs', String(leader.pid))), 'the job\'s note');
  first.child.kill('SIGKILL');
  await first.ended;
  client.ws.close();
  assert.ok(groupAlive(leader.pgrp), 'the job outlived the service');

  const second = await start();
  await second.waitForLog('ended 1 jobs left running by an earlier start');
  await until(() => !groupAlive(leader.pgrp), 'the end of the left job');
  second.child.kill('SIGTERM');
  assert.deepEqual(await second.ended, { code: 0, signal: null }, second.stderr);
});
