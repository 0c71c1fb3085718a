// The driver as a new user meets it: the built `quv-driver mcp` with no
// permission settings (standard mode), driven by the MCP SDK's own client,
// in process and through a daemon (`mcp --socket` to `serve`), against real
// applications on a managed X desktop: the GTK fixture, zenity, xterm and a
// driver-launched Chromium on a local page. Each tool's main road and a
// refusal; every answer of a tool that publishes an output schema is held
// to it, and none shows the driver's internal session names.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { waitFor } from './driver_run.mjs';
import { connectFront, fronts, startBrowserDesktop } from './driver_desktop_run.mjs';

const peers = path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/peers/node_modules');
const { default: Ajv2020 } = await import(path.join(peers, 'ajv/dist/2020.js'));

// A page of each kind of control the browser tools act on; what the page
// saw is posted back, so a test checks the effect and not only the answer.
const page = `<!doctype html><html><head><title>Acceptance</title></head><body>
<h1>Acceptance page</h1>
<button id="go" onclick="report('clicked')">Go</button>
<label>Name <input id="name" oninput="report('typed:' + this.value)"></label>
<label>Colour <select id="colour" onchange="report('selected:' + this.value)">
<option value="red">Red</option><option value="green">Green</option></select></label>
<button id="ask" onclick="report('confirmed:' + confirm('Proceed?'))">Ask</button>
<a id="file" href="/file.txt" download="file.txt">Download file</a>
<a id="next" href="/next">Next page</a>
<script>function report(what) { fetch('/seen', { method: 'POST', body: what }); }</script>
</body></html>`;

function startPageServer() {
  const seen = [];
  const server = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/seen') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => { seen.push(body); res.end(); });
      return;
    }
    if (req.url === '/file.txt') {
      res.writeHead(200, { 'content-type': 'text/plain', 'content-disposition': 'attachment; filename="file.txt"' });
      res.end('twelve bytes');
      return;
    }
    if (req.url === '/next') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>Next</title><p>The next page</p>');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/`, seen, close: () => server.close(),
  })));
}

// The published output schemas, compiled once per listing.
function schemaChecker(tools) {
  const ajv = new Ajv2020({ allowUnionTypes: true, strict: false });
  ajv.addFormat('int32', { type: 'number', validate: (x) => Number.isInteger(x) && x >= -(2 ** 31) && x < 2 ** 31 });
  const validators = new Map();
  for (const tool of tools) if (tool.outputSchema) validators.set(tool.name, ajv.compile(tool.outputSchema));
  return (name, result) => {
    // Session and cursor names live in the runtime's namespace inside the
    // driver; no answer, refusals included, may show it.
    assert.doesNotMatch(JSON.stringify(result), /__quv_runtime_/, `${name} answered with an internal session name`);
    const validate = validators.get(name);
    if (!validate || result.isError) return;
    assert.ok(result.structuredContent, `${name} publishes an output schema but answered no structured content`);
    assert.ok(validate(result.structuredContent),
      `${name} answered outside its output schema: ${ajv.errorsText(validate.errors)}\n`
      + JSON.stringify(result.structuredContent).slice(0, 2000));
  };
}

const textOf = (r) => (r.content ?? []).filter((c) => c.type === 'text').map((c) => c.text).join('\n');
const codeOf = (r) => r.structuredContent?.refusal?.code ?? r.structuredContent?.code ?? r.structuredContent?.error?.code;
const describeResult = (r) => `${textOf(r).slice(0, 600)}\n${JSON.stringify(r.structuredContent ?? null).slice(0, 600)}`;

function ok(r) {
  assert.notEqual(r.isError, true, describeResult(r));
}

// Refused: an error result or a result whose status says so, with the code
// when one is given.
function refused(r, code, text) {
  assert.ok(r.isError === true || r.structuredContent?.status === 'refused'
    || r.structuredContent?.effect === 'refused', `expected a refusal, got ${describeResult(r)}`);
  if (code) assert.equal(codeOf(r), code, describeResult(r));
  if (text) assert.match(textOf(r), text);
}

// One front end's client and what its cases learn on the way.
async function connect(desktop, throughServe) {
  const front = await connectFront(desktop, throughServe, { cwd: desktop.place.dir });
  const tools = (await front.client.listTools()).tools;
  const check = schemaChecker(tools);
  const call = async (name, args) => {
    const result = await front.call(name, args);
    check(name, result);
    return result;
  };
  return { ...front, tools, call };
}

