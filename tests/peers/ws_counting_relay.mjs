// A WebSocket relay in front of a real service that counts the requests
// passing through it by type: a client points at the relay as if it were
// the service. Run as `node ws_counting_relay.mjs ws://127.0.0.1:<port>` (no path);
// it binds 127.0.0.1 on a port it picks, prints "LISTEN <port>", and exits
// when its stdin closes.
//
//   GET  /_count?type=list_dirs  -> {"count": n}, the client's requests of that type so far
//   POST /_refuse {"type": "list_dirs", "message": "bad request: …"}: from then on
//        the relay answers requests of that type itself with that error, as an
//        older service would, and passes them on no more
//
// Each connection opens its own upstream with the client's path and
// headers; the handshake completes only once the upstream has accepted, and
// an upstream refusal is passed back with its status.
import http from 'node:http';
import WebSocket, { WebSocketServer } from 'ws';

const target = process.argv[2];
const counts = new Map();
const hopByHop = new Set(['host', 'connection', 'upgrade', 'sec-websocket-key', 'sec-websocket-version',
  'sec-websocket-extensions']);

const refused = new Map();

// The request's type and id, counted; none for what is not a JSON request.
function countRequest(data, isBinary) {
  if (isBinary) return null;
  try {
    const request = JSON.parse(data.toString('utf8'));
    if (typeof request.type !== 'string') return null;
    counts.set(request.type, (counts.get(request.type) ?? 0) + 1);
    return request;
  } catch {
    return null;  // not JSON: the service answers it
  }
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

const wss = new WebSocketServer({ noServer: true, maxPayload: 256 << 20 });
const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://relay');
  if (req.method === 'GET' && url.pathname === '/_count') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ count: counts.get(url.searchParams.get('type')) ?? 0 }));
    return;
  }
  if (req.method === 'POST' && url.pathname === '/_refuse') {
    const { type, message } = JSON.parse(await readBody(req));
    refused.set(type, message);
    res.writeHead(200);
    res.end();
    return;
  }
  res.writeHead(404);
  res.end();
});

server.on('upgrade', (req, socket, head) => {
  const headers = Object.fromEntries(Object.entries(req.headers).filter(([name]) => !hopByHop.has(name)));
  const upstream = new WebSocket(target + req.url, {
    headers, maxPayload: 256 << 20, perMessageDeflate: false,
  });
  upstream.on('unexpected-response', (_, res) => {
    socket.end(`HTTP/1.1 ${res.statusCode} ${res.statusMessage}\r\nconnection: close\r\ncontent-length: 0\r\n\r\n`);
  });
  upstream.on('error', () => socket.destroy());
  upstream.on('open', () => {
    wss.handleUpgrade(req, socket, head, (client) => {
      client.on('message', (data, isBinary) => {
        const request = countRequest(data, isBinary);
        if (request && refused.has(request.type)) {
          client.send(JSON.stringify({ type: 'error', reply_to: request.id, message: refused.get(request.type) }));
        } else if (upstream.readyState === WebSocket.OPEN) {
          upstream.send(data, { binary: isBinary });
        }
      });
      upstream.on('message', (data, isBinary) => {
        if (client.readyState === WebSocket.OPEN) client.send(data, { binary: isBinary });
      });
      const closeBoth = () => {
        client.terminate();
        upstream.terminate();
      };
      client.on('close', closeBoth);
      upstream.on('close', closeBoth);
      client.on('error', closeBoth);
      upstream.on('error', closeBoth);
    });
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTEN ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
