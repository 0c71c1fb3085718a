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

import { driver as quvDriver, peers, runDriver, startServe, startXvfb, workplace } from './driver_run.mjs';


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
