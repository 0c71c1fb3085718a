// Stand-in for a driver's envelope HTTP listener, to test the controller's
// client: it opens connections and answers each exchange with the next
// behaviour a test queued, recording every request. It binds 127.0.0.1 on
// a port it picks, prints "LISTEN <port>", and exits when its stdin closes.
//
//   --min N --max N --no-cancel   the capabilities the open route advertises
//
// Control API (JSON):
//   POST /_control/queue     a Behaviour, used by the next exchange
//   GET  /_control/requests  every route call so far: method, url, generation, body
//
// Behaviour: {reply: {...}} answers with that reply envelope, its
// request_id taken from the request unless the reply gives one (and its
// envelope_version 1 unless given; with "upper_id": true it is the
// request's in upper case); {close: true} destroys the socket
// without answering; {hang: true} never answers (the socket is destroyed
// when the request is cancelled). An exchange with nothing queued answers
// ok with the arguments as result.
import http from 'node:http';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const capabilities = {
  maximum_envelope_version: option('--max', 1),
  minimum_envelope_version: option('--min', 1),
  supports_cancellation: !args.includes('--no-cancel'),
};
const connectionId = '0b6b2a5e-4a39-4d1c-9f43-35b0c2c6d0a1';
const generation = '7a3f0c1e-9d2b-4e5f-8a6c-1b2d3e4f5a6b';
const behaviours = [];
const requests = [];
const hanging = new Map();

function send(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

const server = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => (body += chunk));
  req.on('end', () => {
    if (req.url === '/_control/queue') {
      behaviours.push(JSON.parse(body));
      return send(res, 200, { ok: true });
    }
    if (req.url === '/_control/requests') return send(res, 200, requests);
    requests.push({ method: req.method, url: req.url, generation: req.headers['x-quv-driver-generation'] ?? null, body });
    const base = `/v1/connections/${connectionId}`;
    if (req.method === 'POST' && req.url === '/v1/connections') {
      return send(res, 200, { capabilities, connection_id: connectionId, generation, public_session: 'http-x' });
    }
    if (req.method === 'DELETE' && req.url === base) return send(res, 200, { ok: true });
    if (req.method === 'POST' && req.url === `${base}/cancel`) {
      const { request_id: id } = JSON.parse(body);
      hanging.get(id)?.destroy();
      hanging.delete(id);
      return send(res, 200, { ok: true });
    }
    if (req.method === 'POST' && req.url === `${base}/exchange`) {
      const envelope = JSON.parse(body);
      const behaviour = behaviours.shift() ?? { reply: { ok: true, result: envelope.arguments ?? null, completion_known: true } };
      if (behaviour.close) return req.socket.destroy();
      if (behaviour.hang) return hanging.set(envelope.request_id, req.socket);
      const id = behaviour.upper_id ? envelope.request_id.toUpperCase() : envelope.request_id;
      return send(res, 200, { envelope_version: 1, request_id: id, ...behaviour.reply });
    }
    send(res, 404, { error: 'unknown_route' });
  });
});

server.listen(0, '127.0.0.1', () => console.log(`LISTEN ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
