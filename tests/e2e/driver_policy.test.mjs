// Permission policies on the driver's MCP surface as the MCP SDK's own
// client meets them over stdio: the test-only stdio server
// (quv_mcp_stdio_harness: `get_guide` answers its `topic`, `health_report`
// fails) started with the policy variables set, as a user's driver would be.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { after, test } from 'node:test';

import { driver as quvDriver, peers, request, runDriver, startServe, startXvfb, workplace } from './driver_run.mjs';


// The SDK from tests/peers, which ES modules find only by path.
const sdk = path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/peers/node_modules/@modelcontextprotocol/sdk/dist/esm');
const { Client } = await import(path.join(sdk, 'client/index.js'));
const { StdioClientTransport } = await import(path.join(sdk, 'client/stdio.js'));

const harness = path.join(process.env.VELMORAN_BIN_DIR, '..', 'tests', 'quv_mcp_stdio_harness');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_policy_'));
after(() => fs.rmSync(root, { recursive: true, force: true }));

function policyFile(name, text) {
  const file = path.join(root, name);
  fs.writeFileSync(file, text);
  return file;
}

// A connected client of a server whose environment holds `policies`.
async function driver(policies) {
  const env = { ...process.env };
  delete env.QUV_DRIVER_MANAGED_POLICY_FILE;
  delete env.QUV_DRIVER_POLICY_FILE;
  Object.assign(env, policies);
  const client = new Client({ name: 'policy-check', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: harness, env, stderr: 'ignore' }));
  return client;
}

const listed = async (client) => (await client.listTools()).tools.map((t) => t.name);
const textOf = (result) => result.content.map((c) => c.text).join('');

test('a broken managed policy refuses every call and lists no tools', async () => {
  const broken = policyFile('managed.yaml', 'allow:\n  - tool: get_guide\n    constraints: {topic: {max_lenght: 3}}\n');
  const client = await driver({ QUV_DRIVER_MANAGED_POLICY_FILE: broken });
  try {
    assert.deepEqual(await listed(client), []);
    for (const name of ['get_guide', 'health_report', 'nope']) {
      const result = await client.callTool({ name, arguments: { topic: 'hi' } });
      assert.equal(result.isError, true);
      assert.equal(textOf(result), `Policy loading error: managed policy: failed to parse YAML policy ${broken}: `
        + 'data did not match any variant of untagged enum RawAllow at line 2 column 3');
      assert.deepEqual(result.structuredContent, { code: 'permission_denied' });
    }
  } finally {
    await client.close();
  }
});

test('an empty variable names an empty path, which refuses every call', async () => {
  const client = await driver({ QUV_DRIVER_POLICY_FILE: '' });
  try {
    assert.deepEqual(await listed(client), []);
    const result = await client.callTool({ name: 'get_guide', arguments: { topic: 'hi' } });
    assert.equal(textOf(result), 'Policy loading error: user policy: configured permission policy path does not exist: ');
  } finally {
    await client.close();
  }
});

test('old names are judged as their successors and internal members never reach a policy', async () => {
  const managed = policyFile('aliases.yaml', 'allow:\n  - tool: get_guide\n    constraints:\n'
    + '      topic: {pattern: "^h"}\n      _session_id: {optional: true, allowed: [nobody]}\n'
    + '  - type_text_chars\ndeny: [type_text]\n');
  const user = policyFile('user.rego', 'package quv.policy\nimport rego.v1\n'
    + 'allow if { input.tool in {"get_guide", "health_report"}; not input.arguments._session_id }\n');
  const client = await driver({ QUV_DRIVER_MANAGED_POLICY_FILE: managed, QUV_DRIVER_POLICY_FILE: user });
  try {
    assert.deepEqual(await listed(client), ['get_guide']);
    const echoed = await client.callTool({ name: 'get_guide', arguments: { topic: 'hello', _session_id: 'agent-1' } });
    assert.equal(echoed.isError, undefined, textOf(echoed));
    assert.equal(textOf(echoed), 'hello');
    const refused = await client.callTool({ name: 'get_guide', arguments: { topic: 'bye' } });
    assert.equal(textOf(refused), "Permission denied: managed policy: tool 'get_guide' argument constraints were not "
      + "satisfied: argument 'topic' does not match the required pattern");
    const old = await client.callTool({ name: 'type_text_chars', arguments: { text: 'x' } });
    assert.equal(textOf(old), "Permission denied: managed policy: tool 'type_text' is explicitly denied");
    const failing = await client.callTool({ name: 'health_report', arguments: {} });
    assert.equal(textOf(failing), "Permission denied: managed policy: tool 'health_report' is not allowed by the YAML policy");
  } finally {
    await client.close();
  }
});

