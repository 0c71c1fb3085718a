// The skill pack on `quv-driver mcp` as MCP clients meet it: the SDK's own
// client lists and reads the resources, gets the skill and calls
// get_guide; a raw client sends what the SDK would not. The documents
// themselves are checked by other readers: markdown-it for the headings the
// guide cuts by, PyYAML for SKILL.md's front matter.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { daemonFixture, driver, peers } from './driver_run.mjs';

const require = createRequire(path.join(peers, 'package.json'));
const MarkdownIt = require('markdown-it');

const documents = path.join(process.env.VELMORAN_SOURCE_DIR, 'src/driver/skills/documents');
const files = ['BROWSER.md', 'EMBEDDING.md', 'LINUX.md', 'MACOS.md', 'README.md', 'RECORDING.md', 'RUNTIME.md',
  'SKILL.md', 'VISUAL.md', 'WINDOWS.md', 'WORKFLOW.md'];

// The sections every guide topic is cut from, at the level they must have.
const guideSections = [
  ['SKILL.md', 'quv-driver', 1],
  ['MACOS.md', '`delivery_mode` on the pointer family (macOS)', 3],
  ['WINDOWS.md', 'How the contract is enforced per call: the `delivery_mode` field', 3],
  ['WINDOWS.md', 'Intent → tool mapping', 3],
  ['LINUX.md', 'Delivery', 2],
  ['BROWSER.md', 'Extended pointer actions', 3],
  ['BROWSER.md', 'Choose the page-aware route first', 2],
  ['BROWSER.md', '4. Mutate with typed tools', 2],
  ['BROWSER.md', 'Browser chrome and native fallbacks', 2],
  ['BROWSER.md', 'Recovery rules', 2],
  ['MACOS.md', 'Prerequisites: macOS', 2],
  ['MACOS.md', 'Install and approve permissions', 2],
  ['WINDOWS.md', 'Prerequisites: check before starting', 2],
  ['LINUX.md', 'Capture recovery', 2],
  ['WORKFLOW.md', 'Batch known actions', 2],
  ['WORKFLOW.md', 'Script a flow', 2],
  ['MACOS.md', 'Navigating native menu bars (AXMenuBar)', 2],
  ['MACOS.md', "Menus opened in the background keep the user's keyboard", 3],
  ['WINDOWS.md', 'Snapshot-bound element mode (preferred)', 3],
  ['LINUX.md', 'Native application menus', 2],
];

let fixture;
before(async () => { fixture = await daemonFixture(); });
after(() => fixture?.stop());

