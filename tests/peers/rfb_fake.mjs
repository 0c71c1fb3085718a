// An RFB server that plays a script given as JSON in argv[2], for the cases a
// real server will not produce. It binds 127.0.0.1, prints "LISTEN <port>",
// serves one connection, and prints one "RECV <json>" line for each thing the
// client sends, then "CLOSED" when the client hangs up; it exits when stdin
// closes.
//
// Script fields (all optional):
//   version   the 12 bytes it greets with (default "RFB 003.008\n")
//   types     security types offered (3.7 and 3.8), or, for 3.3, `chosen`
//   chosen    the 32-bit type a 3.3 server picks
//   refuse    a refusal reason ("repeat:<char>:<count>" for a long one)
//   ard       {user, password}: the Mac login it accepts (type 30)
//   ard_length   instead: the generator and this key length, then nothing
//   fail      a failed SecurityResult with this reason
//   width, height   the ServerInit size (default 64 x 48)
//   frames    per update request, the list of messages it answers with:
//             {rects: [{x, y, w, h, rgb: [r, g, b]} | {desktop: [w, h]} |
//             {x, y, w, h, encoding}]}, {bell: 1}, {cut: <bytes>},
//             {colours: <count>}, {raw: [bytes]}, {close: 1} (hangs up)
//   after     messages sent right after ServerInit, before any request
//   chatter   when frames run out, bells every 20 ms until the client leaves
import net from 'node:net';
import crypto from 'node:crypto';

const script = JSON.parse(process.argv[2] ?? '{}');
const log = (what) => console.log(`RECV ${JSON.stringify(what)}`);

const text = (s) => {
  const m = /^repeat:(.):(\d+)$/.exec(s);
  return Buffer.from(m ? m[1].repeat(Number(m[2])) : s);
};
const u16 = (v) => { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; };
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v >>> 0); return b; };
const reason = (s) => { const t = text(s); return Buffer.concat([u32(t.length), t]); };

// Reads exact byte counts from a socket.
function reader(socket) {
  let buffered = Buffer.alloc(0);
  let waiting = null;
  const pump = () => {
    if (waiting && buffered.length >= waiting.n) {
      const { n, resolve } = waiting;
      waiting = null;
      const out = buffered.subarray(0, n);
      buffered = buffered.subarray(n);
      resolve(out);
    }
  };
  socket.on('data', (d) => { buffered = Buffer.concat([buffered, d]); pump(); });
  socket.on('close', () => { if (waiting) waiting.reject(new Error('closed')); waiting = null; });
  return (n) => new Promise((resolve, reject) => {
    if (socket.destroyed && buffered.length < n) return reject(new Error('closed'));
    waiting = { n, resolve, reject };
    pump();
  });
}

let width = script.width ?? 64;
let height = script.height ?? 48;

function message(m) {
  if (m.raw) return Buffer.from(m.raw);
  if (m.bell) return Buffer.from([2]);
  if (m.cut !== undefined) return Buffer.concat([Buffer.from([3, 0, 0, 0]), u32(m.cut), Buffer.alloc(m.cut, 0x41)]);
  if (m.colours !== undefined) {
    return Buffer.concat([Buffer.from([1, 0]), u16(0), u16(m.colours), Buffer.alloc(6 * m.colours, 7)]);
  }
  const parts = [Buffer.from([0, 0]), u16(m.rects.length)];
  for (const r of m.rects) {
    if (r.desktop) {
      [width, height] = r.desktop;
      parts.push(u16(0), u16(0), u16(width), u16(height), u32(-223));
      continue;
    }
    const header = Buffer.concat([u16(r.x), u16(r.y), u16(r.w), u16(r.h)]);
    if (r.encoding !== undefined) {
      parts.push(header, u32(r.encoding));
      continue;
    }
    const pixels = Buffer.alloc(r.w * r.h * 4);
    for (let i = 0; i < r.w * r.h; i++) {
      pixels[i * 4] = r.rgb[2];  // blue, green, red, unused
      pixels[i * 4 + 1] = r.rgb[1];
      pixels[i * 4 + 2] = r.rgb[0];
      pixels[i * 4 + 3] = 0x99;
    }
    parts.push(header, u32(0), pixels);
  }
  return Buffer.concat(parts);
}

