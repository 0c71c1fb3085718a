// Our programs under valgrind's memcheck through real sessions: the
// in-process `quv-driver mcp` reading a form page of its own browser through
// the MCP SDK client, `quv-driver serve` with two clients, and the service
// through a turn. Each session ends as a client ends it, and fails on any
// invalid read or write, bad free or abort valgrind saw in one of our
// processes (the browser and other programs they start are not traced).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { driver, startXvfb, waitFor, workplace } from './driver_run.mjs';
import { startDesktop } from './driver_desktop_run.mjs';
import { MODEL, connect as connectService, runOf, startService, streamed, textBlock } from './service_run.mjs';

const sdk = path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/peers/node_modules/@modelcontextprotocol/sdk/dist/esm');
const { Client } = await import(path.join(sdk, 'client/index.js'));
const { ReadBuffer, serializeMessage } = await import(path.join(sdk, 'shared/stdio.js'));

// valgrind in front of one of our programs, logging each traced process to
// a file of `logs`. Programs outside the build tree are not traced.
const memcheck = (logs) => ['valgrind', '--tool=memcheck', '--error-exitcode=99', '--leak-check=no',
  '--trace-children=yes', '--trace-children-skip=/usr/*,/bin/*,/sbin/*,/etc/*', '--child-silent-after-fork=yes',
  '--num-callers=30', `--log-file=${path.join(logs, '%p.log')}`];

// What valgrind reported of each traced process: [{command, errors, log}].
// A process that ends by a signal, or one cut off before valgrind's summary,
// counts as failed.
function reports(logs) {
  return fs.readdirSync(logs).map((name) => {
    const log = fs.readFileSync(path.join(logs, name), 'utf8');
    const command = /^==\d+== Command: (.*)$/m.exec(log)?.[1] ?? '?';
    const summary = /ERROR SUMMARY: (\d+) errors/.exec(log);
    const killed = /Process terminating with default action of signal/.test(log);
    return { command, errors: summary && !killed ? Number(summary[1]) : -1, log };
  });
}

function assertClean(logs, expected) {
  const seen = reports(logs);
  for (const program of expected) {
    assert.ok(seen.some((r) => r.command.includes(program)), `valgrind traced ${program}: ${seen.map((r) => r.command)}`);
  }
  for (const r of seen) assert.equal(r.errors, 0, `${r.command}\n${r.log}`);
}

// An MCP SDK client over a program's standard streams, with the program
// itself: unlike the SDK's stdio transport, ending it waits for the program
// to end on its own (it never signals it), however long memcheck takes.
async function stdioClient(argv, env) {
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const ended = new Promise((resolve) => child.on('close', (status, signal) => resolve({ status, signal })));
  const buffer = new ReadBuffer();
  const transport = {
    async start() {
      child.stdout.on('data', (chunk) => {
        buffer.append(chunk);
        for (let m; (m = buffer.readMessage()) !== null;) transport.onmessage?.(m);
      });
    },
    async send(message) { child.stdin.write(serializeMessage(message)); },
    async close() { child.stdin.end(); },
  };
  const client = new Client({ name: 'memcheck', version: '1.0.0' });
  await client.connect(transport, { timeout: 300000 });
  return {
    call: (name, args) => client.callTool({ name, arguments: args }, undefined, { timeout: 300000 }),
    end: async () => {
      child.stdin.end();
      const status = await ended;
      return { ...status, stderr };
    },
    kill: () => child.kill('SIGKILL'),
  };
}

const form = '<!doctype html><title>Form</title><form><label>Name <input></label>'
  + '<label>Notes <textarea></textarea></label><label>Color <select><option>Red</option><option>Green</option>'
  + '</select></label><label><input type=checkbox> Agree</label><button type=button>Click me</button>'
  + '<a href=/f download>Download</a></form>';

async function pageServer() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(form);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

// The browser window of `pid` that is `width` wide (not its 10 by 10
// client leader).
async function browserWindow(env, pid, width) {
  const read = (program, args) => {
    try { return execFileSync(program, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }); }
    catch { return ''; }
  };
  let window = 0;
  await waitFor(() => {
    const ids = read('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]).split('\n').filter((l) => l);
    window = Number(ids.find((id) => read('xwininfo', ['-id', id]).includes(`Width: ${width}`)) ?? 0);
    return window !== 0;
  }, 'the browser window', 120000);
  return window;
}

