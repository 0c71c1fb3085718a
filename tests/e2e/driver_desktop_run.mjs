// The desktop of driver_desktop.mjs with the npm MCP SDK's client speaking
// to the driver over stdio in its default (standard) mode, and helpers to
// read what it answers. Every process started here is stopped by its own
// pid.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { startDesktop as startSharedDesktop, windowOf as windowOfPid } from './driver_desktop.mjs';
import { driver, startServe, waitFor } from './driver_run.mjs';

const sdk = path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/peers/node_modules/@modelcontextprotocol/sdk/dist/esm');
const { Client } = await import(path.join(sdk, 'client/index.js'));
const { StdioClientTransport } = await import(path.join(sdk, 'client/stdio.js'));

export const fixtureScript = path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/fixtures/quv_fixture.py');

// The shared desktop of driver_desktop.mjs; what is started here is
// stopped through `stops`, before the desktop itself.
export async function startDesktop(name = 'quv_desktop_') {
  const desk = await startSharedDesktop(name);
  const stops = [];
  const stop = () => {
    for (const s of stops.splice(0).reverse()) { try { s(); } catch { /* gone */ } }
    desk.stop();
  };
  return { ...desk, dir: desk.place.dir, stops, stop };
}

// A client of `quv-driver mcp` (`args` after it); a call that hangs fails at `limit` ms, not the run.
export async function connect(desk, { args = [], env = {}, cwd, limit = 120000 } = {}) {
  const client = new Client({ name: 'desktop-check', version: '1.0.0' });
  const transport = new StdioClientTransport({ command: driver, args: ['mcp', ...args],
    env: { ...desk.env, ...env }, cwd, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (d) => { stderr += d; });
  await client.connect(transport);
  const pid = transport.pid;
  desk.stops.push(() => { try { process.kill(pid, 'SIGKILL'); } catch { /* ended */ } });
  return {
    client,
    pid,
    stderr: () => stderr,
    call: (name, args, timeout = limit) => client.callTool({ name, arguments: args }, undefined, { timeout }),
    close: () => client.close(),
  };
}

// The two ways in for a table of tests: `mcp` in process, or through a `serve` daemon (true).
export const fronts = [
  ['in process', false],
  ['through serve', true],
];

// A client of `connect`, through a daemon of its own (`daemon`) when `throughServe`; close() ends both.
export async function connectFront(desk, throughServe, options = {}) {
  const daemon = throughServe ? await startServe(desk.place, undefined, desk.env) : undefined;
  if (daemon) desk.stops.push(() => daemon.stop());
  const c = await connect(desk, { ...options, args: throughServe ? ['--socket', desk.place.socket] : [] });
  return { ...c, daemon, close: async () => { await c.close(); daemon?.stop(); } };
}

// The desktop, keeping launched browsers' profiles inside it, and the file's site (with close()).
export async function startBrowserDesktop(name, startSite) {
  const desktop = await startDesktop(name);
  desktop.env.QUV_DRIVER_BROWSER_PROFILE_ROOT = path.join(desktop.dir, 'profiles');
  try {
    const site = await startSite();
    desktop.stops.push(() => site.close());
    return { desktop, site };
  } catch (e) {
    desktop.stop();
    throw e;
  }
}

// What the desktop's browsers saved in its HOME's Downloads folder, where a
// browser puts a download nobody approved; none when there is no folder.
export function savedDownloads(desktop) {
  const folder = path.join(desktop.env.HOME, 'Downloads');
  return fs.existsSync(folder) ? fs.readdirSync(folder) : [];
}

// Stops the desktop, once it is checked that its browsers saved no file in
// its Downloads folder: a browser the driver launched writes one only into
// a folder browser_download was approved for.
export function stopSavingNothing(desktop) {
  if (!desktop) return;
  try {
    assert.deepEqual(savedDownloads(desktop), [], 'no browser saved a file in the Downloads folder');
  } finally {
    desktop.stop();
  }
}

export const textOf = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

// A tool's answer, text and structured content cut short, for an assertion's message.
export const describeResult = (r) => `${textOf(r).slice(0, 800)}\n${JSON.stringify(r.structuredContent ?? null).slice(0, 800)}`;

// The tool did what it was asked: no error and no refusal.
export function ok(r) {
  assert.notEqual(r.isError, true, describeResult(r));
  assert.notEqual(r.structuredContent?.status, 'refused', describeResult(r));
  assert.notEqual(r.structuredContent?.effect, 'refused', describeResult(r));
}

// The semantic read of the tab `args` names, once its outline shows `words`.
export async function readShowing(c, args, words) {
  let r;
  await waitFor(async () => {
    r = await c.call('get_browser_state', args);
    return r.structuredContent?.outline?.includes(words);
  }, `a read that shows ${words}`, 30000).catch((e) => assert.fail(`${e.message}: ${describeResult(r)}`));
  return r;
}

// An isolated browser launched and bound in `session`: its pid, window and tab ({ target_id, tab_id }).
export async function launchBrowser(c, session) {
  const prepared = await c.call('browser_prepare', { allow_launch: true, profile: { mode: 'isolated_new' }, session });
  ok(prepared);
  const pid = prepared.structuredContent.browser_pid;
  const window = await windowOfPid(c.client, pid);
  const bound = await c.call('get_browser_state', { pid, window_id: window.window_id, session });
  ok(bound);
  return { pid, window,
    tab: { target_id: bound.structuredContent.target_id, tab_id: bound.structuredContent.tabs[0].tab_id } };
}

// A program on the display whose standard output is read line by line.
export function startProgram(desk, command, args, env = {}) {
  const child = spawn(command, args, { env: { ...desk.env, ...env }, stdio: ['ignore', 'pipe', 'ignore'] });
  desk.stops.push(() => child.kill('SIGKILL'));
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (l) => lines.push(l));
  return { child, pid: child.pid, lines, saw: (line, what = line) => waitFor(() => lines.includes(line), what, 30000) };
}

