// Reads a history's chunk files as an outside reader would: CBOR through
// cbor2, HKDF, HMAC-free ChaCha20-Poly1305 through node:crypto. Prints one
// JSON line: {"events":[<plaintext objects in file order per chunk>]}, or
// {"error":"storage_corrupt","why":...} for the first fault.
// Usage: node history_oracle.mjs <root> <base64 history key>
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createDecipheriv, hkdfSync } from 'node:crypto';
import { decodeSequence, encode, Tag } from 'cbor2';

const [root, keyB64] = process.argv.slice(2);
const key = Buffer.from(keyB64, 'base64');

function fail(why) {
  console.log(JSON.stringify({ error: 'storage_corrupt', why }));
  process.exit(0);
}

const events = [];
const dir = join(root, 'chunks');
let files = [];
try { files = readdirSync(dir).filter((n) => /^.+\.cborseq$/.test(n)).sort(); } catch { files = []; }
for (const name of files) {
  const bytes = readFileSync(join(dir, name));
  if (!bytes.subarray(0, 5).equals(Buffer.from([0x87, 0x01, 0x18, 0x18, 0x01]))) fail(`header prefix of ${name}`);
  let items;
  try { items = [...decodeSequence(bytes)]; } catch (e) { fail(`cbor: ${e.message}`); }
  const header = items[0];
  if (!Array.isArray(header) || header.length !== 7) fail('header shape');
  const [version, alg, keyVersion, keyRef, instance, chunkId, prefix] = header;
  if (version !== 1 || alg !== 24 || keyVersion < 1) fail('header values');
  // cbor2 writes a Buffer as an object: byte strings go in as Uint8Array.
  const u8 = (b) => new Uint8Array(b);
  const headerBytes = Buffer.from(encode([version, alg, keyVersion, keyRef, instance, chunkId, u8(prefix)]));
  if (!bytes.subarray(0, headerBytes.length).equals(headerBytes)) fail('header bytes');
  const info = Buffer.concat([Buffer.from('quv-driver/history-profile/v1/chunk-key'), Buffer.from(instance),
    Buffer.from([0, 0, 0, 0, 0, 0, 0, Number(keyVersion)])]);
  const chunkKey = Buffer.from(hkdfSync('sha256', key, Buffer.from(chunkId, 'hex'), info, 32));
  let counter = 0n;
  for (const record of items.slice(1)) {
    if (!(record instanceof Tag) || Number(record.tag) !== 16) fail('record tag');
    const [prot, unprot, ciphertext] = record.contents;
    if (!Buffer.from(prot).equals(Buffer.from([0xa1, 0x01, 0x18, 0x18]))) fail('protected header');
    const iv = Buffer.from(unprot instanceof Map ? unprot.get(5) : unprot[5]);
    if (iv.length !== 12 || !iv.subarray(0, 4).equals(Buffer.from(prefix))) fail('iv prefix');
    if (iv.readBigUInt64BE(4) !== counter) fail(`iv counter ${iv.readBigUInt64BE(4)} != ${counter}`);
    counter += 1n;
    const aad = Buffer.from(encode(['Encrypt0', u8(prot), u8(headerBytes)]));
    const ct = Buffer.from(ciphertext);
    const d = createDecipheriv('chacha20-poly1305', chunkKey, iv, { authTagLength: 16 });
    d.setAAD(aad);
    d.setAuthTag(ct.subarray(ct.length - 16));
    let plain;
    try { plain = Buffer.concat([d.update(ct.subarray(0, ct.length - 16)), d.final()]); } catch { fail('tag'); }
    events.push(JSON.parse(plain.toString('utf8')));
  }
}
console.log(JSON.stringify({ events }));