const sessions = [
  {
    // valgrind 3.19 has no pidfd_open, which the driver watches what it
    // launches with: the session attaches to a Chromium the test starts.
    name: 'the in-process mcp reads a form page of an attached browser, then its input ends',
    async run(logs) {
      const desk = await startDesktop('quv_memcheck_mcp_');
      const { server, base } = await pageServer();
      const profile = fs.mkdtempSync(path.join(desk.dir, 'profile-'));
      const browser = spawn('/usr/bin/chromium', ['--remote-debugging-port=0', `--user-data-dir=${profile}`,
        '--no-first-run', '--no-default-browser-check', '--window-size=800,600',
        ...(process.getuid() === 0 ? ['--no-sandbox'] : []), `${base}/form`],
      { env: desk.env, stdio: 'ignore', detached: true });
      desk.stops.push(() => process.kill(-browser.pid, 'SIGKILL'));
      const mcp = await stdioClient([...memcheck(logs), driver, 'mcp', '--grant', 'existing-profile'], desk.env);
      let ended;
      try {
        await waitFor(() => fs.existsSync(path.join(profile, 'DevToolsActivePort')), 'the browser\'s endpoint', 60000);
        const window = await browserWindow(desk.env, browser.pid, 800);
        const prepared = await mcp.call('browser_prepare', { strategy: { kind: 'existing_profile' }, pid: browser.pid,
          window_id: window, session: 'agent' });
        assert.equal(prepared.structuredContent?.lifecycle, 'attached_existing_profile', JSON.stringify(prepared));
        let bound;
        await waitFor(async () => {
          bound = await mcp.call('get_browser_state', { pid: browser.pid, window_id: window, session: 'agent' });
          return bound.structuredContent?.tabs?.[0]?.url === `${base}/form`;
        }, 'the form page in the bound tab', 120000);
        const tab = { target_id: bound.structuredContent.target_id, tab_id: bound.structuredContent.tabs[0].tab_id };
        let read;
        await waitFor(async () => {
          read = await mcp.call('get_browser_state', { ...tab, format: 'semantic_v2', session: 'agent' });
          return JSON.stringify(read).includes('Click me');
        }, 'the form page read', 120000);
        assert.notEqual(read.isError, true, JSON.stringify(read));
      } finally {
        ended = await mcp.end();
        server.close();
        desk.stop();
      }
      return { programs: ['quv-driver-full'], ended };
    },
  },
  {
    name: 'serve answers two clients at once, then a stop ends it',
    async run(logs) {
      const x = await startXvfb();
      const place = workplace(x.display, 'quv_memcheck_serve_');
      const [valgrind, ...options] = memcheck(logs);
      const daemon = spawn(valgrind, [...options, driver, 'serve', '--socket', place.socket],
        { env: place.env, stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      daemon.stderr.on('data', (d) => { stderr += d; });
      const exited = new Promise((resolve) => daemon.on('close', (status, signal) => resolve({ status, signal })));
      try {
        await waitFor(() => stderr.includes('daemon listening on') || daemon.exitCode !== null, 'the daemon', 120000);
        assert.ok(stderr.includes('daemon listening on'), stderr);
        const clients = await Promise.all([1, 2].map(() => stdioClient([driver, 'mcp', '--socket', place.socket],
          place.env)));
        const answers = await Promise.all(clients.map((c) => c.call('get_config', {})));
        for (const a of answers) assert.notEqual(a.isError, true, JSON.stringify(a));
        for (const c of clients) await c.end();
        daemon.kill('SIGTERM');
        return { programs: ['quv-driver-full'], ended: { ...(await exited), stderr } };
      } finally {
        if (daemon.exitCode === null) daemon.kill('SIGKILL');
        place.remove();
        x.stop();
      }
    },
  },
  {
    name: 'the service runs a turn against the model proxy, then a stop ends it',
    async run(logs, root) {
      const service = await startService(root, { wrap: memcheck(logs) });
      try {
        await service.reset();
        await service.queue('POST /v1/messages', streamed([textBlock('done')], 'end_turn'));
        const client = await connectService(service.port);
        const project = path.join(root, 'project');
        fs.mkdirSync(project);
        const added = await client.ask({ type: 'add_project', path: project });
        const created = await client.ask({ type: 'create_thread', project_id: added.project.id });
        await client.ask({ type: 'prompt', thread_id: created.thread.id, text: 'hi', mode: 'prompt', model: MODEL });
        const { seen } = await runOf(client, created.thread.id);
        assert.equal(seen.at(-1), 'run_end');
        client.ws.close();
        return { programs: ['velmoran_service'], ended: await service.end() };
      } finally {
        service.stop();
      }
    },
  },
];

for (const session of sessions) {
  test(session.name, { timeout: 900000 }, async () => {
    const root = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'velmoran_memcheck_'));
    const logs = path.join(root, 'valgrind');
    fs.mkdirSync(logs);
    try {
      const { programs, ended } = await session.run(logs, root);
      assertClean(logs, programs);
      assert.deepEqual([ended.status, ended.signal], [0, null], ended.stderr);
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
}
