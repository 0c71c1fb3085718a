// A Node `ws` server that speaks the host's framing for benchmarks: `hello`
// first, every request answered tied by `reply_to`, and a "broadcast" search
// that pushes `limit` messages to every connection (each serialised once).
// An optional file of JSON lines gives canned replies: a request whose type
// is `list_<x>` is answered with the line whose type is `<x>`, its
// `reply_to` set to the request's id and serialised anew; any other request
// gets `ok`. Prints "LISTEN <port>"; exits when stdin closes.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const { WebSocketServer } = createRequire(import.meta.url)('ws');
const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 << 20 });
const hello = JSON.stringify({ type: 'hello', host_name: 'node', version: '0.0.12', service_id: '', protocol: 2 });
const canned = new Map();
if (process.argv[2]) {
  for (const line of readFileSync(process.argv[2], 'utf8').split('\n')) {
    if (!line) continue;
    const reply = JSON.parse(line);
    canned.set(`list_${reply.type}`, reply);
  }
}

server.on('connection', (ws) => {
  ws.send(hello);
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    let request;
    try {
      request = JSON.parse(data.toString());
    } catch (e) {
      ws.send(JSON.stringify({ type: 'error', reply_to: null, message: `bad request: ${e.message}` }));
      return;
    }
    if (request.type === 'search_threads' && request.query === 'broadcast') {
      for (let n = 0; n < request.limit; ++n) {
        const push = JSON.stringify({ type: 'push', n });
        for (const client of server.clients) client.send(push);
      }
    }
    const reply = canned.get(request.type);
    if (reply) {
      reply.reply_to = request.id;
      ws.send(JSON.stringify(reply));
      return;
    }
    ws.send(JSON.stringify({ type: 'ok', reply_to: request.id }));
  });
});
server.on('listening', () => process.stdout.write(`LISTEN ${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