function node(script, args, input, env) {
  return new Promise((resolve, reject) => {
    const child = execFile(process.execPath, [path.join(peers, script), ...args], { env, timeout: 60000,
      maxBuffer: 64 << 20 }, (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`))
      : resolve(stdout)));
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

const mcpArgs = () => [driver, 'mcp', '--socket', fixture.place.socket];

test('the SDK client lists, reads and digests the eleven documents', async () => {
  const guides = [{}, { topic: ' Drag ' }, { topic: 'x"y' }].map((a) => JSON.stringify(a)).join('\n');
  const seen = JSON.parse(await node('driver_skill_client.mjs', mcpArgs(), guides, fixture.place.env));
  assert.deepEqual(seen.capabilities.extensions, { 'io.modelcontextprotocol/skills': {} });
  assert.deepEqual(seen.resources.map((r) => r.uri), files.map((f) => `skill://quv-driver/${f}`));
  assert.equal(seen.nextCursor, null);
  for (const r of seen.resources) {
    const file = r.uri.slice('skill://quv-driver/'.length);
    const bytes = fs.readFileSync(path.join(documents, file));
    assert.equal(r.mimeType, 'text/markdown');
    assert.equal(r.size, bytes.length);
    if (file === 'SKILL.md') {
      assert.equal(r.name, 'quv-driver');
      assert.match(r.description, /^Operate the user's desktop/);
    } else {
      assert.equal(r.name, file);
      assert.equal(r.description, undefined);
    }
    assert.deepEqual(seen.contents[r.uri], [{ uri: r.uri, mimeType: 'text/markdown', text: bytes.toString('utf8') }]);
  }
  const sums = execFileSync('sha256sum', files, { cwd: documents, encoding: 'utf8' }).trim().split('\n')
    .map((l) => `sha256:${l.split(' ')[0]}`);
  const skill = seen.skills.skills[0];
  assert.deepEqual(seen.skill.skill, skill);
  assert.equal(skill.uri, 'skill://quv-driver/SKILL.md');
  assert.deepEqual(skill.resources.map((r) => r.digest), sums);
  assert.equal(skill.frontmatter.name, 'quv-driver');
  assert.equal(skill.frontmatter.metadata.version, '0.62.1');

  assert.deepEqual(seen.refusals.lowerCase, { code: -32602, message: 'MCP error -32602: unknown resource URI' });
  assert.deepEqual(seen.refusals.cursor,
    { code: -32602, message: 'MCP error -32602: this resource catalog has no continuation cursor' });
  assert.deepEqual(seen.refusals.otherSkill, { code: -32602, message: 'MCP error -32602: unknown skill URI' });

  const lines = seen.instructions.split('\n');
  assert.equal(lines.length, 15);
  assert.match(lines[4], /\(AT-SPI\)/);
  assert.match(lines[5], /returns what changed\. Loops, branches or retries: one `run_script` call\.$/);
  assert.match(lines[14], /LINUX\.md \(AT-SPI tree, X11 windows and input, the accessibility bus\)\.$/);

  const [list, drag, unknown] = seen.guide;
  assert.match(list.content[0].text, /^Quv Driver guide topics\. Call get_guide\(\{topic\}\) with one:\n(- .+\n){6}$/);
  assert.equal(drag.isError, undefined);
  const text = drag.content[0].text;
  assert.match(text, /^Quv Driver guide: drag \(Linux\)\n\n=== LINUX\.md ===\n\n## Delivery\n/);
  assert.match(text, /\n\n=== BROWSER\.md ===\n\n### Extended pointer actions\n/);
  assert.match(text, /\nFull files: skill:\/\/quv-driver\/LINUX\.md, skill:\/\/quv-driver\/BROWSER\.md\. Other topics: overview, browser, permissions, batching, menus\.\n$/);
  assert.deepEqual(drag.structuredContent.sources.map((s) => s.file), ['LINUX.md', 'BROWSER.md']);
  assert.equal(unknown.isError, true);
  assert.equal(unknown.content[0].text,
    'get_guide: unknown topic "x\\"y". Topics: overview, drag, browser, permissions, batching, menus.');
  assert.equal(unknown.structuredContent.code, 'unknown_guide_topic');
});

test('requests the SDK would not send are refused, and run_script can leave the instructions', async () => {
  const init = '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}}';
  const lines = [init,
    '{"jsonrpc":"2.0","id":1,"method":"resources/list","params":["x"]}',
    '{"jsonrpc":"2.0","id":2,"method":"skills/list","params":{"cursor":null}}',
    '{"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":7}}',
    '{"jsonrpc":"2.0","id":4,"method":"ping","params":"any"}'].join('\n');
  const env = { ...fixture.place.env, QUV_DRIVER_DISABLE_RUN_SCRIPT: '1' };
  const a = (await node('driver_mcp_raw_client.mjs', mcpArgs(), lines, env)).split('\n').filter((l) => l)
    .map((l) => JSON.parse(l));
  assert.equal(a.length, 5);
  const instructions = a[0].result.instructions.split('\n');
  assert.equal(instructions.length, 15);
  assert.match(instructions[5], /stops at the first failure, returns what changed\.$/);
  assert.deepEqual(a[1].error, { code: -32602, message: 'params must be an object' });
  assert.deepEqual(a[2].error, { code: -32602, message: 'this resource catalog has no continuation cursor' });
  assert.deepEqual(a[3].error, { code: -32602, message: 'uri must be a string' });
  assert.deepEqual(a[4].result, {});
});

test('every heading the guide cuts by stands at its level outside code fences', () => {
  const md = new MarkdownIt();
  const headings = {};
  for (const file of files) {
    // Front matter is no Markdown: its closing line would read as a setext underline.
    const text = fs.readFileSync(path.join(documents, file), 'utf8').replace(/^---\n[^]*?\n---\n/, '');
    const tokens = md.parse(text, {});
    headings[file] = [];
    tokens.forEach((t, i) => {
      if (t.type === 'heading_open') headings[file].push([tokens[i + 1].content, Number(t.tag.slice(1))]);
    });
    assert.ok(headings[file].length > 0, file);
    assert.equal(headings[file][0][1], 1, `${file} starts with its title`);
  }
  for (const [file, heading, level] of guideSections) {
    assert.ok(headings[file].some(([h, l]) => h === heading && l === level), `${file}: ${'#'.repeat(level)} ${heading}`);
  }
  // A shell comment in a fence is no heading.
  assert.ok(fs.readFileSync(path.join(documents, 'LINUX.md'), 'utf8').includes('\n# a session bus'));
  assert.ok(!headings['LINUX.md'].some(([h]) => h.startsWith('a session bus')));
});

test("SKILL.md's front matter is exactly one YAML document of plain JSON", () => {
  const script = `
import json, sys, yaml
text = open(sys.argv[1], encoding="utf-8").read()
lines = text.split("\\n")
assert lines[0].rstrip("\\r") == "---"
end = next(i for i in range(1, len(lines)) if lines[i].rstrip("\\r") == "---")
docs = list(yaml.safe_load_all("\\n".join(lines[1:end]) + "\\n"))
print(json.dumps({"count": len(docs), "doc": docs[0]}))
`;
  const out = JSON.parse(execFileSync('python3', ['-c', script, path.join(documents, 'SKILL.md')], { encoding: 'utf8' }));
  assert.equal(out.count, 1);
  assert.equal(out.doc.name, 'quv-driver');
  assert.equal(typeof out.doc.description, 'string');
  assert.equal(out.doc.metadata.version, '0.62.1');
  assert.deepEqual(out.doc.metadata.openclaw.requires.bins, ['quv-driver']);
  assert.deepEqual(out.doc.metadata.openclaw.envVars.map((v) => [v.name, v.required]), [
    ['QUV_DRIVER_EMBEDDED', false], ['QUV_DRIVER_HOST_BUNDLE_ID', false], ['QUV_DRIVER_PATH', false],
    ['QUV_DRIVER_RS_ENABLE_WAYLAND', false], ['QUV_DRIVER_RS_MCP_HTTP_PORT', false],
    ['QUV_DRIVER_RS_MCP_HTTP_TOKEN', false]]);
});
