// A host that speaks the service's framing but misbehaves as a test asks:
// it pushes and answers another id before its `hello` (unless --hello-first),
// greets with the protocol given by --protocol (default 2), lists one project
// and the threads "silent" (a prompt to it is never answered) and "odd"
// (every request on it is answered with a reply of the wrong kind), answers
// a request naming the thread "late" only once the next request comes, just
// before that one's reply, one naming "refusing" with an `error`, closes the
// connection on one naming "gone", and answers every other request with
// `ok`. With --mute it accepts connections and never greets; with
// --refuse STATUS it answers the upgrade with that
// HTTP status and the body given by --body; --junk sends a 500-byte frame
// that is no message after the hello, --junk-frames N that many short ones,
// --twice a second hello, --bad-utf8 a text frame that is not UTF-8
// (on every connection); --long N gives the thread "silent" a name of N
// characters ("long name www…") and a log of one entry whose text is that
// long ("long text www…"), --stream N follows the first get_thread of it
// with a thread list that has it running, a text event at block
// 4,000,000,000, N lines of a MiB streamed to one block ("streamed sss…"),
// and a list that renames "odd" "streamed all"; --port picks the port,
// --tls DIR serves wss with DIR's cert.pem and key.pem; --bad-records
// lists 10,006 threads more, one named with a lone surrogate escape
// ("lone \ud800 name") and one with a right-to-left override, and gives
// "silent" a log of "before the odd ones", an entry whose body cannot be
// read, "after the odd ones" and a call of a tool whose input nests 130
// levels deep; --threads N lists N threads more. Prints "LISTEN
// <port>", then "AUTH <Authorization header or ->" for each connection,
// --nonsense N answers every request of the first N connections with a
// message that lacks its fields, --revoke closes the first connection after
// its hello as the service closes one whose key was revoked (1008, "API key
// revoked") and refuses every later one as it refuses an unknown key,
// "REQUEST <type> <id>" for each request (a prompt adds its mode) and "CLOSE"
// when a client ends its connection; --running ID lists that thread running;
// exits when stdin closes.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { createRequire } from 'node:module';

const { WebSocketServer } = createRequire(import.meta.url)('ws');
const args = process.argv.slice(2);
const option = (name) => (args.includes(name) ? args[args.indexOf(name) + 1] : undefined);
const protocol = Number(option('--protocol') || 2);
const mute = args.includes('--mute');
const refuse = option('--refuse');
const body = option('--body') ?? '';
const helloFirst = args.includes('--hello-first');
const long = Number(option('--long') || 0);
const junkFrames = Number(option('--junk-frames') || 0);
const stream = Number(option('--stream') || 0);
const badRecords = args.includes('--bad-records');
const runningId = option('--running');
const nonsense = Number(option('--nonsense') || 0);
const revoke = args.includes('--revoke');
let connections = 0;
const longText = (what) => `long ${what} ${'w'.repeat(Math.max(0, long - what.length - 6))}`;

const thread = (id) => ({
  id, project_id: 'p1', cwd: '/srv/app', name: long && id === 'silent' ? longText('name') : `${id} thread`, model: 'm1',
  created_at: 1, updated_at: 2, entry_count: long && id === 'silent' ? 1 : 0, archived: false,
  ...(id === runningId ? { running_since: 1 } : {}),
});
const userEntry = (seq, text) => ({
  seq, id: `00000000000000a${seq}`, parent_id: seq > 1 ? `00000000000000a${seq - 1}` : null, at: seq,
  body: { type: 'user', content: [{ type: 'text', text }] },
});
let deep = {};
for (let i = 0; i < 130; i += 1) deep = { d: deep };
const oddEntries = [
  userEntry(1, 'before the odd ones'),
  { ...userEntry(2, ''), body: { type: 'user', content: 7 } },
  userEntry(3, 'after the odd ones'),
  { ...userEntry(4, ''), body: {
    type: 'assistant', content: [{ type: 'tool_call', id: 'c1', name: 'deep_tool', input: deep }], model: 'm1',
    provider: 'p', api: 'anthropic', effort: null, usage: { input: 0, output: 0, cache_read: 0, cache_write: 0,
      cost: { input: 0, output: 0, cache_read: 0, cache_write: 0 } }, stop: 'tool_use', error: null, duration_ms: 1 } },
];
const entries = (id) => {
  if (badRecords && id === 'silent') return oddEntries;
  return long && id === 'silent'
    ? [{ seq: 1, id: '00000000000000a1', parent_id: null, at: 1, body: { type: 'user', content: [{ type: 'text', text: longText('text') }] } }]
    : [];
};
const manyThreads = [
  ...(badRecords ? [{ ...thread('lone'), name: 'lone \ud800 name', updated_at: 9 },
    { ...thread('bidi'), name: 'bidi \u202eeman\u202c name', updated_at: 8 }] : []),
  ...Array.from({ length: Number(option('--threads') || (badRecords ? 10_004 : 0)) },
    (_, i) => ({ ...thread(`t${i}`), updated_at: 1 })),
];
const hello = { type: 'hello', host_name: 'fake', version: '9.9.9', service_id: 's', protocol };