test('a Rego policy that needs an argument hides its tool from listings yet allows calls that carry it', async () => {
  const dir = path.join(root, 'rego');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'a.rego'), 'package quv.policy\nallow if { input.tool == "get_guide"; input.arguments.topic }\n');
  fs.writeFileSync(path.join(dir, 'b.rego'), 'package quv.policy\nallow if input.tool == "health_report"\n');
  const client = await driver({ QUV_DRIVER_POLICY_FILE: dir });
  try {
    assert.deepEqual(await listed(client), ['health_report']);
    assert.equal(textOf(await client.callTool({ name: 'get_guide', arguments: { topic: 'm' } })), 'm');
    assert.equal(textOf(await client.callTool({ name: 'get_guide', arguments: {} })),
      "Permission denied: user policy: tool 'get_guide' is not allowed by the Rego policy");
  } finally {
    await client.close();
  }
});

// One SDK client session of `quv-driver` with `args`: the answers of `calls`.
function sdkCalls(args, calls, env) {
  return new Promise((resolve, reject) => {
    const child = execFile(process.execPath, [path.join(peers, 'driver_sdk_session.mjs'), quvDriver, ...args],
      { env, timeout: 60000, maxBuffer: 64 << 20 },
      (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`))
        : resolve(JSON.parse(stdout).calls)));
    child.stdin.end(calls.map((c) => JSON.stringify(c)).join('\n'));
  });
}

test('the real driver refuses by policy and for an ended session once, alike in process and through its daemon',
  async (t) => {
    const x = await startXvfb();
    t.after(() => x.stop());
    const place = workplace(x.display, 'quv_policy_');
    t.after(() => place.remove());
    place.env.QUV_DRIVER_POLICY_FILE = policyFile('daemon.yaml', 'allow: [start_session, end_session, move_cursor]\n');
    const daemon = await startServe(place);
    t.after(() => daemon.stop());
    const calls = [
      { name: 'list_apps', arguments: {} },
      // Refused by the policy before anyone asks whether it exists.
      { name: 'no_such_tool', arguments: {} },
      { name: 'start_session', arguments: { session: 'work' } },
      { name: 'end_session', arguments: { session: 'work' } },
      { name: 'move_cursor', arguments: { session: 'work', x: 3, y: 4 } },
    ];
    const seen = {
      'in process': await sdkCalls(['mcp'], calls, place.env),
      'through the daemon': await sdkCalls(['mcp', '--socket', place.socket], calls, place.env),
    };
    const denied = (tool) => ({ content: [{ type: 'text', text: `Permission denied: user policy: tool '${tool}' is not `
      + 'allowed by the YAML policy' }], isError: true, structuredContent: { code: 'permission_denied' } });
    for (const [name, [listing, unknown, started, ended, afterEnd]] of Object.entries(seen)) {
      assert.deepEqual(listing, denied('list_apps'), name);
      assert.deepEqual(unknown, denied('no_such_tool'), name);
      assert.equal(started.isError, undefined, name);
      assert.equal(ended.isError, undefined, name);
      assert.equal(afterEnd.isError, true, name);
      assert.equal(afterEnd.structuredContent.refusal.code, 'session_ended', name);
      assert.deepEqual(afterEnd.content.map((c) => c.text), ["session 'work' has ended; call start_session with "
        + "session 'work' to start it again, or use a new session label\nNext: That session has ended. Start it again "
        + 'with start_session (same label), or use a new session label.'], name);
    }
    assert.deepEqual(seen['through the daemon'], seen['in process']);
    // The daemon's own client gets the policy's words once, as a failure.
    const cli = await runDriver(['call', 'list_apps', '{}', '--socket', place.socket], { env: place.env });
    assert.equal(cli.status, 1, cli.stderr);
    assert.equal(cli.stderr.split("tool 'list_apps' is not allowed").length, 2, cli.stderr);
    assert.equal(cli.stdout, '');
  });

test('the MCP proxy holds calls to the policies it was started with, though its daemon has none', async (t) => {
  const x = await startXvfb();
  t.after(() => x.stop());
  const place = workplace(x.display, 'quv_proxy_policy_');
  t.after(() => place.remove());
  const daemon = await startServe(place);
  t.after(() => daemon.stop());
  const env = { ...place.env, QUV_DRIVER_POLICY_FILE: policyFile('proxy.yaml', 'allow: [get_screen_size]\n') };
  const [allowed, refused] = await sdkCalls(['mcp', '--socket', place.socket],
    [{ name: 'get_screen_size', arguments: {} }, { name: 'list_apps', arguments: {} }], env);
  assert.equal(allowed.isError, undefined, JSON.stringify(allowed));
  assert.deepEqual(refused, { content: [{ type: 'text', text: "Permission denied: user policy: tool 'list_apps' is "
    + 'not allowed by the YAML policy' }], isError: true, structuredContent: { code: 'permission_denied' } });
});

// Rego as people write it: a deny set with messages, a helper function with
// `else`, a folder whose modules import each other's rules, and `with`.
test('the real driver decides calls by Rego policies written with the whole language', async (t) => {
  const x = await startXvfb();
  t.after(() => x.stop());
  const place = workplace(x.display, 'quv_rego_');
  t.after(() => place.remove());
  const folder = path.join(root, 'rego_folder');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'lists.rego'), 'package lists\nreads := {"list_apps"}\n');
  fs.writeFileSync(path.join(folder, 'policy.rego'), `package quv.policy
import rego.v1
import data.lists

reads_ok if input.tool in lists.reads
allow if reads_ok with data.lists.reads as {"get_screen_size"}
`);
  const policies = {
    'a deny set': policyFile('deny.rego', `package quv.policy
import rego.v1

safe := {"get_screen_size", "get_config"}
deny contains sprintf("%s is not on the list", [input.tool]) if not input.tool in safe
allow if count(deny) == 0
`),
    'a function with else': policyFile('kinds.rego', `package quv.policy
import rego.v1

kind(tool) := "read" if glob.match("get_*", [], tool)
else := "act"

allowed_kinds contains "read" if 3 * 2 - 5 == 1
allow if kind(input.tool) in allowed_kinds
`),
    'a folder with with': folder,
  };
  const denied = { content: [{ type: 'text', text: "Permission denied: user policy: tool 'list_apps' is not allowed "
    + 'by the Rego policy' }], isError: true, structuredContent: { code: 'permission_denied' } };
  for (const [what, file] of Object.entries(policies)) {
    const env = { ...place.env, QUV_DRIVER_POLICY_FILE: file };
    const [allowed, refused] = await sdkCalls(['mcp'], [{ name: 'get_screen_size', arguments: {} },
      { name: 'list_apps', arguments: {} }], env);
    assert.equal(allowed.isError, undefined, `${what}: ${JSON.stringify(allowed)}`);
    assert.deepEqual(refused, denied, what);
  }
});

// Where two refusals fit one call, each front end answers the one it checks
// first: an MCP host the policy, then whether the tool exists; the daemon's
// own clients an ended session, then the tool's existence, then the policy;
// the MCP proxy the policy, then the daemon's order.
test('each front end of the real driver answers a call that two refusals fit with the refusal it checks first',
  async (t) => {
    const x = await startXvfb();
    t.after(() => x.stop());
    const place = workplace(x.display, 'quv_policy_order_');
    t.after(() => place.remove());
    place.env.QUV_DRIVER_POLICY_FILE = policyFile('order.yaml',
      'allow: [start_session, end_session, move_cursor, ghost_tool]\n');
    const daemon = await startServe(place);
    t.after(() => daemon.stop());

    const result = (text, structuredContent) => ({ content: [{ type: 'text', text }], isError: true,
      structuredContent });
    const denied = (tool) => result(`Permission denied: user policy: tool '${tool}' is not allowed by the YAML policy`,
      { code: 'permission_denied' });
    const unknown = (tool) => result(`Unknown tool: ${tool}`, { code: 'unknown_tool' });
    const ended = (label) => result(`session '${label}' has ended; call start_session with session '${label}' to start `
      + 'it again, or use a new session label\nNext: That session has ended. Start it again with start_session (same '
      + 'label), or use a new session label.', {
      hint: 'That session has ended. Start it again with start_session (same label), or use a new session label.',
      next_call: { arguments: { session: label }, tool: 'start_session' },
      refusal: { code: 'session_ended', message: `session '${label}' has ended; call start_session with session `
        + `'${label}' to start it again, or use a new session label` },
      status: 'refused',
    });
    // Relayed by the proxy: the daemon's failure with its exit code.
    const relayed = (text, code) => result(text, { code: 'tool_invocation_failed', exit_code: code });
    const failed = (error, code) => ({ ok: false, error, exit_code: code });
    const ok = (answer) => ({ ok: true, result: answer });

    // Each front end works in a session of its own label, ended before the cases.
    const cases = [
      { what: 'refused by the policy, no such tool', name: 'no_such_tool', arguments: () => ({}),
        mcp: () => denied('no_such_tool'), proxy: () => denied('no_such_tool'),
        pipe: () => failed('Unknown tool: no_such_tool', 64) },
      { what: 'in an ended session, no such tool', name: 'ghost_tool', arguments: (l) => ({ session: l }),
        mcp: () => unknown('ghost_tool'), proxy: (l) => ended(l), pipe: (l) => ok(ended(l)) },
      { what: 'in an ended session, refused by the policy', name: 'list_apps', arguments: (l) => ({ session: l }),
        mcp: () => denied('list_apps'), proxy: () => denied('list_apps'), pipe: (l) => ok(ended(l)) },
      { what: 'allowed, no such tool', name: 'ghost_tool', arguments: () => ({}),
        mcp: () => unknown('ghost_tool'), proxy: () => relayed('Unknown tool: ghost_tool', 64),
        pipe: () => failed('Unknown tool: ghost_tool', 64) },
    ];
    const session = (l) => [{ name: 'start_session', arguments: { session: l } },
      { name: 'end_session', arguments: { session: l } }];
    const mcpCalls = (l) => [...session(l), ...cases.map((c) => ({ name: c.name, arguments: c.arguments(l) }))];
    const seen = {
      mcp: (await sdkCalls(['mcp'], mcpCalls('m'), place.env)).slice(2),
      proxy: (await sdkCalls(['mcp', '--socket', place.socket], mcpCalls('p'), place.env)).slice(2),
      pipe: [],
    };
    // A pipe call the proxy forwards is checked in the daemon's own order and
    // answered in the same form, whatever policy the proxy applied.
    const pipeCalls = async (l, origin) => {
      const answers = [];
      for (const c of [...session(l), ...cases.map((k) => ({ name: k.name, arguments: k.arguments(l) }))]) {
        answers.push(await request(place.socket, { method: 'call', name: c.name, args: c.arguments, ...origin }));
      }
      return answers.slice(2);
    };
    seen.pipe = await pipeCalls('d', {});
    seen.forwarded = await pipeCalls('f', { observation_origin: 'mcp_proxy' });
    const label = { mcp: 'm', proxy: 'p', pipe: 'd', forwarded: 'f' };
    for (const [entry, answers] of Object.entries(seen)) {
      const expected = entry === 'forwarded' ? 'pipe' : entry;
      cases.forEach((c, i) => assert.deepEqual(answers[i], c[expected](label[entry]), `${entry}: ${c.what}`));
    }

    // Arguments that are no object reach only the daemon's own clients (an
    // MCP host refuses them before any tool): existence, then the policy.
    const notObject = [
      ['ghost_tool', failed('Unknown tool: ghost_tool', 64)],
      ['list_apps', failed(denied('list_apps').content[0].text, 1)],
      ['move_cursor', failed('invalid arguments for move_cursor: arguments must be a JSON object', 1)],
    ];
    for (const [name, expected] of notObject) {
      const answer = await request(place.socket, { method: 'call', name, args: 5 });
      assert.deepEqual(answer, expected, name);
    }
  });