async function ard(socket, read) {
  const dh = crypto.getDiffieHellman('modp2');
  dh.generateKeys();
  const prime = dh.getPrime();
  const length = prime.length;
  const pad = (b) => Buffer.concat([Buffer.alloc(length - b.length), b]);
  socket.write(Buffer.concat([u16(2), u16(length), prime, pad(dh.getPublicKey())]));
  const response = await read(128 + length);
  const secret = pad(dh.computeSecret(response.subarray(128)));
  const key = crypto.createHash('md5').update(secret).digest();
  const decipher = crypto.createDecipheriv('aes-128-ecb', key, null).setAutoPadding(false);
  const plain = Buffer.concat([decipher.update(response.subarray(0, 128)), decipher.final()]);
  const field = (b) => b.subarray(0, b.indexOf(0)).toString();
  const seen = { user: field(plain.subarray(0, 64)), password: field(plain.subarray(64)), length: response.length };
  log({ ard: seen });
  return seen.user === script.ard.user && seen.password === script.ard.password;
}

async function serve(socket) {
  const read = reader(socket);
  socket.write(script.version ?? 'RFB 003.008\n');
  const version = (await read(12)).toString();
  log({ version });
  const minor = Number(version.slice(8, 11));
  let type;
  if (minor === 3) {
    if (script.refuse) return socket.write(Buffer.concat([u32(0), reason(script.refuse)]));
    type = script.chosen ?? 1;
    socket.write(u32(type));
  } else {
    if (script.refuse) return socket.write(Buffer.concat([Buffer.from([0]), reason(script.refuse)]));
    const types = script.types ?? [1];
    socket.write(Buffer.from([types.length, ...types]));
    type = (await read(1))[0];
    log({ type });
  }
  if (type === 30 && script.ard_length !== undefined) {
    return socket.write(Buffer.concat([u16(2), u16(script.ard_length)]));
  }
  let ok = true;
  if (type === 30) ok = await ard(socket, read);
  if (type === 2) { socket.write(crypto.randomBytes(16)); await read(16); }
  if (script.fail) ok = false;
  if (type !== 1 || minor === 8) {
    if (!ok) {
      socket.write(Buffer.concat([u32(1), minor === 8 ? reason(script.fail ?? 'wrong login') : Buffer.alloc(0)]));
      return socket.end();
    }
    socket.write(u32(0));
  }
  log({ shared: (await read(1))[0] });
  const name = Buffer.from('fake desktop');
  socket.write(Buffer.concat([u16(width), u16(height), Buffer.alloc(16), u32(name.length), name]));
  for (const m of script.after ?? []) socket.write(message(m));
  const frames = [...(script.frames ?? [])];
  let chattering = null;
  for (;;) {
    const kind = (await read(1))[0];
    if (kind === 0) {
      log({ pixel_format: [...(await read(19))] });
    } else if (kind === 2) {
      const head = await read(3);
      const count = head.readUInt16BE(1);
      const list = await read(4 * count);
      log({ encodings: Array.from({ length: count }, (_, i) => list.readInt32BE(i * 4)) });
    } else if (kind === 3) {
      const b = await read(9);
      log({ update: { incremental: b[0], x: b.readUInt16BE(1), y: b.readUInt16BE(3), w: b.readUInt16BE(5), h: b.readUInt16BE(7) } });
      const next = frames.shift();
      for (const m of next ?? []) {
        if (m.close) socket.end();
        else socket.write(message(m));
      }
      if (frames.length === 0 && script.chatter && !chattering) {
        chattering = setInterval(() => socket.writable && socket.write(Buffer.from([2])), 20);
        socket.on('close', () => clearInterval(chattering));
      }
    } else if (kind === 4) {
      const b = await read(7);
      log({ key: { down: b[0], keysym: b.readUInt32BE(3) } });
    } else if (kind === 5) {
      const b = await read(5);
      log({ pointer: { buttons: b[0], x: b.readUInt16BE(1), y: b.readUInt16BE(3) } });
    } else {
      log({ unknown: kind });
    }
  }
}

const server = net.createServer((socket) => {
  server.close();
  serve(socket).catch(() => {});
  socket.on('error', () => {});
  socket.on('close', () => console.log('CLOSED'));
});
server.listen(0, '127.0.0.1', () => console.log(`LISTEN ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
