// Stand-in for the user's model proxy. Speaks the real wire on the routes the
// agent uses and answers each request with the next reply a test queued for
// that route; anything unscripted gets 418. It binds 127.0.0.1 on a port it
// picks, prints "LISTEN <port>", and exits when its stdin closes. With
// --tls CERT KEY it speaks HTTPS instead (the price catalogue's stand-in).
//
// Control API (JSON):
//   POST /_control/queue     {"route": "POST /v1/messages", "reply": Reply};
//                            each reply answers one request (400 for a bad one)
//   GET  /_control/requests  every request so far: method, url, raw headers in
//                            order (pairs), body
//   POST /_control/reset     forget replies and requests
//   POST /_control/release   {"hold": name}: lets the replies held under
//                            that name go on
//
// Reply: {status?, headers?: [[name, value], ...], then one body form:
//   json: value | body: text | body_base64: bytes | events: [{event?, data}]
//   (data: a string, or a value written as JSON) with eol?: "\n" | "\r\n";
//   split?: [byte offsets] cutting the body into pieces (inside a UTF-8
//   character or between CR and LF as a test likes), delay_ms?: pause before
//   each piece, hold?: a name the reply waits under, before it starts,
//   until a release of it, hold_rest?: a name the pieces after the first
//   wait under, until a release of it, then end?: "close" (default) | "reset" | "stall" |
//   "endless" (the last piece written again and again, as fast as the client
//   reads, until it goes away)}
import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';

const queues = new Map();
let requests = [];
// Released or waited on by name: {released, release}.
const holds = new Map();
function holdOf(name) {
  if (!holds.has(name)) {
    let release;
    const released = new Promise((r) => { release = r; });
    holds.set(name, { released, release });
  }
  return holds.get(name);
}

function eventStreamBytes(events, eol = '\n') {
  let text = '';
  for (const ev of events) {
    if (ev.event !== undefined) text += `event: ${ev.event}${eol}`;
    const data = typeof ev.data === 'string' ? ev.data : JSON.stringify(ev.data);
    for (const line of data.split('\n')) text += `data: ${line}${eol}`;
    text += eol;
  }
  return Buffer.from(text, 'utf8');
}

function bodyOf(reply) {
  if (reply.events) return eventStreamBytes(reply.events, reply.eol);
  if (reply.json !== undefined) return Buffer.from(JSON.stringify(reply.json), 'utf8');
  if (reply.body_base64 !== undefined) return Buffer.from(reply.body_base64, 'base64');
  return Buffer.from(reply.body ?? '', 'utf8');
}

function defaultHeaders(reply) {
  if (reply.events) return [['content-type', 'text/event-stream']];
  if (reply.json !== undefined) return [['content-type', 'application/json']];
  return [];
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function answer(res, reply) {
  if (reply.hold !== undefined) await holdOf(reply.hold).released;
  const body = bodyOf(reply);
  const headers = reply.headers ?? defaultHeaders(reply);
  res.writeHead(reply.status ?? 200, headers.flat());
  res.flushHeaders();
  const cuts = [...(reply.split ?? []), body.length];
  let at = 0;
  for (const cut of cuts) {
    if (at > 0 && reply.hold_rest !== undefined) await holdOf(reply.hold_rest).released;
    if (reply.delay_ms) await sleep(reply.delay_ms);
    if (cut > at) {
      res.write(body.subarray(at, cut));
      // Let each piece leave on its own.
      await new Promise((r) => setImmediate(r));
      at = cut;
    }
  }
  const end = reply.end ?? 'close';
  if (end === 'endless') {
    const piece = body.subarray(cuts.length > 1 ? cuts.at(-2) : 0);
    while (!res.destroyed && piece.length > 0) {
      if (res.write(piece)) continue;
      await new Promise((resolve) => {
        const done = () => { res.off('drain', done); res.off('close', done); resolve(); };
        res.on('drain', done);
        res.on('close', done);
      });
    }
    return;
  }
  if (end === 'reset') res.socket.destroy();
  else if (end === 'close') res.end();
  // "stall": leave the answer open until the client goes away
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

const tls = process.argv.indexOf('--tls');
const handler = async (req, res) => {
  const body = await readBody(req);
  if (req.url.startsWith('/_control/')) {
    res.setHeader('content-type', 'application/json');
    if (req.method === 'POST' && req.url === '/_control/queue') {
      // A bad request is answered, never the end of the stand-in.
      let route, reply;
      try {
        ({ route, reply } = JSON.parse(body));
        if (typeof route !== 'string' || typeof reply !== 'object' || reply === null) throw new Error('want {"route": "METHOD /path", "reply": {...}}');
      } catch (err) {
        res.statusCode = 400;
        return res.end(JSON.stringify({ error: `not a queue request: ${err.message}` }));
      }
      if (!queues.has(route)) queues.set(route, []);
      queues.get(route).push(reply);
      return res.end('{}');
    }
    if (req.method === 'GET' && req.url === '/_control/requests') return res.end(JSON.stringify(requests));
    if (req.method === 'POST' && req.url === '/_control/release') {
      holdOf(JSON.parse(body).hold).release();
      return res.end('{}');
    }
    if (req.method === 'POST' && req.url === '/_control/reset') {
      queues.clear();
      requests = [];
      for (const hold of holds.values()) hold.release();
      holds.clear();
      return res.end('{}');
    }
    res.statusCode = 404;
    return res.end('{}');
  }
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  requests.push({ method: req.method, url: req.url, headers, body });
  const queue = queues.get(`${req.method} ${req.url}`);
  const reply = queue?.shift();
  if (!reply) {
    res.writeHead(418, { 'content-type': 'text/plain' });
    return res.end(`nothing scripted for ${req.method} ${req.url}`);
  }
  answer(res, reply).catch(() => res.destroy());
};
const server =
  tls >= 0
    ? https.createServer({ cert: readFileSync(process.argv[tls + 1]), key: readFileSync(process.argv[tls + 2]) }, handler)
    : http.createServer(handler);

server.keepAliveTimeout = 1000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTEN ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
process.stdin.resume();
