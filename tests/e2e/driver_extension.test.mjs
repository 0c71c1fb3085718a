// install_extension over the MCP SDK's own client on `quv-driver mcp`: the
// catalog named by the driver's own environment, a preview first, then the
// confirmed install; its published input schema checked by ajv. And the
// `perception parse` command on the metadata it is given.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import Ajv from '../peers/node_modules/ajv/dist/ajv.js';
import { driver, peers, quietDriver, startXvfb, workplace } from './driver_run.mjs';

const places = [];
// The driver starts only on a desktop: a display of the test's own.
let x;
before(async () => { x = await startXvfb(); });
after(() => {
  for (const p of places) p.remove();
  x?.stop();
});

const fixture = path.join(process.env.VELMORAN_SOURCE_DIR, 'src/driver/extensions/extension_fixture.py');

// A driver home whose store trusts a key made here, and a catalog it signed.
function store() {
  const p = workplace(x.display, 'quv_extension_');
  places.push(p);
  const pem = path.join(p.dir, 'publisher.pem');
  execFileSync('openssl', ['genpkey', '-algorithm', 'ed25519', '-out', pem]);
  const der = execFileSync('openssl', ['pkey', '-in', pem, '-pubout', '-outform', 'DER']);
  const root = path.join(p.dir, 'rs-home', 'extensions');
  fs.mkdirSync(root, { recursive: true, mode: 0o700 });
  const trust = {
    schema_version: 1, publisher_id: 'quv', generation: 1, highest_catalog_version: 0,
    current_key: { key_id: 'quv-test', public_key_base64: der.subarray(der.length - 32).toString('base64'),
      valid_from_unix: 1700000000, valid_until_unix: 4100000000 },
    pending_key: null,
  };
  fs.writeFileSync(path.join(root, '.publisher-trust.json'), JSON.stringify(trust, null, 2), { mode: 0o600 });
  const out = path.join(p.dir, 'catalog');
  execFileSync('python3', [fixture, out, '--version', '1.0.0', '--catalog-version', '1', '--key', pem]);
  p.env = { ...p.env, QUV_DRIVER_RS_HOME: path.join(p.dir, 'rs-home'), TMPDIR: p.dir };
  return { p, root, catalog: path.join(out, 'catalog-1.json') };
}

function session(env, calls) {
  return new Promise((resolve, reject) => {
    const child = execFile(process.execPath, [path.join(peers, 'driver_sdk_session.mjs'), driver, 'mcp'],
      { env, timeout: 120000, maxBuffer: 64 << 20 },
      (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(JSON.parse(stdout))));
    child.stdin.end(calls.map((args) => JSON.stringify({ name: 'install_extension', arguments: args })).join('\n'));
  });
}