// The process is gone, or a zombie its parent has yet to reap.
function ended(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/status`, 'utf8').includes('State:\tZ');
  } catch {
    return true;
  }
}

// The fixture's line, once it printed it.
const said = (app, line) => waitFor(() => app.lines.includes(line), `the fixture to print ${line}`, 20000);

// The window of a pid the driver lists, once it lists one titled so.
async function windowOf(c, pid, title) {
  let window;
  await waitFor(async () => {
    const r = await c.call('list_windows', { pid });
    window = r.structuredContent?.windows?.find((w) => !title || w.title === title);
    return window;
  }, `a window of ${pid}`, 60000);
  return window;
}

// The element token of the first row of the window's tree that is a
// `role` named `name`: its snapshot id and row number.
function tokenOf(state, role, name) {
  const { snapshot_id: snapshot, tree_markdown: tree } = state.structuredContent;
  const row = tree.split('\n').map((l) => l.match(/\[(\d+)\] (\w+) "([^"]*)"/)).find((m) => m && m[2] === role
    && m[3] === name);
  return row && `${snapshot}:${row[1]}`;
}

// The page ref of the snapshot's first element of the role whose name holds
// the words.
function refOf(snapshot, role, words) {
  const refs = [...(snapshot.structuredContent.refs ?? []), ...(snapshot.structuredContent.content_refs ?? [])];
  return refs.find((r) => role.test(r.role ?? '') && (r.name ?? '').includes(words))?.ref;
}

// Cases in the order they run: a later one may use what an earlier one
// learnt (`c`). `todo` names a fault that still stands.
const cases = [
  // ---- what the driver is and knows ----
  ['health_report', 'reports this binary', async (c) => {
    const r = await c.call('health_report', {});
    ok(r);
    assert.match(textOf(r), /^(✅|⚠️|❌) quv-driver /);
  }],
  ['health_report', 'refuses an unknown member', async (c) => {
    refused(await c.call('health_report', { verbose_mode: true }));
  }],
  ['get_guide', 'gives the guide', async (c) => { ok(await c.call('get_guide', {})); }],
  ['get_guide', 'refuses a topic that is no string', async (c) => { refused(await c.call('get_guide', { topic: 5 })); }],
  ['get_config', 'reads the configuration', async (c) => { ok(await c.call('get_config', {})); }],
  ['get_config', 'refuses an unknown member', async (c) => { refused(await c.call('get_config', { fast: 1 })); }],
  ['set_config', 'refuses a key it does not know', async (c) => {
    refused(await c.call('set_config', { 'cursor.nothing': true }));
  }],
  ['check_permissions', 'reads the permissions', async (c) => { ok(await c.call('check_permissions', {})); }],
  ['check_permissions', 'refuses to prompt from the agent path', async (c) => {
    refused(await c.call('check_permissions', { prompt: true }), 'os_permission_prompt_requires_trusted_host');
  }],
  ['get_screen_size', 'measures the screen', async (c) => {
    const r = await c.call('get_screen_size', {});
    ok(r);
    assert.equal(r.structuredContent.width, 1280);
    assert.equal(r.structuredContent.height, 800);
  }],
  ['get_screen_size', 'refuses an unknown member', async (c) => { refused(await c.call('get_screen_size', { x: 1 })); }],
  ['get_cursor_position', 'reads the pointer', async (c) => { ok(await c.call('get_cursor_position', {})); }],

  // ---- sessions ----
  ['start_session', 'starts a labelled session', async (c) => {
    const r = await c.call('start_session', { session: 'acc' });
    ok(r);
  }],
  ['get_session', 'reads it back', async (c) => {
    const r = await c.call('get_session', { session: 'acc' });
    ok(r);
  }],
  ['list_sessions', 'lists it', async (c) => {
    const r = await c.call('list_sessions', {});
    ok(r);
    assert.ok(JSON.stringify(r.structuredContent).includes('acc'), describeResult(r));
  }],
  ['list_sessions', 'refuses a limit of no number', async (c) => {
    refused(await c.call('list_sessions', { limit: 'many' }));
  }],
  ['start_session', 'refuses an unknown capture scope', async (c) => {
    refused(await c.call('start_session', { session: 'acc2', capture_scope: 'everything' }));
  }],

  // ---- the desktop: lists, reads, windows ----
  ['list_apps', 'lists the fixture', async (c) => {
    const r = await c.call('list_apps', {});
    ok(r);
    assert.ok(r.structuredContent.apps.some((a) => a.pid === c.gtk.pid), describeResult(r));
  }],
  ['list_apps', 'refuses an unknown member', async (c) => { refused(await c.call('list_apps', { apps: true })); }],
  ['list_windows', 'lists the fixture\'s window', async (c) => {
    c.window = (await windowOf(c, c.gtk.pid, c.gtkTitle)).window_id;
    assert.ok(c.window);
  }],
  ['list_windows', 'refuses an unknown member', async (c) => { refused(await c.call('list_windows', { title: 'x' })); }],
  ['get_window_state', 'reads the fixture\'s tree and screenshot', async (c) => {
    const r = await c.call('get_window_state', { pid: c.gtk.pid, window_id: c.window });
    ok(r);
    c.state = r;
    c.okToken = tokenOf(r, 'Button', 'OK');
    assert.ok(c.okToken, `no token for OK in ${describeResult(r)}`);
    assert.ok(r.content.some((item) => item.type === 'image'), 'a screenshot comes with the state');
  }],
  ['get_window_state', 'refuses a window of another process', async (c) => {
    refused(await c.call('get_window_state', { pid: c.gtk.pid, window_id: c.xtermWindow }));
  }],
  ['get_accessibility_tree', 'reads the desktop\'s tree', async (c) => { ok(await c.call('get_accessibility_tree', {})); }],
  ['get_desktop_state', 'reads the desktop', async (c) => { ok(await c.call('get_desktop_state', {})); }],
  ['debug_window_info', 'describes the fixture\'s windows', async (c) => {
    ok(await c.call('debug_window_info', { pid: c.gtk.pid }));
  }],
  ['debug_window_info', 'refuses without a pid', async (c) => { refused(await c.call('debug_window_info', {})); }],
  ['zoom', 'zooms into the window', async (c) => {
    const r = await c.call('zoom', { pid: c.gtk.pid, window_id: c.window, x1: 0, y1: 0, x2: 100, y2: 100 });
    ok(r);
  }],
  ['zoom', 'refuses an empty region', async (c) => {
    refused(await c.call('zoom', { pid: c.gtk.pid, window_id: c.window, x1: 10, y1: 10, x2: 10, y2: 10 }));
  }],
  ['page', 'refuses an unknown action', async (c) => {
    refused(await c.call('page', { action: 'shout', pid: c.gtk.pid, window_id: c.window }));
  }],
  ['verify_state', 'refuses an expectation of no object', async (c) => {
    refused(await c.call('verify_state', { pid: c.gtk.pid, window_id: c.window, expect: 5 }));
  }],

  // ---- input to the fixture ----
  ['click', 'presses OK by its element', async (c) => {
    ok(await c.call('click', { pid: c.gtk.pid, element_token: c.okToken }));
    await said(c.gtk, 'button:OK');
  }],
  ['click', 'answers a zenity question by its button', async (c) => {
    const zenity = c.launch('zenity', ['--question', '--title', 'Acceptance question', '--text', 'Go on?']);
    const ended = new Promise((resolve) => zenity.on('exit', (code) => resolve(code)));
    const window = await windowOf(c, zenity.pid, 'Acceptance question');
    const state = await c.call('get_window_state', { pid: zenity.pid, window_id: window.window_id });
    ok(state);
    assert.match(state.structuredContent.tree_markdown, /Go on\?/);
    const yes = tokenOf(state, 'Button', 'Yes');
    assert.ok(yes, state.structuredContent.tree_markdown);
    ok(await c.call('click', { pid: zenity.pid, element_token: yes }));
    assert.equal(await ended, 0, 'zenity ends with its answer yes');
  }],
  ['click', 'refuses a desktop point without the desktop scope', async (c) => {
    refused(await c.call('click', { x: 5, y: 5 }), 'desktop_coordinate_scope_required');
  }],
  ['type_text', 'types into the text view', async (c) => {
    ok(await c.call('type_text', { pid: c.gtk.pid, window_id: c.window, text: 'hi', delivery_mode: 'foreground' }));
    await waitFor(() => c.gtk.lines.some((l) => l.startsWith('text:') && l.includes('hi')), 'the typed text', 20000);
  }],
  ['type_text', 'refuses without text', async (c) => {
    refused(await c.call('type_text', { pid: c.gtk.pid, window_id: c.window }));
  }],
  ['hotkey', 'saves with ctrl+s', async (c) => {
    ok(await c.call('hotkey', { pid: c.gtk.pid, window_id: c.window, keys: ['ctrl', 's'] }));
    await said(c.gtk, 'menu:Save');
  }],
  ['hotkey', 'sends a combination in front to its element, away from the focus', async (c) => {
    const name = tokenOf(c.state, 'Edit', 'Name');
    assert.ok(name, c.state.structuredContent.tree_markdown);
    ok(await c.call('hotkey', { pid: c.gtk.pid, element_token: name, keys: ['shift', 'a'], delivery_mode: 'foreground' }));
    await said(c.gtk, 'entry:A');
  }],
  ['hotkey', 'refuses no keys', async (c) => {
    refused(await c.call('hotkey', { pid: c.gtk.pid, window_id: c.window, keys: [] }));
  }],
  ['press_key', 'presses Return', async (c) => {
    ok(await c.call('press_key', { pid: c.gtk.pid, window_id: c.window, key: 'Return', delivery_mode: 'foreground' }));
  }],
  ['press_key', 'refuses an unknown key', async (c) => {
    refused(await c.call('press_key', { pid: c.gtk.pid, window_id: c.window, key: 'NoSuchKey' }));
  }],
  ['invoke_menu', 'chooses File > Save', async (c) => {
    const before = c.gtk.lines.filter((l) => l === 'menu:Save').length;
    ok(await c.call('invoke_menu', { pid: c.gtk.pid, window_id: c.window, path: ['File', 'Save'] }));
    await waitFor(() => c.gtk.lines.filter((l) => l === 'menu:Save').length > before, 'a second save', 20000);
  }],
  ['invoke_menu', 'refuses a menu that is not there', async (c) => {
    refused(await c.call('invoke_menu', { pid: c.gtk.pid, window_id: c.window, path: ['Nothing', 'Here'] }));
  }],
  ['scroll', 'scrolls the window', async (c) => {
    ok(await c.call('scroll', { pid: c.gtk.pid, window_id: c.window, direction: 'down', delivery_mode: 'foreground' }));
  }],
  ['scroll', 'refuses an unknown direction', async (c) => {
    refused(await c.call('scroll', { pid: c.gtk.pid, window_id: c.window, direction: 'sideways' }));
  }],
  ['right_click', 'refuses without a target', async (c) => { refused(await c.call('right_click', {})); }],
  ['double_click', 'refuses without a target', async (c) => { refused(await c.call('double_click', {})); }],
  ['drag', 'refuses desktop points without the desktop scope', async (c) => {
    refused(await c.call('drag', { from_x: 1, from_y: 1, to_x: 5, to_y: 5 }));
  }],
  ['set_value', 'refuses without an element', async (c) => { refused(await c.call('set_value', { value: 'x' })); }],
  ['move_cursor', 'moves the agent cursor', async (c) => { ok(await c.call('move_cursor', { x: 5, y: 5 })); }],
  ['move_cursor', 'refuses a point without y', async (c) => {
    refused(await c.call('move_cursor', { x: 5 }), 'invalid_arguments');
  }],

  // ---- clipboard ----
  ['clipboard_write', 'writes a text', async (c) => { ok(await c.call('clipboard_write', { text: 'acceptance' })); }],
  ['clipboard_read', 'reads the kinds it holds', async (c) => { ok(await c.call('clipboard_read', {})); }],
  ['clipboard_write', 'refuses nothing to write', async (c) => { refused(await c.call('clipboard_write', {})); }],

  // ---- windows and processes ----
  ['bring_to_front', 'raises the fixture', async (c) => {
    ok(await c.call('bring_to_front', { pid: c.gtk.pid, window_id: c.window }));
  }],
  ['bring_to_front', 'refuses without a pid', async (c) => { refused(await c.call('bring_to_front', {})); }],
  ['bring_to_front', 'reaches the one window of a pid given alone', async (c) => {
    ok(await c.call('bring_to_front', { pid: c.gtk.pid }));
  }],
  ['bring_to_front', 'refuses a pid without windows and lists no candidates', async (c) => {
    const r = await c.call('bring_to_front', { pid: process.pid });
    refused(r, 'window_target_not_found', new RegExp(`^No eligible top-level windows found for pid ${process.pid}\\.\n`));
    assert.deepEqual(r.structuredContent.candidates, [], describeResult(r));
  }],
  ['set_window_frame', 'moves and sizes the xterm', async (c) => {
    ok(await c.call('set_window_frame', { pid: c.xterm.pid, window_id: c.xtermWindow, x: 40, y: 40, width: 500,
      height: 300 }));
  }],
  ['set_window_frame', 'refuses a negative size', async (c) => {
    refused(await c.call('set_window_frame', { pid: c.xterm.pid, window_id: c.xtermWindow, x: 0, y: 0, width: -5,
      height: 10 }));
  }],
  ['launch_app', 'launches an xterm', async (c) => {
    const r = await c.call('launch_app', { launch_path: '/usr/bin/xterm', session: 'acc' });
    ok(r);
    c.launched = r.structuredContent?.pid ?? Number(textOf(r).match(/pid[^0-9]*(\d+)/)?.[1]);
    assert.ok(c.launched, describeResult(r));
  }],
  ['launch_app', 'refuses a program that is not there', async (c) => {
    refused(await c.call('launch_app', { launch_path: '/nonexistent/program' }));
  }],
  ['kill_app', 'ends the xterm it launched', async (c) => {
    ok(await c.call('kill_app', { pid: c.launched, session: 'acc' }));
    await waitFor(() => ended(c.launched), 'the xterm to end', 20000);
  }],
  ['kill_app', 'refuses a process it did not launch', async (c) => {
    refused(await c.call('kill_app', { pid: c.xterm.pid }), 'foreign_process_termination_denied');
  }],
  // The process the client started and, through a daemon, the one that runs
  // the tools: the permission check names the first, the admission the other.
  ['kill_app', 'refuses the driver\'s own processes before asking who launched them', async (c) => {
    for (const pid of new Set([c.pid, c.driverPid])) {
      const r = await c.call('kill_app', { pid, session: 'acc' });
      refused(r, undefined, /^(Permission denied: )?Quv Driver refuses operations that target its own (authorization )?process(\n|$)/);
      assert.equal(r.isError, true, describeResult(r));
      assert.ok(!ended(pid), `${pid} lives on`);
    }
  }],

  // ---- the agent cursor ----
  ['set_agent_cursor_enabled', 'turns the cursor off', async (c) => {
    ok(await c.call('set_agent_cursor_enabled', { session: 'acc', enabled: false }));
  }],
  ['set_agent_cursor_enabled', 'refuses without enabled', async (c) => {
    refused(await c.call('set_agent_cursor_enabled', { session: 'acc' }));
  }],
  ['get_agent_cursor_state', 'reads the cursor', async (c) => {
    ok(await c.call('get_agent_cursor_state', { session: 'acc' }));
  }],
  ['set_agent_cursor_motion', 'sets a motion style', async (c) => {
    ok(await c.call('set_agent_cursor_motion', { session: 'acc', style: 'classic' }));
  }],
  ['set_agent_cursor_motion', 'refuses an unknown style', async (c) => {
    refused(await c.call('set_agent_cursor_motion', { session: 'acc', style: 'zigzag' }));
  }],
  ['set_agent_cursor_theme', 'refuses an unknown theme', async (c) => {
    refused(await c.call('set_agent_cursor_theme', { session: 'acc', theme_id: 'no-such-theme' }));
  }],

  // ---- steps and scripts ----
  ['run_steps', 'saves with a hotkey step', async (c) => {
    const before = c.gtk.lines.filter((l) => l === 'menu:Save').length;
    ok(await c.call('run_steps', { steps: [{ tool: 'hotkey', args: { pid: c.gtk.pid, window_id: c.window,
      keys: ['ctrl', 's'] } }] }));
    await waitFor(() => c.gtk.lines.filter((l) => l === 'menu:Save').length > before, 'another save', 20000);
  }],
  ['run_steps', 'waits for a control and checks its state', async (c) => {
    const at = { pid: c.gtk.pid, window_id: c.window };
    const held = await c.call('run_steps', { steps: [{ wait_for: { ...at, role: 'button', name: 'OK' },
      expect: [{ ...at, role: 'checkbox', name: 'Remember', enabled: true }, { ...at, text: 'remember' }] }] });
    ok(held);
    assert.match(textOf(held), /2 check\(s\) held/);
    const unmet = await c.call('run_steps', { steps: [{ expect: { ...at, role: 'button', name: 'OK', enabled: false,
      timeout_ms: 0 } }] });
    refused(unmet, undefined,
      /ERROR \(expect\): button "OK" is shown, disabled expected in .*, found \[\d+\] Button "OK".* \(checked for \d+ ms\)$/m);
  }],
  ['run_steps', 'refuses a step of a tool no batch runs', async (c) => {
    refused(await c.call('run_steps', { steps: [{ tool: 'get_screen_size', args: {} }] }), 'invalid_batch');
  }],
  ['run_script', 'runs a script', async (c) => { ok(await c.call('run_script', { script: 'return 1 + 1;' })); }],
  ['run_script', 'refuses a script that does not parse', async (c) => {
    refused(await c.call('run_script', { script: 'return (;' }));
  }],

  // ---- recording ----
  ['get_recording_state', 'reads that nothing records', async (c) => {
    const r = await c.call('get_recording_state', {});
    ok(r);
    assert.equal(r.structuredContent.recording, false);
  }],
  ['start_recording', 'records into a folder', async (c) => {
    const r = await c.call('start_recording', { output_dir: path.join(c.dir, 'recording') });
    ok(r);
    assert.equal(r.structuredContent.recording, true);
  }],
  ['stop_recording', 'stops it', async (c) => {
    const r = await c.call('stop_recording', {});
    ok(r);
    assert.equal(r.structuredContent.recording, false);
  }],
  ['start_recording', 'refuses without a folder', async (c) => { refused(await c.call('start_recording', {})); }],
  ['stop_recording', 'refuses an unknown member', async (c) => { refused(await c.call('stop_recording', { now: 1 })); }],
  ['replay_trajectory', 'refuses a folder that is not there', async (c) => {
    refused(await c.call('replay_trajectory', { dir: '/nonexistent/trajectory' }));
  }],

  // ---- what installs ----
  ['install_ffmpeg', 'finds ffmpeg already there', async (c) => {
    const r = await c.call('install_ffmpeg', {});
    ok(r);
    assert.equal(r.structuredContent.ran, false);
  }],
  ['install_ffmpeg', 'refuses an unknown member', async (c) => {
    refused(await c.call('install_ffmpeg', { version: '7' }));
  }],
  ['install_extension', 'refuses an unknown extension', async (c) => {
    refused(await c.call('install_extension', { name: 'nothing' }));
  }],
  ['parse_visual_regions', 'refuses a capture id it never gave', async (c) => {
    refused(await c.call('parse_visual_regions', { capture_id: 'nope' }));
  }],

  // ---- the browser road ----
  ['browser_prepare', 'launches an isolated Chromium without asking', async (c) => {
    const r = await c.call('browser_prepare', { allow_launch: true, profile: { mode: 'isolated_new' }, session: 's1' });
    ok(r);
    assert.equal(r.structuredContent.lifecycle, 'launched_isolated_browser', describeResult(r));
    c.browserPid = r.structuredContent.browser_pid;
  }],
  ['browser_prepare', 'asks before attaching to an existing profile, as an error', async (c) => {
    const r = await c.call('browser_prepare', { strategy: { kind: 'existing_profile' }, pid: c.gtk.pid,
      window_id: c.window, session: 's1' });
    refused(r);
    assert.equal(r.isError, true, describeResult(r));
  }],
  ['get_browser_state', 'binds the browser window', async (c) => {
    const window = await windowOf(c, c.browserPid);
    const r = await c.call('get_browser_state', { pid: c.browserPid, window_id: window.window_id, session: 's1' });
    ok(r);
    assert.equal(r.structuredContent.status, 'bound', describeResult(r));
    c.target = r.structuredContent.target_id;
    c.tab = r.structuredContent.tabs[0].tab_id;
  }],
  ['get_browser_state', 'refuses a window of no browser', async (c) => {
    refused(await c.call('get_browser_state', { pid: c.gtk.pid, window_id: c.window, session: 's1' }));
  }],
  ['browser_navigate', 'opens the local page', async (c) => {
    const r = await c.call('browser_navigate', { target_id: c.target, tab_id: c.tab, url: c.site.url, session: 's1' });
    ok(r);
  }],
  ['browser_navigate', 'refuses a target of no binding', async (c) => {
    refused(await c.call('browser_navigate', { target_id: 'bt-none', tab_id: 'none', url: c.site.url,
      session: 's1' }));
  }],
  // The navigation's answer comes once the page is committed, not loaded:
  // the outline is read until the page's heading is in it.
  ['get_browser_state', 'reads the page as a semantic outline', async (c) => {
    let r;
    await waitFor(async () => {
      r = await c.call('get_browser_state', { target_id: c.target, tab_id: c.tab, session: 's1' });
      ok(r);
      return /Acceptance page/.test(textOf(r));
    }, 'the page in the outline', 20000);
    c.semantic = r;
  }],
  ['get_browser_state', 'reads the page as DOM refs', async (c) => {
    const r = await c.call('get_browser_state', { target_id: c.target, tab_id: c.tab, session: 's1',
      format: 'dom_refs_v1' });
    ok(r);
    c.dom = r;
  }],
  ['get_browser_state', 'refuses a read in another session', async (c) => {
    refused(await c.call('get_browser_state', { target_id: c.target, tab_id: c.tab, session: 'other' }));
  }],
  ['browser_click', 'clicks Go as a DOM event', async (c) => {
    const snapshot = await c.call('get_browser_state', { target_id: c.target, tab_id: c.tab, session: 's1' });
    ok(snapshot);
    c.goRef = refOf(snapshot, /button/, 'Go');
    assert.ok(c.goRef, JSON.stringify(snapshot.structuredContent).slice(0, 3000));
    ok(await c.call('browser_click', { target_id: c.target, tab_id: c.tab, ref: c.goRef, input_route: 'dom_event',
      session: 's1' }));
    await waitFor(() => c.site.seen.includes('clicked'), 'the page to see the click', 20000);
  }],
  ['browser_click', 'clicks Go with trusted input in the foreground', async (c) => {
    const clicks = c.site.seen.filter((s) => s === 'clicked').length;
    ok(await c.call('browser_click', { target_id: c.target, tab_id: c.tab, ref: c.goRef, delivery_mode: 'foreground',
      session: 's1' }));
    await waitFor(() => c.site.seen.filter((s) => s === 'clicked').length > clicks, 'a second click', 20000);
  }],
  ['browser_click', 'refuses trusted input in the background', async (c) => {
    refused(await c.call('browser_click', { target_id: c.target, tab_id: c.tab, ref: c.goRef, session: 's1' }));
  }],
  ['browser_click', 'refuses a ref of no snapshot', async (c) => {
    refused(await c.call('browser_click', { target_id: c.target, tab_id: c.tab, ref: 'p999:1', input_route: 'dom_event',
      session: 's1' }));
  }],
  ['browser_type', 'types a name', async (c) => {
    const snapshot = await c.call('get_browser_state', { target_id: c.target, tab_id: c.tab, session: 's1' });
    const ref = refOf(snapshot, /textbox/, 'Name');
    assert.ok(ref, JSON.stringify(snapshot.structuredContent).slice(0, 3000));
    ok(await c.call('browser_type', { target_id: c.target, tab_id: c.tab, ref, text: 'Ada', session: 's1' }));
    await waitFor(() => c.site.seen.includes('typed:Ada'), 'the page to see the text', 20000);
  }],
  ['browser_type', 'refuses without a ref', async (c) => {
    refused(await c.call('browser_type', { target_id: c.target, tab_id: c.tab, text: 'x', session: 's1' }));
  }],
  ['browser_select', 'chooses green', async (c) => {
    const snapshot = await c.call('get_browser_state', { target_id: c.target, tab_id: c.tab, session: 's1' });
    const ref = refOf(snapshot, /combobox|listbox/, 'Colour');
    assert.ok(ref, JSON.stringify(snapshot.structuredContent).slice(0, 3000));
    ok(await c.call('browser_select', { target_id: c.target, tab_id: c.tab, ref, value: 'green', session: 's1' }));
    await waitFor(() => c.site.seen.includes('selected:green'), 'the page to see the choice', 20000);
  }],
  ['browser_select', 'refuses without a ref', async (c) => {
    refused(await c.call('browser_select', { target_id: c.target, tab_id: c.tab, value: 'green', session: 's1' }));
  }],
  ['browser_dialog', 'inspects when no dialog is open', async (c) => {
    ok(await c.call('browser_dialog', { target_id: c.target, tab_id: c.tab, action: 'inspect', session: 's1' }));
  }],
  ['browser_dialog', 'accepts the confirm the page opened', async (c) => {
    const snapshot = await c.call('get_browser_state', { target_id: c.target, tab_id: c.tab, session: 's1' });
    const ref = refOf(snapshot, /button/, 'Ask');
    assert.ok(ref, JSON.stringify(snapshot.structuredContent).slice(0, 3000));
    ok(await c.call('browser_click', { target_id: c.target, tab_id: c.tab, ref, input_route: 'dom_event',
      session: 's1' }));
    let dialog;
    await waitFor(async () => {
      const r = await c.call('browser_dialog', { target_id: c.target, tab_id: c.tab, action: 'inspect', session: 's1' });
      dialog = r.structuredContent?.dialog_id ?? r.structuredContent?.dialog?.dialog_id;
      return dialog;
    }, 'the dialog', 20000);
    ok(await c.call('browser_dialog', { target_id: c.target, tab_id: c.tab, action: 'accept', dialog_id: dialog,
      delivery_mode: 'foreground', session: 's1' }));
    await waitFor(() => c.site.seen.includes('confirmed:true'), 'the page to see the answer', 20000);
  }],
  ['browser_download', 'saves the linked file', async (c) => {
    const snapshot = await c.call('get_browser_state', { target_id: c.target, tab_id: c.tab, session: 's1' });
    const ref = refOf(snapshot, /link/, 'Download file');
    assert.ok(ref, JSON.stringify(snapshot.structuredContent).slice(0, 3000));
    const root = fs.mkdtempSync(path.join(c.dir, 'downloads_'));
    const r = await c.call('browser_download', { target_id: c.target, tab_id: c.tab, ref, destination_root: root,
      session: 's1' });
    ok(r);
    assert.equal(r.structuredContent.status, 'completed', describeResult(r));
    assert.equal(fs.readFileSync(path.join(root, r.structuredContent.download_id), 'utf8'), 'twelve bytes');
  }],
  ['browser_dialog', 'refuses an unknown action', async (c) => {
    refused(await c.call('browser_dialog', { target_id: c.target, tab_id: c.tab, action: 'wave', session: 's1' }));
  }],
  ['browser_motion_policy', 'refuses an unknown mode', async (c) => {
    refused(await c.call('browser_motion_policy', { target_id: c.target, tab_id: c.tab, mode: 'wild',
      session: 's1' }));
  }],
  ['browser_set_input_files', 'refuses without files', async (c) => {
    refused(await c.call('browser_set_input_files', { target_id: c.target, tab_id: c.tab, ref: 'p1:1',
      session: 's1' }));
  }],
  ['browser_download', 'refuses a relative destination', async (c) => {
    refused(await c.call('browser_download', { target_id: c.target, tab_id: c.tab, ref: 'p1:1',
      destination_root: 'relative', session: 's1' }));
  }],
  ['browser_pointer', 'refuses an unknown action', async (c) => {
    refused(await c.call('browser_pointer', { target_id: c.target, tab_id: c.tab, action: 'juggle', session: 's1' }));
  }],

  // ---- the end ----
  ['check_for_update', 'refuses an unknown member', async (c) => {
    refused(await c.call('check_for_update', { channel: 'nightly' }));
  }],
  ['end_session', 'ends the labelled session', async (c) => { ok(await c.call('end_session', { session: 'acc' })); }],
  ['get_session', 'reads the session ended', async (c) => {
    const r = await c.call('get_session', { session: 'acc' });
    assert.ok(r.isError || JSON.stringify(r.structuredContent).includes('ended'), describeResult(r));
  }],
];

let desktop;
let site;
let gtk;
let xterm;

before(async () => {
  ({ desktop, site } = await startBrowserDesktop('quv_accept_', startPageServer));
  desktop.env.DO_NOT_TRACK = '1';
  gtk = await desktop.fixture('Acceptance fixture', ['--form']);
  xterm = desktop.launch('xterm', ['-title', 'Acceptance xterm']);
});

after(() => desktop?.stop());

for (const [front, throughServe] of fronts) {
  describe(front, () => {
    const c = {};
    before(async () => {
      Object.assign(c, await connect(desktop, throughServe), { site, gtk, xterm, launch: desktop.launch,
        gtkTitle: 'Acceptance fixture', dir: fs.mkdtempSync(path.join(desktop.place.dir, 'front_')) });
      c.xtermWindow = (await windowOf(c, xterm.pid)).window_id;
      // The process that runs the tools: the daemon when there is one.
      c.driverPid = c.daemon ? c.daemon.child.pid : c.pid;
    });
    after(() => c.close?.());

    test('lists every tool with an input schema that ajv compiles', () => {
      const ajv = new Ajv2020({ allowUnionTypes: true, strict: false });
      for (const tool of c.tools) ajv.compile(tool.inputSchema);
      const listed = new Set(c.tools.map((t) => t.name));
      const covered = new Set(cases.map(([tool]) => tool));
      assert.deepEqual([...listed].filter((name) => !covered.has(name)), []);
    });
    for (const [tool, what, run, todo] of cases) {
      test(`${tool}: ${what}`, todo ? { todo } : {}, () => run(c));
    }
  });
}
