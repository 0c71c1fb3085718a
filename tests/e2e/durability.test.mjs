// What the built service keeps through kills, stops and failing writes, over
// /ws: an acknowledged prompt is stored, a queued message and an
// interrupted run are both there after a restart, a turn whose writes fail
// ends, and a damaged database is refused with what to do, at the start or
// by the request that finds it.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { MODEL, bashBlock, connect, freePort, startProxy, streamed, textBlock } from './service_run.mjs';

const service = path.join(process.env.VELMORAN_BIN_DIR, 'velmoran_service');
const velmoran = path.join(process.env.VELMORAN_BIN_DIR, 'velmoran');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_durability_'));
const dataDir = path.join(root, 'data');
const project = path.join(root, 'project');
const database = path.join(dataDir, 'service.db');
const env = { ...process.env, HOME: root, VELMORAN_BIND: '127.0.0.1' };
delete env.XDG_CONFIG_HOME;
delete env.XDG_DATA_HOME;
const INTERRUPTED = 'The run was interrupted: the service stopped before it finished. Send a message to go on.';

let proxy;
let control;
let queue;
const started = [];

function launch() {
  const child = spawn(service, ['--data-dir', dataDir, '--config-dir', path.join(root, 'config')],
    { env, stdio: ['pipe', 'ignore', 'pipe'] });
  started.push(child);
  const run = { child, stderr: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => { run.stderr += c; });
  run.ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return run;
}

// The service on a fresh port, once it listens, with a client.
async function start() {
  const port = await freePort();
  env.VELMORAN_PORT = String(port);
  const run = launch();
  await new Promise((resolve, reject) => {
    const check = () => {
      if (run.stderr.includes(`listening on ws://127.0.0.1:${port}/ws`)) resolve();
      else if (run.child.exitCode !== null || run.child.signalCode !== null) reject(new Error(`service ended: ${run.stderr}`));
      else run.child.stderr.once('data', check);
    };
    check();
  });
  run.client = await connect(port);
  return run;
}

async function stop(run, signal) {
  run.child.kill(signal);
  await run.ended;
  run.client.ws.close();
}

// Prompts that find no catalogue yet each fetch one (fetches are not
// merged): enough answers for the eight that may ask at once.
async function models() {
  await control('reset', {});
  for (let i = 0; i < 8; i += 1) {
    await queue('GET /v1/models?client_version=velmoran', { json: { models: [{ id: MODEL, context_window: 200000, max_tokens: 8192 }] } });
    await queue('GET /v1/models', { json: { data: [{ id: MODEL, owned_by: 'anthropic' }] } });
  }
}

async function newThread(client) {
  const added = await client.ask({ type: 'add_project', path: project });
  return (await client.ask({ type: 'create_thread', project_id: added.project.id })).thread.id;
}