const tls = option('--tls');
const notFound = (req, res) => res.writeHead(404).end();
const server = tls
  ? https.createServer({ cert: fs.readFileSync(`${tls}/cert.pem`), key: fs.readFileSync(`${tls}/key.pem`) }, notFound)
  : http.createServer(notFound);
const wss = new WebSocketServer({ noServer: true, maxPayload: 64 << 20 });
server.on('upgrade', (req, socket, head) => {
  console.log(`AUTH ${req.headers.authorization ?? '-'}`);
  connections += 1;
  req.number = connections;
  const refusal = refuse ?? (revoke && connections > 1 ? '401' : undefined);
  if (refusal) {
    const text = refuse ? body : 'unknown key';
    socket.end(`HTTP/1.1 ${refusal} ${http.STATUS_CODES[refusal]}\r\nContent-Type: text/plain\r\n`
      + `Content-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});
wss.on('connection', (ws, req) => {
  ws.on('close', () => console.log('CLOSE'));
  if (mute) return;
  if (!helloFirst) {
    ws.send(JSON.stringify({ type: 'threads', threads: [] }));
    ws.send(JSON.stringify({ type: 'ok', reply_to: 1 }));
  }
  ws.send(JSON.stringify(hello));
  if (revoke) return ws.close(1008, 'API key revoked');
  const talksNonsense = req.number <= nonsense;
  // 500 bytes, with a two-byte character across byte 200.
  if (args.includes('--junk')) ws.send(`${'x'.repeat(199)}é${'y'.repeat(299)}`);
  for (let i = 0; i < junkFrames; i += 1) ws.send(`junk ${i}`);
  if (args.includes('--twice')) ws.send(JSON.stringify(hello));
  if (args.includes('--bad-utf8')) ws.send(Buffer.from([0x7b, 0xff, 0xfe, 0x7d]), { binary: false });
  ws.on('message', (data) => {
    const request = JSON.parse(data.toString());
    console.log(`REQUEST ${request.type} ${request.id}${request.type === 'prompt' ? ` ${request.mode}` : ''}`);
    const reply = (message) => ws.send(JSON.stringify({ ...message, reply_to: request.id }));
    // A list of the kind asked for, without its list.
    if (talksNonsense) return reply({ type: request.type.replace(/^list_/, '') });
    if (ws.late) ws.send(ws.late);
    ws.late = undefined;
    ws.send(JSON.stringify({ type: 'ok', reply_to: request.id + 1000 }));
    if (request.thread_id === 'late') {
      ws.late = JSON.stringify({ type: 'ok', reply_to: request.id });
      return undefined;
    }
    if (request.thread_id === 'gone') return ws.close();
    if (request.thread_id === 'refusing') return reply({ type: 'error', message: 'no such thread' });
    if (request.type === 'list_threads') {
      return reply({ type: 'threads', threads: [thread('silent'), thread('odd'), ...manyThreads] });
    }
    if (request.type === 'list_projects') {
      return reply({ type: 'projects', projects: [{ id: 'p1', path: '/srv/app', origin: null, created_at: 1 }] });
    }
    if ((long || badRecords) && request.type === 'get_thread') {
      reply({ type: 'thread', thread_id: request.thread_id, entries: entries(request.thread_id) });
      const live = (index, delta) => ws.send(JSON.stringify({
        type: 'event', thread_id: request.thread_id, event: { type: 'text', index, delta },
      }));
      // Once a connection: the lists that follow ask the desktop for the thread again.
      if (!stream || ws.streamed) return undefined;
      ws.streamed = true;
      const running = { ...thread('silent'), running_since: 1 };
      ws.send(JSON.stringify({ type: 'threads', threads: [running, thread('odd')] }));
      live(4_000_000_000, 'far');
      for (let i = 0; i < stream; i += 1) live(0, `streamed ${'s'.repeat((1 << 20) - 11)}\n`);
      ws.send(JSON.stringify({ type: 'threads', threads: [running, { ...thread('odd'), name: 'streamed all' }] }));
      return undefined;
    }
    if (request.type === 'prompt' && request.thread_id === 'silent') return undefined;
    if (request.thread_id === 'odd') return reply({ type: 'search', hits: [] });
    return reply({ type: 'ok' });
  });
});
server.listen(Number(option('--port') || 0), '127.0.0.1', () => console.log(`LISTEN ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
