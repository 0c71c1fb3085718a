// A scriptable WebSocket and HTTP client for tests: reads one JSON command per
// line on stdin and prints one JSON event per line on stdout.
//
//   {"op":"open","name":"a","url":"ws://…","headers":{…}}  -> open | refused | error
//   {"op":"send","name":"a","text":"…"}, {"op":"binary","name":"a"}
//   {"op":"pause","name":"a"}, {"op":"resume","name":"a"}  stop / go on reading the socket
//   {"op":"close","name":"a"}                               -> close (code, reason)
//   {"op":"http","name":"h","url":"http://…","method":"…","headers":{…}} -> http
// Every server message arrives as {"name":…,"event":"message","text":…}.
// Exits when stdin closes.
import http from 'node:http';
import readline from 'node:readline';
import WebSocket from 'ws';

const sockets = new Map();
const emit = (event) => process.stdout.write(JSON.stringify(event) + '\n');

function readBody(res, done) {
  let body = '';
  res.setEncoding('utf8');
  res.on('data', (chunk) => { body += chunk; });
  res.on('end', () => done(body));
}

function open({ name, url, headers }) {
  const ws = new WebSocket(url, { headers: headers ?? {}, maxPayload: 256 << 20 });
  sockets.set(name, ws);
  ws.on('open', () => emit({ name, event: 'open' }));
  ws.on('message', (data, isBinary) => {
    emit({ name, event: 'message', binary: isBinary, text: isBinary ? '' : data.toString('utf8') });
  });
  ws.on('close', (code, reason) => emit({ name, event: 'close', code, reason: reason.toString('utf8') }));
  ws.on('unexpected-response', (req, res) => {
    readBody(res, (body) => emit({ name, event: 'refused', status: res.statusCode, headers: res.headers, body }));
  });
  ws.on('error', (err) => {
    if (!String(err.message).startsWith('Unexpected server response')) emit({ name, event: 'error', message: err.message });
  });
}

function request({ name, url, method, headers }) {
  const req = http.request(url, { method, headers: headers ?? {} }, (res) => {
    readBody(res, (body) => emit({ name, event: 'http', status: res.statusCode, headers: res.headers, body }));
  });
  req.on('error', (err) => emit({ name, event: 'error', message: err.message }));
  req.end();
}

const commands = {
  open,
  http: request,
  send: ({ name, text }) => sockets.get(name).send(text),
  binary: ({ name }) => sockets.get(name).send(Buffer.from([1, 2, 3])),
  pause: ({ name }) => sockets.get(name)._socket.pause(),
  resume: ({ name }) => sockets.get(name)._socket.resume(),
  close: ({ name }) => sockets.get(name).close(),
};

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (!line.trim()) return;
  const command = JSON.parse(line);
  commands[command.op](command);
});
lines.on('close', () => {
  for (const ws of sockets.values()) ws.terminate();
  process.exit(0);
});