test('install_extension previews, then installs the reviewed catalog once', async () => {
  const { p, root, catalog } = store();
  const without = await session(p.env, [{ name: 'perception' }, { name: 'quv-perception', confirm: true }]);
  const tool = without.tools.find((t) => t.name === 'install_extension');
  assert.equal(tool.description, 'Preview or install one Driver-managed optional extension. The first call without '
    + 'confirm returns the exact signed artifact, destination, license, source, and trust plan without mutation. '
    + 'Re-call with confirm=true to perform that exact verified installation.');
  assert.deepEqual(tool.annotations, { readOnlyHint: false, destructiveHint: true, idempotentHint: false,
    openWorldHint: true });
  const validate = new Ajv.default({ strict: true }).compile(tool.inputSchema);
  assert.ok(validate({ name: 'perception' }));
  assert.ok(validate({ name: 'perception', confirm: true }));
  assert.ok(!validate({ name: 'quv-perception' }));
  assert.ok(!validate({ name: 'perception', confirm: 'true' }));
  assert.ok(!validate({ name: 'perception', archive: '/tmp/x' }));
  assert.deepEqual(without.calls.map((c) => [c.isError, c.content[0].text]), [
    [true, 'install_extension failed: QUV_DRIVER_PERCEPTION_CATALOG must name the reviewed signed catalog at daemon launch'],
    [true, 'install_extension requires name="perception"'],
  ]);

  const env = { ...p.env, QUV_DRIVER_PERCEPTION_CATALOG: catalog };
  const [preview, asText] = (await session(env, [{ name: 'perception' }, { name: 'perception', confirm: 'yes' }])).calls;
  assert.equal(preview.isError, undefined, preview.content[0].text);
  assert.equal(preview.content[0].text, 'Perception extension plan verified. Review the structured plan, then re-call '
    + 'install_extension with name="perception" and confirm=true.');
  assert.deepEqual(preview.structuredContent.authorization, { confirmation_received: false,
    confirmation_required: true, mutation_authorized: false, mutation_performed: false, request: 'mcp-install' });
  assert.equal(preview.structuredContent.installed, false);
  assert.equal(preview.structuredContent.trust, 'publisher-verified');
  assert.equal(preview.structuredContent.destination, path.join(root, 'quv-perception', 'versions', '1.0.0'));
  assert.equal(asText.structuredContent.authorization.confirmation_received, false);
  assert.ok(!fs.existsSync(path.join(root, 'quv-perception')), 'a preview changes nothing');

  const [installed, again] = (await session(env, [{ name: 'perception', confirm: true },
    { name: 'perception', confirm: true }])).calls;
  assert.equal(installed.isError, undefined, installed.content[0].text);
  assert.equal(installed.content[0].text, 'Perception extension installed from the verified plan.');
  assert.equal(installed.structuredContent.installed, true);
  assert.equal(installed.structuredContent.ran, true);
  assert.equal(installed.structuredContent.installed_version, '1.0.0');
  assert.equal(installed.structuredContent.authorization.mutation_performed, true);
  assert.equal(again.isError, true);
  assert.equal(again.content[0].text, 'install_extension failed: perception is already installed; use the CLI '
    + 'extension update command with a reviewed catalog');
  const statusOf = () => JSON.parse(execFileSync(driver, ['extension', 'status', 'perception', '--json'], { env }));
  const status = statusOf();
  assert.equal(status.healthy, true, status.detail);
  assert.equal(status.catalog_version, 1);

  // The store's own files, damaged by hand: a field that fails says where.
  const trustFile = path.join(root, '.publisher-trust.json');
  const trustText = fs.readFileSync(trustFile, 'utf8');
  fs.writeFileSync(trustFile, trustText.replace(/"generation": \d+/, '"generation": -1'));
  assert.match(statusOf().detail,
    /parse publisher trust state: invalid value: integer `-1`, expected u64 at line 4 column 18$/);
  fs.writeFileSync(trustFile, trustText);
  const active = path.join(root, 'quv-perception', 'active.json');
  const activeText = fs.readFileSync(active, 'utf8');
  fs.writeFileSync(active, '{\n  "id": "quv-perception"\n}');
  // Recovery proves the settled pointer before status reads it.
  assert.match(statusOf().detail, /parse activation pointer active\.json: missing field `version` at line 3 column 1$/);
  // Beside a switch that was cut short, the recovery proves every pointer
  // file first, names the one that fails and moves nothing.
  const candidate = path.join(root, 'quv-perception', 'active.new.json');
  fs.writeFileSync(candidate, activeText, { mode: 0o600 });
  assert.match(statusOf().detail, /^unhealthy: parse activation pointer active.json: missing field `version` at line 3 column 1$/);
  assert.ok(fs.existsSync(candidate));
  fs.writeFileSync(active, activeText);
  const recovered = statusOf();
  assert.equal(recovered.healthy, true, recovered.detail);
  assert.ok(!fs.existsSync(candidate));
});

// A recovery journal the perception worker's launcher left damaged: every
// operation under the store's lease stops on it and says which extension's
// access it could not recover.
test('a damaged worker journal stops the lease and names the extension', () => {
  const { p, root } = store();
  const locks = path.join(root, '.locks');
  fs.mkdirSync(locks, { mode: 0o700 });
  fs.writeFileSync(path.join(locks, 'quv-perception.runtime-acl.lock.profile'), 'no newline', { mode: 0o600 });
  const status = JSON.parse(execFileSync(driver, ['extension', 'status', 'perception', '--json'], { env: p.env }));
  assert.equal(status.healthy, false);
  assert.match(status.detail,
    /^unhealthy: recover extension quv-perception ACL authority: .*recovery journal is malformed$/);
});