// The GTK fixture, once it is ready, with where its widgets lie.
export async function startFixture(desk, args = []) {
  const p = startProgram(desk, '/usr/bin/python3', [fixtureScript, ...args]);
  await p.saw('ready', 'the fixture');
  p.at = {};
  for (const l of p.lines) {
    const m = l.match(/^at:(\w+):(-?\d+),(-?\d+),(\d+),(\d+)$/);
    if (m) p.at[m[1]] = { x: +m[2], y: +m[3], w: +m[4], h: +m[5] };
  }
  return p;
}

// The first visible top-level window the driver lists for a pid.
export async function windowOf(mcp, pid, title) {
  let found;
  await waitFor(async () => {
    const listed = (await mcp.call('list_windows', { pid })).structuredContent;
    found = (listed?.windows ?? []).find((w) => (title ? w.title === title : true) && w.is_on_screen !== false);
    return found;
  }, `a window of pid ${pid}`, 30000);
  return found;
}

// The rows of a get_window_state tree that match `pattern`, with tokens.
export function rows(state, pattern) {
  return textOf(state).split('\n').filter((l) => pattern.test(l));
}

// The element token of a row: "<snapshot id>:<row number>".
export function tokenOf(state, line) {
  const m = line.match(/\[(\d+)\]/);
  assert.ok(m && state.structuredContent?.snapshot_id, `a row number in ${line}`);
  return `${state.structuredContent.snapshot_id}:${m[1]}`;
}

// The pointer's position as the X server reports it. xdotool also reads the
// window under the pointer, and fails with BadWindow when an earlier test's
// window goes in between: that read is asked again.
export function pointer(desk) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      const out = execFileSync('xdotool', ['getmouselocation', '--shell'],
        { env: desk.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
      return { x: Number(out.match(/X=(-?\d+)/)[1]), y: Number(out.match(/Y=(-?\d+)/)[1]) };
    } catch (e) {
      if (attempt === 5 || !String(e.stderr).includes('BadWindow')) throw e;
    }
  }
}

// The window that has the input focus, as the X server reports it.
export function activeWindow(desk) {
  try {
    return Number(execFileSync('xdotool', ['getactivewindow'], { env: desk.env, encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'] }).trim());
  } catch { return 0; }
}

// A field of /proc/<pid>/stat after the command's name (the state is 0); 0
// for a process that is gone.
function statField(pid, index) {
  try {
    return Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[index]);
  } catch {
    return 0;
  }
}

// The renderers of the browser `pid`: the processes below it that Chromium
// started as renderers.
export function renderersOf(pid) {
  const below = (p) => {
    for (let at = statField(p, 1); at > 1; at = statField(at, 1)) if (at === pid) return true;
    return false;
  };
  return fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map(Number).filter((p) => {
    try {
      return fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('--type=renderer') && below(p);
    } catch {
      return false;
    }
  });
}

// The renderer of the browser `pid` that spent the most processor time
// while `busy` ran: the one of a page or frame that `busy` waits on while
// its script spins, when every other page is idle.
export async function busiestRenderer(pid, busy) {
  const cpu = (p) => statField(p, 11) + statField(p, 12);
  const before = new Map(renderersOf(pid).map((p) => [p, cpu(p)]));
  await busy();
  let busiest = 0;
  let most = -1;
  for (const [p, at] of before) {
    if (cpu(p) - at > most) [busiest, most] = [p, cpu(p) - at];
  }
  assert.ok(most > 0, `a renderer of ${pid} that spun`);
  return busiest;
}
