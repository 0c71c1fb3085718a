// `quv-driver mcp` against real MCP clients: the SDK's own client and a
// hand-written one for the per-request form, through a daemon
// (`mcp --socket`) and in process (plain `mcp`); and the proxy against
// daemons that misbehave.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { daemonFixture, driver, driverTools, fakeDaemon, ownHome, peers, runDriver, sha256, startServe, waitFor,
  workplace } from './driver_run.mjs';

let fixture;
let x;
let place;
let daemon;

before(async () => {
  fixture = await daemonFixture();
  ({ x, place, daemon } = fixture);
});

after(() => fixture?.stop());

function node(script, args, input, env = place.env) {
  return new Promise((resolve, reject) => {
    const child = execFile(process.execPath, [path.join(peers, script), ...args], { env, timeout: 60000,
      maxBuffer: 64 << 20 }, (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`))
      : resolve(stdout)));
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

const forms = [['through the daemon', ['mcp', '--socket']], ['in process', ['mcp']]];
const argsOf = (form) => (form.includes('--socket') ? [...form, place.socket] : form);

test('the SDK client initializes, lists the same tools and gets a health report of this binary', async () => {
  const seen = {};
  for (const [name, form] of forms) {
    seen[name] = JSON.parse(await node('driver_sdk_session.mjs', [driver, ...argsOf(form)],
      JSON.stringify({ name: 'health_report', arguments: {} })));
  }
  const digest = sha256(fs.readFileSync(driver));
  for (const [name] of forms) {
    const s = seen[name];
    assert.equal(s.protocolVersion, '2025-06-18', name);
    assert.deepEqual(s.serverVersion, { name: 'quv-driver', version: '0.62.1' });
    assert.match(s.instructions, /^quv-driver: background GUI automation\./);
    const report = s.calls[0].structuredContent;
    assert.equal(report.build.exe_sha256, digest, name);
    assert.equal(report.platform, 'linux');
    assert.equal(s.calls[0].isError, undefined);
    assert.match(s.calls[0].content[0].text, /^(✅|⚠️|❌) quv-driver 0\.62\.1 on linux — (ok|degraded|failed)\n/);
  }
  assert.deepEqual(seen['through the daemon'].tools, seen['in process'].tools);
  assert.deepEqual(seen['in process'].tools.map((t) => t.name), driverTools);
});

test('click over the SDK client: its published schema, and desktop points only with the desktop scope', async () => {
  const calls = [{ x: 5, y: 5 }, { x: 5, y: 5, scope: 'desktop' }, { pid: 2 ** 32 + 1, x: 5, y: 5 }]
    .map((args) => JSON.stringify({ name: 'click', arguments: args }));
  const s = JSON.parse(await node('driver_sdk_session.mjs', [driver, 'mcp'], calls.join('\n')));
  const click = s.tools.find((t) => t.name === 'click');
  assert.equal(click.inputSchema.additionalProperties, false);
  assert.deepEqual(click.inputSchema.properties.count, { type: 'integer', minimum: 1, maximum: 3,
    description: 'Click count — 1 (single), 2 (double), 3 (triple). Default 1.' });
  const [unscoped, empty, wrapped] = s.calls;
  assert.equal(unscoped.isError, true);
  assert.equal(unscoped.structuredContent.code, 'desktop_coordinate_scope_required');
  assert.match(unscoped.content[0].text, /^click: x,y given with no pid\/window_id requires scope="desktop"/);
  // Nothing is mapped on this display: no window to click.
  assert.equal(empty.isError, true);
  assert.equal(empty.content[0].text, 'No window under screen point (5,5).');
  assert.equal(wrapped.isError, true);
  assert.match(wrapped.content[0].text, /4294967297/);
});

test('get_desktop_state over the SDK client: its published descriptor, and a capture capped by it', async () => {
  const call = JSON.stringify({ name: 'get_desktop_state', arguments: { max_image_dimension: 100 } });
  const s = JSON.parse(await node('driver_sdk_session.mjs', [driver, 'mcp'], call));
  const tool = s.tools.find((t) => t.name === 'get_desktop_state');
  assert.equal(tool.description, 'Capture the full display in true screen pixels, full size unless '
    + '`max_image_dimension` caps it. Use its PNG as the coordinate source for actions whose target is '
    + '{kind:"desktop",display_id:"primary"}. Returns the true screen size. Vision-only: no UIA tree walk.');
  assert.deepEqual(tool.annotations, { readOnlyHint: true, destructiveHint: false, idempotentHint: false,
    openWorldHint: false });
  assert.equal(tool.inputSchema.additionalProperties, false);
  assert.deepEqual(Object.keys(tool.inputSchema.properties).sort(), ['max_image_dimension', 'screenshot_out_file',
    'session']);
  assert.deepEqual(tool.inputSchema.properties.screenshot_out_file, { type: 'string',
    description: 'Write PNG here instead of base64.' });
  assert.equal(tool.inputSchema.properties.max_image_dimension.minimum, 0);
  assert.match(tool.inputSchema.properties.max_image_dimension.description,
    /the response reports `screenshot_original_width\/height`/);
  const [shot] = s.calls;
  assert.notEqual(shot.isError, true, JSON.stringify(shot));
  const out = shot.structuredContent;
  assert.equal(Math.max(out.screenshot_width, out.screenshot_height), 100);
  assert.ok(out.screenshot_original_width > 100 || out.screenshot_original_height > 100);
  assert.equal(shot.content.at(-1).text, `desktop screenshot ${out.screenshot_width}x${out.screenshot_height} px `
    + `(screen ${out.screen_width}x${out.screen_height} px)`);
});

test('get_config over the SDK client: this platform, sorted keys', async () => {
  const call = JSON.stringify({ name: 'get_config', arguments: {} });
  const [config] = JSON.parse(await node('driver_sdk_session.mjs', [driver, 'mcp'], call)).calls;
  assert.notEqual(config.isError, true);
  assert.equal(config.structuredContent.platform, 'linux');
  assert.equal(config.structuredContent.version, '0.62.1');
  assert.deepEqual(Object.keys(config.structuredContent).sort(), ['agent_cursor', 'capture_mode', 'cursor',
    'fast_path', 'max_image_dimension', 'platform', 'schema_version', 'source_sha', 'version']);
  assert.match(config.content[0].text, /^✅ \{\n {2}"agent_cursor": \{/);
});

test('the agent-cursor tools over the SDK client: a session\'s theme, and its cursor\'s state in get_config', async () => {
  const calls = [
    { name: 'set_agent_cursor_theme', arguments: { session: 'c1', theme_id: 'quv.default', reduced_motion: 'on' } },
    { name: 'get_config', arguments: { session: 'c1' } },
    { name: 'set_agent_cursor_enabled', arguments: { session: 'c1', enabled: false } },
    { name: 'get_config', arguments: { session: 'c1' } },
    { name: 'set_agent_cursor_enabled', arguments: { session: 'c2', enabled: true } },
    { name: 'get_config', arguments: { session: 'c2' } },
    { name: 'get_config', arguments: { session: 'c3' } },
    { name: 'set_agent_cursor_theme', arguments: { session: 'c1', theme_id: 'no.such.theme' } },
  ].map((c) => JSON.stringify(c));
  const [theme, fresh, , disabled, , enabled, other, missing] = JSON.parse(await node('driver_sdk_session.mjs',
    [driver, 'mcp'], calls.join('\n'))).calls;
  assert.notEqual(theme.isError, true, JSON.stringify(theme));
  assert.equal(theme.content[0].text, "Agent cursor theme for session 'c1' set to 'quv.default'.");
  assert.equal(theme.structuredContent.session, 'c1');
  assert.equal(theme.structuredContent.theme.id, 'quv.default');
  assert.equal(theme.structuredContent.theme.reduced_motion, 'on');
  assert.equal(theme.structuredContent.theme.fallback, null);
  // A theme chosen for a cursor never used makes it, enabled.
  assert.deepEqual([fresh, disabled, enabled, other].map((r) => r.structuredContent.agent_cursor.enabled),
    [true, false, true, false]);
  assert.equal(missing.isError, true);
  assert.match(missing.content[0].text, /^Cursor theme 'no\.such\.theme' cannot be selected: /);
});

test('set_config over the SDK client: a dimension past 32 bits is saved as given and runs as a restart reads it', async () => {
  const home = path.join(place.dir, 'wide-home');
  fs.mkdirSync(home, { recursive: true });
  const env = ownHome(place.env, home);
  const calls = [{ name: 'set_config', arguments: { max_image_dimension: 2 ** 32 } },
    { name: 'get_config', arguments: {} }].map((c) => JSON.stringify(c));
  const [set, got] = JSON.parse(await node('driver_sdk_session.mjs', [driver, 'mcp'], calls.join('\n'), env)).calls;
  assert.notEqual(set.isError, true, JSON.stringify(set));
  assert.equal(set.structuredContent.max_image_dimension, 1568);
  assert.equal(got.structuredContent.max_image_dimension, 1568);
  assert.match(fs.readFileSync(path.join(home, '.quv-driver', 'config.json'), 'utf8'),
    /"max_image_dimension": 4294967296\b/);
  // A new process reads the saved value as the running one had it.
  const [again] = JSON.parse(await node('driver_sdk_session.mjs', [driver, 'mcp'], calls[1], env)).calls;
  assert.equal(again.structuredContent.max_image_dimension, 1568);
});

test('set_config where the settings folder cannot be written: the value runs, and the answer says it was not saved '
  + 'and why', async () => {
  const p = workplace(x.display, 'quv_unsaved_');
  // A file where the folder goes stops root too.
  fs.writeFileSync(path.join(p.env.HOME, '.quv-driver'), 'in the way');
  const served = await startServe(p);
  try {
    const calls = [{ name: 'set_config', arguments: { max_image_dimension: 800 } },
      { name: 'get_config', arguments: {} }].map((c) => JSON.stringify(c)).join('\n');
    for (const args of [['mcp', '--socket', p.socket], ['mcp']]) {
      const [set, got] = JSON.parse(await node('driver_sdk_session.mjs', [driver, ...args], calls, p.env)).calls;
      assert.notEqual(set.isError, true, JSON.stringify(set));
      assert.equal(set.structuredContent.max_image_dimension, 800);
      assert.match(set.structuredContent.not_saved, new RegExp('^max_image_dimension applies until the driver stops '
        + 'but was not saved: create \\S+/\\.quv-driver: Not a directory; mend that and set it again$'));
      assert.ok(set.content[0].text.includes(`"not_saved": ${JSON.stringify(set.structuredContent.not_saved)}`));
      assert.equal(got.structuredContent.max_image_dimension, 800);
    }
  } finally {
    served.stop();
    await served.exited;
    p.remove();
  }
});

test('list_windows on this desktop says nothing of another system\'s window spaces', async () => {
  const call = JSON.stringify({ name: 'list_windows', arguments: {} });
  for (const [name, form] of forms) {
    const [listed] = JSON.parse(await node('driver_sdk_session.mjs', [driver, ...argsOf(form)], call)).calls;
    assert.match(listed.content[0].text.split('\n')[0],
      /^✅ Found \d+ window\(s\) across \d+ app\(s\); \d+ on-screen\.$/, name);
  }
});

test('scroll over the SDK client: its published description ends with the element-token note', async () => {
  const s = JSON.parse(await node('driver_sdk_session.mjs', [driver, 'mcp'], ''));
  const scroll = s.tools.find((t) => t.name === 'scroll');
  assert.equal(scroll.description.split('\n\n').length, 4);
  assert.equal(scroll.description.split('\n\n').at(-1), 'Note: `element_token` is accepted for cross-platform '
    + 'parity but currently no-op on Windows (UIA SetFocus not wired up yet — same caveat as `press_key`).');
});

test('check_permissions over the SDK client: its published descriptor, and the same report with or without prompt', async () => {
  const calls = [{}, { prompt: false }].map((args) => JSON.stringify({ name: 'check_permissions', arguments: args }));
  const s = JSON.parse(await node('driver_sdk_session.mjs', [driver, 'mcp'], calls.join('\n')));
  const tool = s.tools.find((t) => t.name === 'check_permissions');
  assert.equal(tool.description, 'Check required permissions for quv-driver-rs on Linux. How to get them granted: '
    + '`get_guide({topic:"permissions"})`.');
  assert.deepEqual(tool.annotations, { readOnlyHint: true, destructiveHint: false, idempotentHint: true,
    openWorldHint: false });
  assert.equal(tool.inputSchema.additionalProperties, false);
  assert.deepEqual(tool.inputSchema.properties.prompt, { type: 'boolean',
    description: 'Ignored: Linux has no permission prompts.' });
  const [bare, unprompted] = s.calls;
  assert.notEqual(bare.isError, true, JSON.stringify(bare));
  assert.deepEqual([unprompted.structuredContent, unprompted.content], [bare.structuredContent, bare.content]);
  const root = process.getuid() === 0;
  assert.equal(bare.structuredContent.integrity_level, root ? 'High' : 'Medium');
  assert.equal(bare.structuredContent.elevated, root);
  assert.match(bare.content[0].text, root ? /^Process integrity level: High \(RID 0x3000, elevated\)\n/
    : /^Process integrity level: Medium \(RID 0x2000, non-elevated\)\n/);
});

test('the per-request form works on both, without initialize', async () => {
  const meta = '"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",'
    + '"io.modelcontextprotocol/clientCapabilities":{}}';
  const lines = [
    '{"jsonrpc":"2.0","id":1,"method":"tools/list"}',
    `{"jsonrpc":"2.0","id":2,"method":"tools/list","params":{${meta}}}`,
    `{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"health_report","arguments":{"include":["binary_version"]},${meta}}}`,
    `{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope",${meta}}}`,
    `{"jsonrpc":"2.0","id":5,"method":"initialize","params":{${meta}}}`,
    `{"jsonrpc":"2.0","id":6,"method":"ping","params":{${meta}}}`,
    // The deprecated aliases still run, but are not advertised.
    `{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"type_text_chars","arguments":{},${meta}}}`,
    `{"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"run_actions","arguments":{},${meta}}}`,
  ].join('\n');
  const answers = {};
  for (const [name, form] of forms) {
    const out = await node('driver_mcp_raw_client.mjs', [driver, ...argsOf(form)], lines);
    answers[name] = out.split('\n').filter((l) => l).map((l) => JSON.parse(l));
  }
  for (const [name] of forms) {
    const a = answers[name];
    assert.equal(a.length, 8, name);
    assert.deepEqual(a[0].error, { code: -32602, message: 'Missing required per-request MCP metadata' });
    assert.deepEqual(a[1].result.tools.map((t) => t.name), driverTools);
    assert.equal(a[1].result.resultType, 'complete');
    assert.equal(a[1].result.ttlMs, 0);
    assert.equal(a[2].result.structuredContent.checks[0].status, 'pass', name);
    assert.deepEqual(a[3].error, { code: -32602, message: 'Unknown tool: nope' });
    assert.deepEqual(a[4].error, { code: -32601, message: 'Unknown method: initialize' });
    assert.equal(a[5].id, 6);
    assert.equal(a[5].result.resultType, 'complete');
    assert.deepEqual(a[6].error, { code: -32602, message: 'Unknown tool: type_text_chars' }, name);
    assert.deepEqual(a[7].error, { code: -32602, message: 'Unknown tool: run_actions' }, name);
  }
  assert.deepEqual(answers['through the daemon'][1].result.tools, answers['in process'][1].result.tools);
});

// Arguments off the tool's published input schema, each refused before the
// tool runs and named where it went wrong; session labels past the label
// rules; and numbers written as strings, read as the numbers they spell.
const offSchema = [
  ['list_windows', { pid: {} }, '/pid'],
  ['list_windows', { pid: [] }, '/pid'],
  ['list_windows', { pid: 1e308 }, '/pid'],
  ['list_windows', { session: 12345 }, '/session'],
  ['list_windows', { session: true }, '/session'],
  ['list_windows', { session: {} }, '/session'],
  ['list_windows', { on_screen_only: 'maybe' }, '/on_screen_only'],
  ['get_desktop_state', { max_image_dimension: null }, '/max_image_dimension'],
  ['get_desktop_state', { max_image_dimension: [] }, '/max_image_dimension'],
  ['get_window_state', { pid: 1, window_id: {} }, '/window_id'],
  ['move_cursor', { x: 5 }, ''],
  ['move_cursor', { x: 'left', y: 5 }, '/x'],
  // The revision the engine adds to the schema is read as given: text is no revision.
  ['click', { scope: 'desktop', x: 1, y: 1, ui_tree_revision: '3' }, '/ui_tree_revision'],
  // A desktop-wide keyboard call is read as the tool's record: the reader's
  // words, the first bad member by name.
  ['hotkey', { scope: 'desktop' }, '', 'missing field `keys`'],
  ['hotkey', { scope: 'desktop', keys: ['ctrl', 'c'], session: 5 }, '',
    'invalid type: integer `5`, expected a string'],
];
const offLabel = [
  ['get_desktop_state', { session: 'x'.repeat(100000) }, "a session label can't be longer than 4096 bytes; use a shorter one"],
  ['get_desktop_state', { session: 'a\u0000b' }, "a session label can't hold a NUL character"],
];
const spelled = [
  [['list_windows', { pid: '12' }], ['list_windows', { pid: 12 }]],
  [['get_desktop_state', { max_image_dimension: '12' }], ['get_desktop_state', { max_image_dimension: 12 }]],
];

// The dispatcher's warning of a method nobody serves is written under the
// target of the front end that answers it, so a filter on the proxy's
// target holds every line the proxy writes.
test('an unknown method is refused and warned under the answering front end\'s target, on both', async () => {
  const lines = ['{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}',
    '{"jsonrpc":"2.0","id":2,"method":"tools/lisT"}'].join('\n');
  const targets = { 'through the daemon': 'quv_driver::proxy', 'in process': 'quv_driver_core::server' };
  for (const [name, form] of forms) {
    const r = await runDriver(argsOf(form), { env: place.env, input: lines });
    assert.equal(r.status, 0, `${name}: ${r.stderr}`);
    const replies = r.stdout.split('\n').filter((l) => l).map((l) => JSON.parse(l));
    assert.deepEqual(replies[1].error, { code: -32601, message: 'Unknown method: tools/lisT' }, name);
    const warned = r.stderr.split('\n').filter((l) => l.includes('unknown method'));
    assert.equal(warned.length, 1, `${name}: ${r.stderr}`);
    assert.match(warned[0], new RegExp(` WARN ${targets[name]}: unknown method method=`), name);
  }
});

test('arguments off the published schema or the label rules are refused before the tool runs, on both', async () => {
  const { default: Ajv2020 } = await import(path.join(peers, 'node_modules/ajv/dist/2020.js'));
  const calls = [...offSchema, ...offLabel, ...spelled.flat()];
  const input = calls.map(([name, args]) => JSON.stringify({ name, arguments: args })).join('\n');
  for (const [front, form] of forms) {
    const seen = JSON.parse(await node('driver_sdk_session.mjs', [driver, ...argsOf(form)], input));
    const ajv = new Ajv2020({ allowUnionTypes: true, strict: false });
    const schemas = new Map(seen.tools.map((t) => [t.name, ajv.compile(t.inputSchema)]));
    const answers = [...seen.calls];
    for (const [name, args, at, reason] of offSchema) {
      const what = `${front}: ${name} ${JSON.stringify(args)}`;
      assert.equal(schemas.get(name)(args), false, `the case itself is wrong by the schema: ${what}`);
      const r = answers.shift();
      assert.equal(r.isError, true, `${what}: ${JSON.stringify(r)}`);
      assert.equal(r.structuredContent.code, 'invalid_arguments', what);
      const where = at ? `invalid arguments at ${at}: ` : 'invalid arguments: ';
      assert.ok(r.content[0].text.startsWith(`${name}: ${where}`), `${what}: ${r.content[0].text}`);
      if (reason) {
        // The recovery hint follows on lines of its own.
        assert.equal(r.content[0].text.split('\n')[0], `${name}: invalid arguments: ${reason}`, what);
        const { code, detail, tool } = r.structuredContent;
        assert.deepEqual({ code, detail, tool }, { code: 'invalid_arguments', detail: reason, tool: name }, what);
      }
    }
    for (const [name, args, why] of offLabel) {
      const r = answers.shift();
      assert.equal(r.isError, true, `${front}: ${name}`);
      assert.equal(r.structuredContent.code, 'invalid_arguments');
      const [line] = r.content[0].text.split('\n');
      assert.equal(line, `${name}: invalid arguments at /session: ${why}`, front);
      assert.ok(r.content[0].text.length < 1000, 'the label is not echoed');
    }
    for (const [[name, args]] of spelled) {
      const asText = answers.shift();
      const asNumber = answers.shift();
      const what = `${front}: ${name} ${JSON.stringify(args)}`;
      assert.notEqual(asText.isError, true, `${what}: ${JSON.stringify(asText).slice(0, 500)}`);
      // Each capture has an id of its own.
      const read = ({ capture_id: _, ...rest }) => rest;
      assert.deepEqual(read(asText.structuredContent), read(asNumber.structuredContent), what);
    }
  }
});

// page answers its own refusals, in its own order, where the schema would
// have answered first: a removed action points to the typed browser tools.
// Standard mode refuses those actions before the tool, as page mutations.
test('page refuses with its own texts over the SDK client', async () => {
  const removed = (action) => `page action ${action} was removed; \`page\` only reads (get_text, query_dom). `
    + 'Use get_browser_state and the typed browser_* tools to act on a page.';
  const standard = [
    [{}, 'Missing required parameter: action'],
    [{ action: 'get_text' }, 'Missing required parameter: pid'],
    [{ action: 'get_text', pid: 2147483648, window_id: 1 }, 'Invalid parameter: pid 2147483648 out of i32 range'],
    [{ action: 'GET_TEXT', pid: 1, window_id: 2 }, 'Unknown action: GET_TEXT'],
  ];
  const unrestricted = [
    [{ action: 'click_element' }, 'Missing required parameter: pid'],
    [{ action: 'click_element', pid: 1, window_id: 2 }, removed('click_element')],
    [{ action: 'execute_javascript', pid: 1, window_id: 2 }, removed('execute_javascript')],
  ];
  const yolo = { ...place.env, QUV_DRIVER_PERMISSION_MODE: 'yolo', QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS: '1' };
  const runs = [...forms.map(([front, form]) => [front, form, standard, place.env]),
    ['in process, unrestricted', ['mcp'], unrestricted, yolo]];
  for (const [front, form, cases, env] of runs) {
    const input = cases.map(([args]) => JSON.stringify({ name: 'page', arguments: args })).join('\n');
    const seen = JSON.parse(await node('driver_sdk_session.mjs', [driver, ...argsOf(form)], input, env));
    cases.forEach(([args, text], i) => {
      const r = seen.calls[i];
      const what = `${front}: ${JSON.stringify(args)}: ${JSON.stringify(r).slice(0, 500)}`;
      assert.equal(r.isError, true, what);
      // A hint of the result layer may follow on lines of its own.
      assert.equal(r.content[0].text.split('\n')[0], text, what);
    });
  }
});

// A browser observation names a live page in every mode: a target that
// attests none is refused before the tool, through the daemon and in
// process. Unrestricted mode asks no one, and reads the desktop off the
// display.
test('a browser observation of a target that is not live is refused before the tool in every mode', async () => {
  const unattested = 'browser observation did not attest a live top-level origin';
  const calls = [{ name: 'get_browser_state', arguments: { target_id: 'no-such-target' } },
    { name: 'get_desktop_state', arguments: { max_image_dimension: 64 } }].map((c) => JSON.stringify(c)).join('\n');
  const p = workplace(x.display, 'quv_unrestricted_');
  const yolo = { ...p.env, QUV_DRIVER_PERMISSION_MODE: 'yolo', QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS: '1' };
  const served = await startServe(p, ['--socket', p.socket], yolo);
  try {
    const runs = [...forms.map(([front, form]) => [front, argsOf(form), place.env]),
      ['through an unrestricted daemon', ['mcp', '--socket', p.socket], yolo], ['in process, unrestricted', ['mcp'], yolo]];
    for (const [front, args, env] of runs) {
      const [browser, desktop] = JSON.parse(await node('driver_sdk_session.mjs', [driver, ...args], calls, env)).calls;
      const what = `${front}: ${JSON.stringify(browser).slice(0, 500)}`;
      assert.equal(browser.isError, true, what);
      assert.equal(browser.content[0].text.split('\n')[0], unattested, what);
      assert.equal(browser.structuredContent.refusal?.code ?? browser.structuredContent.code, 'authorization_host_failed',
        what);
      if (env === yolo) assert.notEqual(desktop.isError, true, `${front}: ${JSON.stringify(desktop).slice(0, 500)}`);
    }
  } finally {
    served.stop();
    await served.exited;
    p.remove();
  }
});

test('a request too deep to read is answered by its own id where the envelope gives one', async () => {
  const deep = (n) => '['.repeat(n) + ']'.repeat(n);
  const call = (id) => `{"jsonrpc":"2.0","id":${id},"method":"tools/call","params":{"name":"health_report",`
    + `"arguments":{"a":${deep(126)}}}}`;
  const cases = [
    [call(7), 7],
    [call('"deep-one"'), 'deep-one'],
    // Members around the id are skipped whatever they hold; an escaped key
    // still names it.
    [`{"x":{"y":"}\\""},"\\u0069d":9,"jsonrpc":"2.0","method":"ping","params":${deep(200)}}`, 9],
    // An id given twice is neither.
    [`{"id":1,"id":2,"jsonrpc":"2.0","method":"ping","params":${deep(200)}}`, null],
  ];
  for (const [front, form] of forms) {
    const out = await node('driver_mcp_raw_client.mjs', [driver, ...argsOf(form)], cases.map(([l]) => l).join('\n'));
    const answers = out.split('\n').filter((l) => l).map((l) => JSON.parse(l));
    assert.equal(answers.length, cases.length, `${front}: ${out}`);
    cases.forEach(([, id], i) => {
      assert.deepEqual(answers[i], { jsonrpc: '2.0', id, error: { code: -32700, message: 'Parse error' } },
        `${front}: case ${i}`);
    });
  }
});

test('mcp refuses a listener of another user before writing to it', async () => {
  const other = workplace(x.display, 'quv_foreign_');
  fs.chmodSync(other.dir, 0o777);
  const listen = `require('net').createServer((c) => { c.on('data', () => process.stdout.write('got')); })
    .listen(${JSON.stringify(other.socket)}, () => process.stdout.write('listening\\n'));`;
  const foreign = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', listen],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let heard = '';
  foreign.stdout.on('data', (d) => { heard += d; });
  try {
    await waitFor(() => heard.includes('listening'), 'the other user\'s listener');
    const r = await runDriver(['mcp', '--socket', other.socket], { env: other.env });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /^quv-driver-rs: daemon transport error on (.*): refusing daemon socket \1: it belongs to uid 65534/);
    assert.equal(heard, 'listening\n');
  } finally {
    foreign.kill('SIGKILL');
    other.remove();
  }
});

const healthEntry = { name: 'health_report', description: 'd', input_schema: { type: 'object' }, read_only: true };
const listAnswer = (tools) => `${JSON.stringify({ ok: true, result: { tools, tool_observation_owner: 'daemon' } })}\n`;

test('the proxy against daemons that misbehave', async () => {
  const acknowledgeThenClose = (line, conn) => {
    if (line.method === 'session_begin') conn.end('{"ok":true,"result":{"session_begin":true}}\n');
  };
  const cases = [
    // Refused on its versions before anything else is asked of it (the
    // check's own handle only ends its session); another driver build of the
    // same versions is served.
    { name: 'another contract version', metadata: { contract_version: '0.8.0' }, script: () => {},
      text: 'invalid daemon response: incompatible daemon: contract version 0.8.0 does not match SDK 0.9.0',
      methods: ['metadata', 'session_end'] },
    { name: 'another MCP protocol version', metadata: { mcp_protocol_version: '2024-11-05' }, script: () => {},
      text: 'invalid daemon response: incompatible daemon: MCP protocol version 2024-11-05 does not match SDK '
        + '2025-06-18', methods: ['metadata', 'session_end'] },
    { name: 'another driver build', metadata: { driver_version: '9.9.9' }, script: acknowledgeThenClose,
      text: 'daemon control session closed; reconnect the MCP client' },
    { name: 'no acknowledgement', script: () => {}, text: 'daemon did not acknowledge the MCP control session',
      atLeastMs: 3800 },
    { name: 'closed after the acknowledgement', script: acknowledgeThenClose,
      text: 'daemon control session closed; reconnect the MCP client' },
    // A later line is dropped unread, but one that is not UTF-8 cannot be
    // read at all and ends the control connection, though the daemon keeps it open.
    { name: 'a later line that is not UTF-8', script: (line, conn) => {
      if (line.method !== 'session_begin') return;
      conn.write('{"ok":true,"result":{"session_begin":true}}\n{"note":"ignored"}\n');
      setTimeout(() => conn.write(Buffer.from([0x7b, 0xff, 0x7d, 0x0a])), 200);
    }, text: 'daemon control session closed; reconnect the MCP client' },
    { name: 'a foreign output schema', script: (line, conn) => {
      if (line.method === 'session_begin') conn.write('{"ok":true,"result":{"session_begin":true}}\n');
      if (line.method === 'list') conn.end(listAnswer([{ ...healthEntry, output_schema: { type: 'object' } }]));
    }, text: 'incompatible daemon output schema for health_report; use matching proxy and daemon versions' },
  ];
  for (const c of cases) {
    const other = workplace(x.display, 'quv_fake_');
    const server = await fakeDaemon(other.socket, c.script, c.metadata);
    try {
      const started = Date.now();
      const child = spawn(driver, ['mcp', '--socket', other.socket], { env: other.env, stdio: ['pipe', 'pipe', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (d) => { stderr += d; });
      const status = await new Promise((r) => child.on('exit', r));
      assert.equal(status, 1, c.name);
      assert.equal(stderr, `quv-driver-rs: ${c.text}\n`, c.name);
      if (c.atLeastMs) assert.ok(Date.now() - started >= c.atLeastMs, `${c.name} after ${Date.now() - started} ms`);
      if (c.methods) assert.deepEqual(server.methods, c.methods, c.name);
    } finally {
      server.close();
      other.remove();
    }
  }
});

test('the control connection logs its close only once the daemon acknowledged it', async () => {
  const cases = [
    ['closed before the acknowledgement', (line, conn) => { if (line.method === 'session_begin') conn.end(); }, false],
    ['closed after it', (line, conn) => {
      if (line.method === 'session_begin') conn.end('{"ok":true,"result":{"session_begin":true}}\n');
    }, true],
    // Bytes that are not UTF-8 are no line at all: no acknowledgement, and
    // nothing to call malformed.
    ['answered with bytes that are not UTF-8', (line, conn) => {
      if (line.method === 'session_begin') conn.end(Buffer.from([0x7b, 0xff, 0x7d, 0x0a]));
    }, false],
  ];
  for (const [name, script, closeLogged] of cases) {
    const other = workplace(x.display, 'quv_fake_');
    const server = await fakeDaemon(other.socket, script);
    try {
      const r = await runDriver(['mcp', '--socket', other.socket],
        { env: { ...other.env, QUV_LOG: 'quv_driver::proxy=debug' } });
      assert.equal(r.status, 1, name);
      assert.match(r.stderr, /control connection established \(session_begin sent\)/, name);
      assert.equal(r.stderr.includes('control connection closed'), closeLogged, `${name}: ${r.stderr}`);
      assert.equal(r.stderr.includes('malformed session_begin acknowledgement'), false, `${name}: ${r.stderr}`);
      assert.ok(r.stderr.endsWith('quv-driver-rs: daemon control session closed; reconnect the MCP client\n'), name);
    } finally {
      server.close();
      other.remove();
    }
  }
});

test('a daemon\'s answers reach the client as results, its refusals as error results', async () => {
  const answers = [
    ['{"ok":false,"error":"it cannot be done","exit_code":77}', { content: [{ type: 'text', text: 'it cannot be done' }],
      isError: true, structuredContent: { code: 'tool_invocation_failed', exit_code: 77 } }],
    ['{"ok":false}', { content: [{ type: 'text', text: 'daemon reported failure' }], isError: true,
      structuredContent: { code: 'tool_invocation_failed', exit_code: 1 } }],
    ['{"ok":true}', { content: [], isError: false }],
  ];
  const other = workplace(x.display, 'quv_fake_');
  let calls = 0;
  const server = await fakeDaemon(other.socket, (line, conn) => {
    if (line.method === 'session_begin') conn.write('{"ok":true,"result":{"session_begin":true}}\n');
    if (line.method === 'list') conn.end(listAnswer([healthEntry]));
    if (line.method === 'call') {
      assert.deepEqual(line.args, calls === 0 ? { a: 1 } : {});
      assert.equal(line.observation_origin, 'mcp_proxy');
      assert.match(line.session_id, /^mcp-\d+-\d+00$/);
      conn.end(`${answers[calls++][0]}\n`);
    }
  });
  try {
    const requests = [{ a: 1, _session_id: 'mine' }, { _x: 1 }, undefined]
      .map((args) => JSON.stringify({ name: 'health_report', arguments: args }));
    const seen = JSON.parse(await node('driver_sdk_session.mjs', [driver, 'mcp', '--socket', other.socket],
      requests.join('\n'), other.env));
    assert.deepEqual(seen.calls, answers.map(([, result]) => result));
  } finally {
    server.close();
    other.remove();
  }
});

// The default socket is the one a plain serve listens on; any other is
// named, quoted for the shell.
test('mcp without a daemon says how to start one, quoting the socket', async () => {
  const other = workplace(x.display, 'quv_none_');
  try {
    const socket = path.join(other.dir, "my dir's", 's');
    const quoted = `'${path.join(other.dir, "my dir'\\''s", 's')}'`;
    const standard = path.join(other.env.XDG_RUNTIME_DIR, 'quv-driver', 'quv-driver.sock');
    for (const [given, serve] of [[socket, `quv-driver serve --socket ${quoted}`], [standard, 'quv-driver serve']]) {
      const r = await runDriver(['mcp', '--socket', given], { env: other.env });
      assert.equal(r.status, 1, r.stderr);
      assert.equal(r.stderr, `quv-driver-rs: no Quv Driver daemon listening on ${given}. Start one in your `
        + 'interactive session \u2014 on Windows run `quv-driver autostart enable && quv-driver autostart kick`; '
        + `on Linux run \`${serve} &\` in the user's session. Then re-run \`quv-driver mcp\`.\n`);
    }
  } finally {
    other.remove();
  }
});

// A grant only shapes a runtime being launched: a daemon already listening
// is never told it, and no proxy session starts in its name.
test('mcp with a grant refuses a daemon already listening and sends it nothing', async () => {
  const other = workplace(x.display, 'quv_granted_');
  const server = await fakeDaemon(other.socket, (line, conn) => conn.end('{"ok":true,"result":{}}\n'));
  try {
    const r = await runDriver(['mcp', '--socket', other.socket, '--grant', 'existing-profile'], { env: other.env });
    assert.equal(r.status, 1, r.stderr);
    assert.equal(r.stderr, 'quv-driver-rs: --grant configures a newly launched runtime and cannot modify the daemon '
      + `already listening on ${other.socket}; restart it with the same --grant option\n`);
    assert.deepEqual(server.methods, []);
  } finally {
    server.close();
    other.remove();
  }
});

test('permissions vnc runs the VNC command with its own words; diagnose reports the running program', async () => {
  const own = workplace(x.display, 'quv_words_');
  try {
    const out = path.join(own.dir, 'screen.png');
    // Port 9 (discard) has no VNC server here: the command gets as far as connecting.
    const shot = await runDriver(['permissions', 'vnc', 'shot', out, '--server', '127.0.0.1:9'], { env: own.env });
    assert.equal(shot.status, 1, shot.stderr);
    assert.match(shot.stderr, /127\.0\.0\.1:9|refused/i);
    assert.equal(fs.existsSync(out), false);
    const usage = await runDriver(['permissions', 'vnc', 'shot'], { env: own.env });
    assert.equal(usage.status, 64, usage.stderr);
    // Its options are its own to refuse, in its words, before any other reading of them.
    for (const [words, said] of [
      [['--verbose=1', 'shot', 'a.png'], "unknown option '--verbose'"],
      [['shot', 'a.png', '--json'], "unknown option '--json'"],
      [['click', '1', '2', '--label'], '--label needs a value'],
      [['--server', '--label', 'shot'], 'wrong number of arguments'],
    ]) {
      const r = await runDriver(['permissions', 'vnc', ...words], { env: own.env });
      assert.equal(r.status, 64, `${words.join(' ')}: ${r.stderr}`);
      assert.ok(r.stderr.startsWith(`quv-driver permissions vnc: ${said}\n\nusage:\n`), r.stderr);
    }
    const report = await runDriver(['diagnose'], { env: own.env });
    assert.equal(report.status, 0, report.stderr);
    assert.match(report.stdout, /^## program\nversion: +quv-driver /m);
  } finally {
    own.remove();
  }
});

test('the SDK client moves the pointer, turns the wheel and is told when no window is in front', async () => {
  const calls = [
    { name: 'move_cursor', arguments: { scope: 'desktop', x: 321.9, y: 123 } },
    { name: 'scroll', arguments: { scope: 'desktop', x: 40, y: 50, direction: 'down', amount: 2 } },
    { name: 'press_key', arguments: { scope: 'desktop', key: 'a' } },
  ];
  const s = JSON.parse(await node('driver_sdk_session.mjs', [driver, 'mcp'],
    calls.map((c) => JSON.stringify(c)).join('\n')));
  assert.equal(s.calls[0].content[0].text, 'Moved the OS pointer to (321.9, 123.0) (scope:desktop).');
  // The engine words an action it cannot verify as sent, not as done.
  assert.equal(s.calls[1].content[0].text,
    'Sent, effect not verified: Scrolled down via XTest wheel (2 tick(s)) at screen (40,50) (desktop scope).');
  assert.equal(s.calls[2].isError, true);
  // The refusal says what to do next, in its text and as a ready call.
  assert.match(s.calls[2].content[0].text, /^no foreground window is available\nNext: No window has the keyboard/);
  assert.equal(s.calls[2].structuredContent.refusal.code, 'no_foreground_window');
  assert.deepEqual(s.calls[2].structuredContent.next_call, { tool: 'get_desktop_state', arguments: {} });
  // The wheel put the pointer back where the move left it.
  const at = await new Promise((resolve, reject) => execFile('xdotool', ['getmouselocation'],
    { env: { ...process.env, DISPLAY: x.display } }, (e, out) => (e ? reject(e) : resolve(out))));
  assert.match(at, /^x:321 y:123 /);
  const typeText = s.tools.find((t) => t.name === 'type_text');
  assert.match(typeText.description, /^Insert text into the target pid via character-by-character PostMessage\(WM_CHAR\) to the focused window\. No focus steal\.\n\n/);
  assert.deepEqual(typeText.annotations, { readOnlyHint: false, destructiveHint: true, idempotentHint: false,
    openWorldHint: true });
});
