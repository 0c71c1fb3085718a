// How the driver ends what it was doing and what a command leaves behind:
// a stop of `quv-driver mcp` or of its daemon while a long call runs, the
// sessions a terminal command held, a recording started from the terminal,
// the session refusals' next steps, and a command line with a slip in its
// first word. Real SDK clients of the built driver, in process and through
// `serve`.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driver, driverTools, runDriver, startServe, startXvfb, waitFor, workplace } from './driver_run.mjs';

const sdk = path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/peers/node_modules/@modelcontextprotocol/sdk/dist/esm');
const { Client } = await import(path.join(sdk, 'client/index.js'));
const { StdioClientTransport } = await import(path.join(sdk, 'client/stdio.js'));

let x;
before(async () => { x = await startXvfb(); });
// Each test's folder, with telemetry off.
const quietPlace = (name) => {
  const p = workplace(x.display, name);
  p.env.DO_NOT_TRACK = '1';
  return p;
};
after(() => x?.stop());

const textOf = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

// An SDK client of `quv-driver` with the arguments; `pid` is the driver's.
async function connect(env, args) {
  const transport = new StdioClientTransport({ command: driver, args, env, stderr: 'pipe' });
  const client = new Client({ name: 'driver-stops', version: '1.0.0' });
  const closed = new Promise((resolve) => { client.onclose = resolve; });
  await client.connect(transport);
  return { client, pid: transport.pid, closed };
}

// Whether one of the process's threads has the name.
const hasThread = (pid, name) => {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).some((task) => {
      try {
        return fs.readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim() === name;
      } catch {
        return false;  // the thread ended meanwhile
      }
    });
  } catch {
    return false;
  }
};

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return !fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').startsWith('Z');
  } catch {
    return false;
  }
};

// A minute of reads and pauses: without a stop it runs to its end.
const minuteLoop = 'for (let i = 0; i < 240; i++) { await quv.listWindows(); await quv.sleep(250); } return "ran out";';

test('a stop cuts a long call short and answers it as unknown, in process and through serve', async () => {
  const cases = [
    { name: 'mcp', start: async (place) => ({ ...(await connect(place.env, ['mcp'])), daemon: null }) },
    {
      name: 'serve',
      start: async (place) => {
        const daemon = await startServe(place);
        return { ...(await connect(place.env, ['mcp', '--socket', place.socket])), daemon };
      },
    },
  ];
  for (const c of cases) {
    const place = quietPlace('quv_stops_');
    const run = await c.start(place);
    const stopped = run.daemon ? run.daemon.child : null;
    const runner = stopped ? stopped.pid : run.pid;
    try {
      const answer = run.client.callTool({ name: 'run_script',
        arguments: { script: minuteLoop, timeout_ms: 120000, max_calls: 500 } }, undefined, { timeout: 120000 });
      await waitFor(() => hasThread(runner, 'quv-run-script'), 'the script to run', 20000);
      // Into its loop: reads and pauses, not a busy script.
      await new Promise((r) => setTimeout(r, 1000));
      const at = Date.now();
      process.kill(runner, 'SIGTERM');
      const result = await answer;
      const took = Date.now() - at;
      // The script alone would go on for most of a minute (its pauses alone
      // make one): an answer well before that is the stop's, however busy
      // the machine.
      assert.ok(took < 50000, `${c.name}: the answer came ${took} ms after the stop`);
      assert.equal(result.isError, true, c.name);
      const [said, next] = result.content[0].text.split('\nNext: ');
      assert.equal(said, 'the driver stopped while run_script ran; the tool may have executed. Verify state before '
        + 'retrying.', c.name);
      assert.match(next ?? '', /read the window before repeating it/, c.name);
      // What the script itself said of its end follows.
      assert.match(textOf(result), /the script was cancelled/, c.name);
      assert.equal(result.structuredContent?.execution_state, 'unknown', c.name);
      await waitFor(() => !alive(runner), `${c.name} to end after the stop`, 20000);
      if (run.daemon) assert.equal(await run.daemon.exited, 0, run.daemon.stderr);
      await run.closed;
    } finally {
      await run.client.close().catch(() => {});
      run.daemon?.stop();
      place.remove();
    }
  }
});

test('a terminal command lets go of its session as it ends: an MCP client takes it over', async () => {
  const place = quietPlace('quv_cli_claim_');
  const daemon = await startServe(place);
  const cli = (...args) => runDriver([...args, '--socket', place.socket], { env: place.env });
  let mcp;
  try {
    const motion = await cli('cursor', 'motion', '--session', 'work', '--style', 'classic');
    assert.equal(motion.status, 0, motion.stderr);
    // One command after another keeps working in the label.
    const again = await cli('call', 'move_cursor', '{"x":20,"y":30,"session":"work"}');
    assert.equal(again.status, 0, again.stderr);

    mcp = await connect(place.env, ['mcp', '--socket', place.socket]);
    const moved = await mcp.client.callTool({ name: 'move_cursor', arguments: { x: 40, y: 50, session: 'work' } });
    assert.equal(moved.isError ?? false, false, textOf(moved));
    // Now the client holds it, and the terminal is told whose it is and what to do.
    const refused = await cli('call', 'move_cursor', '{"x":60,"y":70,"session":"work"}');
    assert.equal(refused.status, 1);
    const shown = JSON.parse(refused.stdout);
    assert.equal(shown.refusal.message, "session 'work' is live on another connection (mcp_stdio); make this call "
      + 'from that connection, or use a new session label here');
    assert.match(shown.hint, /new session label/);
  } finally {
    await mcp?.client.close().catch(() => {});
    daemon.stop();
    place.remove();
  }
});

