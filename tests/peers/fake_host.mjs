// A host that speaks the service's framing but misbehaves as a test asks:
// it pushes and answers another id before its `hello`, greets with the
// protocol given by --protocol (default 2), lists one project and the
// threads "silent" (a prompt to it is never answered) and "odd" (every
// request on it is answered with a reply of the wrong kind), and answers
// every other request with `ok`. With --mute it accepts connections and never
// greets. Prints "LISTEN <port>", then "AUTH <Authorization header or ->"
// for each connection; exits when stdin closes.
import http from 'node:http';
import { createRequire } from 'node:module';

const { WebSocketServer } = createRequire(import.meta.url)('ws');
const args = process.argv.slice(2);
const protocol = Number(args[args.indexOf('--protocol') + 1] || 2);
const mute = args.includes('--mute');

const thread = (id) => ({
  id, project_id: 'p1', cwd: '/srv/app', name: `${id} thread`, model: 'm1', created_at: 1, updated_at: 2,
  entry_count: 0, archived: false,
});

const server = http.createServer((req, res) => res.writeHead(404).end());
const wss = new WebSocketServer({ server, maxPayload: 64 << 20 });
wss.on('connection', (ws, req) => {
  console.log(`AUTH ${req.headers.authorization ?? '-'}`);
  if (mute) return;
  ws.send(JSON.stringify({ type: 'threads', threads: [] }));
  ws.send(JSON.stringify({ type: 'ok', reply_to: 1 }));
  ws.send(JSON.stringify({ type: 'hello', host_name: 'fake', version: '9.9.9', service_id: 's', protocol }));
  ws.on('message', (data) => {
    const request = JSON.parse(data.toString());
    const reply = (body) => ws.send(JSON.stringify({ ...body, reply_to: request.id }));
    ws.send(JSON.stringify({ type: 'ok', reply_to: request.id + 1000 }));
    if (request.type === 'list_threads') return reply({ type: 'threads', threads: [thread('silent'), thread('odd')] });
    if (request.type === 'list_projects') {
      return reply({ type: 'projects', projects: [{ id: 'p1', path: '/srv/app', origin: null, created_at: 1 }] });
    }
    if (request.type === 'prompt' && request.thread_id === 'silent') return undefined;
    if (request.thread_id === 'odd') return reply({ type: 'search', hits: [] });
    return reply({ type: 'ok' });
  });
});
server.listen(0, '127.0.0.1', () => console.log(`LISTEN ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