// `perception parse` reads its capture metadata before anything else: a
// failure inside the source is placed where the file's object stopped.
test('perception parse says where its capture metadata fails', () => {
  const p = workplace(x.display, 'quv_parse_');
  places.push(p);
  const capture = path.join(p.dir, 'capture.json');
  fs.writeFileSync(capture, '{\n  "source": {"kind": "window", "pid": -1, "window_id": 2}\n}\n');
  const run = spawnSync(driver, ['perception', 'parse', '--image', path.join(p.dir, 'none.png'),
    '--capture', capture, '--json'], { env: p.env, encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 1, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout).error, {
    code: 'invalid_capture_metadata', message: 'capture metadata is invalid', retryable: false,
    detail: 'invalid value: integer `-1`, expected u32 at line 3 column 1',
  });
});

// A folder on an input's way needs only to let the reader through, not to
// be listed (0111, as many system folders are). Root passes every such check,
// so as root the parse runs as nobody, from a copy of the driver it can reach.
test('perception parse reads an input behind a folder it may pass through but not list', (t) => {
  const asRoot = process.getuid() === 0;
  for (let up = path.dirname(os.tmpdir()); asRoot && up !== path.dirname(up); up = path.dirname(up)) {
    if ((fs.statSync(up).mode & 0o001) === 0) return t.skip(`${up} is closed to other users`);
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quv_passable_'));
  try {
    fs.chmodSync(root, 0o711);
    const through = path.join(root, 'through');
    fs.mkdirSync(through);
    const capture = path.join(through, 'capture.json');
    fs.writeFileSync(capture, '{\n  "source": {"kind": "window", "pid": -1, "window_id": 2}\n}\n', { mode: 0o644 });
    fs.chmodSync(through, 0o111);
    for (const name of ['quv-driver', 'quv-driver-full']) {
      fs.copyFileSync(path.join(path.dirname(driver), name), path.join(root, name));
      fs.chmodSync(path.join(root, name), 0o755);
    }
    const program = path.join(root, 'quv-driver');
    const run = spawnSync(program, ['perception', 'parse', '--image', path.join(root, 'none.png'), '--capture', capture,
      '--json'], {
      env: { PATH: process.env.PATH, HOME: root, ...quietDriver }, encoding: 'utf8', timeout: 60000,
      ...(asRoot ? { uid: 65534, gid: 65534 } : {}),
    });
    assert.equal(run.status, 1, run.stderr);
    // The capture was opened and read: what it says is what fails.
    assert.equal(JSON.parse(run.stdout).error.code, 'invalid_capture_metadata', run.stdout);
  } finally {
    fs.chmodSync(path.join(root, 'through'), 0o700);
    fs.rmSync(root, { recursive: true, force: true });
  }
});

// An active extension the store cannot load is no missing one: the parse
// names it invalid, after both inputs passed their checks.
test('perception parse calls an unloadable active extension invalid', () => {
  const { p, root } = store();
  const own = path.join(root, 'quv-perception');
  fs.mkdirSync(own, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(own, 'active.json'), '{\n  "id": "quv-perception"\n}', { mode: 0o600 });
  const capture = path.join(p.dir, 'capture.json');
  fs.writeFileSync(capture, '{"source": {"kind": "window", "pid": 4242, "window_id": 7}}\n');
  const image = path.join(p.dir, 'shot.png');
  fs.writeFileSync(image, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJ'
    + 'RU5ErkJggg==', 'base64'));
  const run = spawnSync(driver, ['perception', 'parse', '--json', '--image', image, '--capture', capture],
    { env: p.env, encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 1, run.stderr);
  assert.equal(run.stderr, '');
  assert.equal(run.stdout.split('\n').length, 2, run.stdout);
  const { error } = JSON.parse(run.stdout);
  assert.deepEqual([error.code, error.message, error.retryable],
    ['artifact_invalid', 'the installed quv-perception extension is invalid', false]);
  assert.equal(error.detail, 'parse active extension pointer: missing field `version` at line 3 column 1');
});