test('a recording started from the terminal records the terminal\'s calls, each its own command', async () => {
  const place = quietPlace('quv_cli_recording_');
  const daemon = await startServe(place);
  const cli = (...args) => runDriver([...args, '--socket', place.socket], { env: place.env });
  const dir = path.join(place.dir, 'recorded');
  try {
    const started = await cli('recording', 'start', dir);
    assert.equal(started.status, 0, started.stderr);
    assert.match(started.stdout, /^Recording started → .*\nNext turn: 00001\n$/);
    const calls = [['move_cursor', '{"x":5,"y":5}'], ['move_cursor', '{"x":9,"y":9,"session":"named"}'],
      ['click', '{"x":5,"y":5,"scope":"desktop"}']];
    for (const [tool, args] of calls) await cli('call', tool, args);
    const status = await cli('recording', 'status');
    assert.match(status.stdout, /next_turn: {2}00004\n$/, status.stdout);
    assert.equal((await cli('recording', 'stop')).status, 0);
    const turns = fs.readdirSync(dir).filter((n) => n.startsWith('turn-')).sort();
    assert.deepEqual(turns, ['turn-00001', 'turn-00002', 'turn-00003']);
    const read = (turn) => JSON.parse(fs.readFileSync(path.join(dir, turn, 'action.json'), 'utf8'));
    assert.deepEqual(turns.map((t) => read(t).tool), calls.map(([tool]) => tool));
    assert.deepEqual(read('turn-00003').arguments, JSON.parse(calls[2][1]));
  } finally {
    daemon.stop();
    place.remove();
  }
});

test('session refusals say what to do next, in process and through serve', async () => {
  const place = quietPlace('quv_session_hints_');
  const daemon = await startServe(place);
  const opened = [];
  try {
    for (const args of [['mcp'], ['mcp', '--socket', place.socket]]) {
      const name = args.join(' ');
      const holder = await connect(place.env, args);
      const other = await connect(place.env, args);
      opened.push(holder, other);
      // A fresh connection has no session of its own until a call starts one.
      const fresh = await other.client.callTool({ name: 'get_session', arguments: {} });
      assert.equal(fresh.isError, true, name);
      const [freshSaid, freshNext] = textOf(fresh).split('\nNext: ');
      assert.equal(freshSaid, 'no implicit session is attached to this transport', name);
      assert.match(freshNext ?? '', /start_session/, name);
      assert.equal(fresh.structuredContent.code, 'session_not_started', name);

      const held = await holder.client.callTool({ name: 'start_session', arguments: { session: 'held' } });
      assert.equal(held.isError ?? false, false, textOf(held));
      // Each plain `mcp` keeps sessions of its own: only a daemon's clients
      // share labels, so only there can another connection be refused one.
      if (args.length === 1) continue;
      const taken = await other.client.callTool({ name: 'start_session', arguments: { session: 'held' } });
      assert.equal(taken.isError, true, name);
      const [takenSaid, takenNext] = textOf(taken).split('\nNext: ');
      assert.equal(takenSaid, 'session is not available to this transport', name);
      assert.match(takenNext ?? '', /new session label/, name);
    }
  } finally {
    for (const o of opened) await o.client.close().catch(() => {});
    daemon.stop();
    place.remove();
  }
});

test('a first word that is neither a command nor a tool is named, with the nearest one', async () => {
  const place = quietPlace('quv_slip_');
  try {
    const cases = [
      ['sever', 'quv-driver serve'],
      ['stauts', 'quv-driver status'],
      ['list_window', 'quv-driver list_windows'],
      ['docter', 'quv-driver doctor'],
      ['zzqqxx', null],
    ];
    for (const [word, nearest] of cases) {
      const r = await runDriver([word, '--socket', place.socket], { env: place.env });
      assert.equal(r.status, 64, `${word}: ${r.stderr}`);
      assert.equal(r.stdout, '', word);
      const said = r.stderr.trimEnd();
      assert.match(said, new RegExp(`^quv-driver: unknown command '${word}'`), word);
      if (nearest) assert.ok(said.includes(`did you mean \`${nearest}\`?`), said);
      else assert.doesNotMatch(said, /did you mean/, word);
      assert.match(said, /quv-driver --help/, word);
      assert.doesNotMatch(said, /daemon/, word);
    }
    // Every tool's name, listed or not, is still a call of that tool: the daemon is asked.
    for (const name of [...driverTools, 'type_text_chars', 'history_query', 'history_status']) {
      const tool = await runDriver([name, '--socket', place.socket], { env: place.env });
      assert.equal(tool.status, 1, `${name}: ${tool.stderr}`);
      assert.match(tool.stderr, /daemon is not running/, name);
    }
  } finally {
    place.remove();
  }
});