// A generous bound, so a wait that never ends fails with what it waited for.
async function within(promise, ms, what) {
  let timer;
  const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

const entriesOf = async (client, threadId) => (await client.ask({ type: 'get_thread', thread_id: threadId })).entries;
const userTexts = (entries) => entries.filter((e) => e.body.type === 'user').map((e) => e.body.content[0].text);
const notices = (entries) => entries.filter((e) => e.body.type === 'notice').map((e) => e.body.text);

// The store, its companions, and every damaged one kept aside beside it.
const removeDatabase = () => {
  for (const name of fs.readdirSync(dataDir).filter((n) => n.startsWith('service.db'))) {
    fs.rmSync(path.join(dataDir, name), { force: true });
  }
};

// What a damaged store's message tells to do, after its finding.
const ADVICE = `: stop the service (or the desktop that runs it) and run \`velmoran_service --data-dir ${dataDir} recover\`, `
  + 'which saves what it still holds in a new service.db and keeps the damaged file beside it, or put back a copy you kept';

// Overwrites page `page` of the store with bytes SQLite cannot read.
function damagePage(page) {
  const size = Number(execFileSync('sqlite3', [database, 'PRAGMA page_size']).toString().trim());
  const fd = fs.openSync(database, 'r+');
  fs.writeSync(fd, Buffer.alloc(size, 0xff), 0, size, (page - 1) * size);
  fs.closeSync(fd);
}

// Runs a command a message gave, as a user would in a shell, the built
// programs on PATH.
function runAsTold(command) {
  return spawnSync('sh', ['-c', command],
    { env: { ...env, PATH: `${process.env.VELMORAN_BIN_DIR}:${env.PATH}` }, encoding: 'utf8' });
}

// The sqlite3 shell on the database, made with the mode of `umask`, once
// it has run `script`; `end(last)` runs `last` and waits for it to end.
async function sqliteShell(script, umask = '077') {
  const holder = spawn('sh', ['-c', `umask ${umask}; exec sqlite3 '${database}'`], { stdio: ['pipe', 'pipe', 'inherit'] });
  started.push(holder);
  const ended = new Promise((resolve) => holder.on('exit', resolve));
  holder.stdin.write(`${script}\nSELECT 'ready';\n`);
  await new Promise((resolve) => {
    let out = '';
    holder.stdout.on('data', (d) => {
      out += d;
      if (out.includes('ready')) resolve();
    });
  });
  return {
    end: async (last = '') => {
      holder.stdin.end(last);
      await ended;
    },
  };
}

// A process holding SQLite's write lock on the database until `release`.
async function holdWriteLock() {
  const holder = await sqliteShell('BEGIN IMMEDIATE;');
  return () => holder.end('ROLLBACK;\n');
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

test('every prompt answered ok is in its thread after a kill -9 that follows the answer at once', async () => {
  for (let round = 0; round < 3; round += 1) {
    await models();
    const first = await start();
    const threads = [];
    for (let i = 0; i < 8; i += 1) {
      threads.push(await newThread(first.client));
      // The turns wait on the model, so nothing but the prompts is written.
      await queue('POST /v1/messages', { headers: [['content-type', 'text/event-stream']], body: '', end: 'stall' });
    }
    // Eight prompts at once, on the socket itself (the client waits for one
    // reply at a time); the service dies as soon as the fourth is taken.
    const answered = [];
    await new Promise((resolve) => {
      first.client.ws.on('message', (data) => {
        const m = JSON.parse(data.toString());
        if (m.type !== 'ok' || m.reply_to < 1000 || answered.length >= 4) return;
        answered.push(m.reply_to - 1000);
        if (answered.length === 4) {
          first.child.kill('SIGKILL');
          resolve();
        }
      });
      threads.forEach((threadId, i) => {
        first.client.ws.send(JSON.stringify({
          type: 'prompt', id: 1000 + i, thread_id: threadId, text: `message ${round}.${i}`, mode: 'prompt', model: MODEL,
        }));
      });
    });
    const kept = [...answered];
    await first.ended;
    first.client.ws.close();

    const second = await start();
    for (const i of kept) {
      assert.ok(userTexts(await entriesOf(second.client, threads[i])).includes(`message ${round}.${i}`),
        `round ${round}: the acknowledged prompt of thread ${i} was lost`);
    }
    await stop(second, 'SIGTERM');
  }
});

test('a queued message and the run it waited for are both there after a stop and after a kill -9', async () => {
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    await models();
    // The run waits in a bash call, so the next messages queue.
    await queue('POST /v1/messages', streamed([bashBlock('sleep 600')], 'tool_use'));
    const first = await start();
    const threadId = await newThread(first.client);
    await first.client.ask({ type: 'prompt', thread_id: threadId, text: 'start', mode: 'prompt', model: MODEL });
    await first.client.next((m) => m.type === 'event' && m.thread_id === threadId && m.event.type === 'tool_start');
    await first.client.ask({ type: 'prompt', thread_id: threadId, text: 'after that, this', mode: 'follow_up' });
    await first.client.ask({ type: 'prompt', thread_id: threadId, text: 'and mind this', mode: 'steer' });
    await stop(first, signal);

    const second = await start();
    const entries = await entriesOf(second.client, threadId);
    assert.deepEqual(userTexts(entries), ['start', 'and mind this', 'after that, this'], signal);
    assert.deepEqual(notices(entries), [INTERRUPTED], signal);
    const at = entries.findIndex((e) => e.body.type === 'notice');
    assert.equal(entries[at + 1].body.type, 'user', 'the queued messages follow the notice');
    // Told once: the next start finds nothing more to say.
    await stop(second, 'SIGTERM');
    const third = await start();
    assert.deepEqual(notices(await entriesOf(third.client, threadId)), [INTERRUPTED], signal);
    await stop(third, 'SIGTERM');
  }
});

test('a turn whose writes fail ends with run_end and its error, and the thread is not left running', async () => {
  await models();
  const go = path.join(root, 'go');
  await queue('POST /v1/messages', streamed([bashBlock(`while [ ! -e '${go}' ]; do sleep 0.05; done`)], 'tool_use'));
  // The turn then waits on the model, so it is under way when its session stops.
  await queue('POST /v1/messages', { headers: [['content-type', 'text/event-stream']], body: '', end: 'stall' });
  const run = await start();
  const threadId = await newThread(run.client);
  await run.client.ask({ type: 'prompt', thread_id: threadId, text: 'wait for it', mode: 'prompt', model: MODEL });
  await run.client.next((m) => m.type === 'event' && m.thread_id === threadId && m.event.type === 'tool_start');

  const release = await holdWriteLock();
  fs.writeFileSync(go, '');
  const warning = await run.client.next((m) => m.type === 'event' && m.thread_id === threadId && m.event.type === 'warning');
  assert.match(warning.event.message, /^an entry of this thread could not be stored, so its session was stopped: /);
  await within(run.client.next((m) => m.type === 'event' && m.thread_id === threadId && m.event.type === 'run_end'),
    60_000, 'run_end');
  await release();
  const { threads } = await run.client.ask({ type: 'list_threads' });
  const listed = threads.find((t) => t.id === threadId);
  assert.equal(listed.running_since ?? null, null, JSON.stringify(listed));
  await stop(run, 'SIGTERM');
});

test('an endless model event ends the turn with an error that says so', async () => {
  await models();
  const line = `data: ${'x'.repeat(64 * 1024)}`;
  await queue('POST /v1/messages', { headers: [['content-type', 'text/event-stream']], body: line, split: [6], end: 'endless' });
  const run = await start();
  const threadId = await newThread(run.client);
  await run.client.ask({ type: 'prompt', thread_id: threadId, text: 'go', mode: 'prompt', model: MODEL });
  const reply = await run.client.next((m) => m.type === 'entry' && m.thread_id === threadId && m.entry.body.type === 'assistant');
  assert.equal(reply.entry.body.stop, 'error');
  assert.equal(reply.entry.body.error,
    'The proxy sent an event larger than 16 MiB, so the reply was cut off there; check the proxy, then try again.');
  await run.client.next((m) => m.type === 'event' && m.thread_id === threadId && m.event.type === 'run_end');
  await stop(run, 'SIGTERM');
});

test('a store another program made readable by others is the owner\'s alone once the service opens it, with its -wal and -shm', async () => {
  removeDatabase();
  // The sqlite3 shell keeps the store open, so its -wal and -shm stay.
  const holder = await sqliteShell('PRAGMA journal_mode = WAL;\nCREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);', '022');
  const files = [database, `${database}-wal`, `${database}-shm`];
  const modes = () => files.map((f) => (fs.statSync(f).mode & 0o777).toString(8));
  assert.deepEqual(modes(), ['644', '644', '644']);

  const run = await start();
  assert.deepEqual(modes(), ['600', '600', '600']);
  for (const file of files) assert.ok(run.stderr.includes(`${file} was readable by others: it is the owner's alone now`), run.stderr);
  assert.equal((await run.client.ask({ type: 'list_threads' })).threads.length, 0);
  await stop(run, 'SIGTERM');
  await holder.end();
  removeDatabase();
});

// Here no thread can be read, so what the message says to run leaves the
// store as it is rather than put an empty one in its place.
test('a database with a damaged page is refused at the start with what to do', async () => {
  const run = await start();
  await newThread(run.client);
  await stop(run, 'SIGTERM');
  damagePage(Number(execFileSync('sqlite3', [database, "SELECT rootpage FROM sqlite_schema WHERE name = 'threads'"]).toString().trim()));
  const damaged = fs.readFileSync(database);

  env.VELMORAN_PORT = String(await freePort());
  const refused = launch();
  assert.deepEqual(await within(refused.ended, 60_000, 'end of the service'), { code: 1, signal: null }, refused.stderr);
  assert.ok(refused.stderr.includes(`${database} is damaged (`) && refused.stderr.includes(ADVICE), refused.stderr);
  const listed = spawnSync(velmoran, ['--data-dir', dataDir, 'key', 'list'], { env, encoding: 'utf8' });
  assert.equal(listed.status, 1, listed.stderr);
  assert.ok(listed.stderr.startsWith(`Error: ${database} is damaged (`), listed.stderr);

  const told = runAsTold(/run `([^`]+)`/.exec(refused.stderr)[1]);
  assert.equal(told.status, 1, told.stderr);
  assert.ok(told.stderr.endsWith(`Error: no thread of ${database} can be read, so it is left as it is: put back a copy you kept\n`),
    told.stderr);
  assert.ok(fs.readFileSync(database).equals(damaged), 'the damaged store was changed');
  assert.deepEqual(fs.readdirSync(dataDir).filter((n) => n.startsWith('service.db.')), []);
  removeDatabase();
});

// Six threads whose entries fill a page each, more or less, and one damaged
// page of their entries in the middle: what the message of the request that
// meets it says to run saves the others whole, the damaged one as far as it
// reads, and keeps the damaged file beside it; an empty store put in its
// place is refused at the start.
test('the damage advice, followed as told, saves every undamaged thread whole', async () => {
  await models();
  const threads = [];
  const first = await start();
  for (let i = 0; i < 6; i += 1) {
    const threadId = await newThread(first.client);
    threads.push(threadId);
    await queue('POST /v1/messages', streamed([textBlock(`answer ${i} ${'a'.repeat(2500)}`)], 'end_turn'));
    await first.client.ask({ type: 'prompt', thread_id: threadId, text: `question ${i} ${'q'.repeat(2500)}`, mode: 'prompt', model: MODEL });
    await first.client.next((m) => m.type === 'event' && m.thread_id === threadId && m.event.type === 'run_end');
  }
  const before = {};
  for (const threadId of threads) before[threadId] = await entriesOf(first.client, threadId);
  await stop(first, 'SIGTERM');

  // The leaves of the entries in key order, and the rows each holds.
  const leaves = execFileSync('sqlite3', [database,
    "SELECT pageno, ncell FROM dbstat WHERE name = 'entries' AND pagetype = 'leaf' ORDER BY path"])
    .toString().trim().split('\n').map((l) => l.split('|').map(Number));
  assert.ok(leaves.length >= 6, `${leaves.length} leaves`);
  const at = Math.floor(leaves.length / 2);
  const offset = leaves.slice(0, at).reduce((sum, [, cells]) => sum + cells, 0);
  const lost = execFileSync('sqlite3', [database,
    `SELECT thread_id, seq FROM entries ORDER BY rowid LIMIT ${leaves[at][1]} OFFSET ${offset}`])
    .toString().trim().split('\n').map((l) => l.split('|'));
  damagePage(leaves[at][0]);

  const second = await start();
  const [damagedThread] = lost[0];
  const read = await second.client.send({ type: 'get_thread', thread_id: damagedThread });
  assert.equal(read.type, 'error', JSON.stringify(read).slice(0, 300));
  assert.ok(read.message.startsWith(`${database} is damaged (`) && read.message.endsWith(ADVICE), read.message);
  await stop(second, 'SIGTERM');

  const told = runAsTold(/run `([^`]+)`/.exec(read.message)[1]);
  assert.equal(told.status, 0, told.stderr);
  const kept = fs.readdirSync(dataDir).filter((n) => /^service\.db\.damaged-\d{8}-\d{6}$/.test(n));
  assert.equal(kept.length, 1, fs.readdirSync(dataDir).join(' '));
  const broken = new Set(lost.map(([id]) => id));
  assert.ok(told.stderr.includes(`Saved 6 threads in ${database}, ${6 - broken.size} of them whole.\n`), told.stderr);
  assert.ok(told.stderr.endsWith(`The damaged file is kept as ${path.join(dataDir, kept[0])}. Start the service again.\n`), told.stderr);
  assert.equal(execFileSync('sqlite3', [database, 'PRAGMA integrity_check']).toString().trim(), 'ok');

  const third = await start();
  const { threads: listed } = await third.client.ask({ type: 'list_threads' });
  assert.deepEqual(listed.map((t) => t.id).sort(), [...threads].sort());
  for (const threadId of threads) {
    const after = await entriesOf(third.client, threadId);
    const gone = lost.filter(([id]) => id === threadId).map(([, seq]) => Number(seq));
    assert.deepEqual(after, before[threadId].filter((e) => !gone.includes(e.seq)), threadId);
  }
  // What was saved is found again.
  const found = await third.client.ask({ type: 'search_threads', query: 'question', limit: 10 });
  assert.ok(found.hits.length >= 5, JSON.stringify(found));
  await stop(third, 'SIGTERM');

  // An empty store in place of the saved one, as a save gone wrong leaves.
  for (const put of [() => fs.writeFileSync(database, ''), () => execFileSync('sqlite3', [database, 'CREATE TABLE threads (id TEXT)'])]) {
    fs.rmSync(database);
    put();
    env.VELMORAN_PORT = String(await freePort());
    const refused = launch();
    assert.deepEqual(await within(refused.ended, 60_000, 'end of the service'), { code: 1, signal: null }, refused.stderr);
    assert.ok(refused.stderr.includes(`${database} holds no threads, but a damaged store is kept beside it as `
      + `${path.join(dataDir, kept[0])}: put the store you mean to serve in its place, or move ${kept[0]} out of ${dataDir} `
      + 'to start with an empty one'), refused.stderr);
  }
  removeDatabase();
});

test('recover, from either program, waits for no running service and leaves a store that reads whole as it is', async () => {
  const run = await start();
  await newThread(run.client);
  const busy = spawnSync(service, ['--data-dir', dataDir, 'recover'], { env, encoding: 'utf8' });
  assert.equal(busy.status, 1, busy.stderr);
  assert.ok(busy.stderr.startsWith(`Error: another service (pid ${run.child.pid}) is using the data folder ${dataDir}`), busy.stderr);
  await stop(run, 'SIGTERM');
  const whole = fs.readFileSync(database);
  for (const program of [service, velmoran]) {
    const ran = spawnSync(program, ['--data-dir', dataDir, 'recover'], { env, encoding: 'utf8' });
    assert.equal(ran.status, 0, ran.stderr);
    assert.ok(ran.stderr.endsWith(`${database} reads whole: there is nothing to save, and it is left as it is.\n`), ran.stderr);
  }
  assert.ok(fs.readFileSync(database).equals(whole));
  assert.deepEqual(fs.readdirSync(dataDir).filter((n) => n.startsWith('service.db.')), []);
  removeDatabase();
});

// Opening reads only what it needs, so a page no request has read yet is
// found by the first request that does, and it gives the same advice.
test('a damaged page that opening does not read is told by the request that meets it, with what to do', async () => {
  const first = await start();
  const threadId = await newThread(first.client);
  await stop(first, 'SIGTERM');
  // Enough entries for many pages; the last of them is damaged.
  execFileSync('sqlite3', [database, `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 399)
    INSERT INTO entries (thread_id, seq, id, at, kind, json) SELECT '${threadId}', i, printf('%016x', i), 1, 'user',
    '{"type":"user","content":[{"type":"text","text":"' || printf('%.300c', 'x') || '"}]}' FROM n`]);
  damagePage(Number(execFileSync('sqlite3', [database,
    "SELECT max(pageno) FROM dbstat WHERE name = 'entries' AND pagetype = 'leaf'"]).toString().trim()));

  const run = await start();
  const read = await run.client.send({ type: 'get_thread', thread_id: threadId });
  assert.equal(read.type, 'error', JSON.stringify(read).slice(0, 300));
  assert.ok(read.message.startsWith(`${database} is damaged (`), read.message);
  assert.ok(read.message.endsWith(ADVICE), read.message);
  // What does not touch the page still works.
  const { threads } = await run.client.ask({ type: 'list_threads' });
  assert.ok(threads.some((t) => t.id === threadId));
  await stop(run, 'SIGTERM');
  removeDatabase();
});
