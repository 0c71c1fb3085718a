// A scripted stand-in for a browser's DevTools endpoint, for the client's
// tests: a `ws` server that speaks the command and reply framing and misbehaves
// on request, a raw listener that accepts and never answers, and raw HTTP
// listeners that answer the version probe in each of the ways a browser (or
// something else on its port) might.
//
// Prints "LISTEN <port>" for the WebSocket server, then "PORT <name> <port>"
// for the never-answering listener ("hang") and each probe case, then
// "READY". Exits when stdin closes.
//
// Methods of the WebSocket server (every command's id is recorded):
//   Page.enable, Silent.*   never answered (Page.enable answered {} once Fake.pageEnable said so)
//   Target.attachToTarget   {"sessionId": "S<n>"} for a target id that begins "T-" (n counts the
//                           attaches), else {}
//   Fake.pageEnable         Page.enable from now on: params.mode "answer" or "silent"
//   Fake.methods            {"methods": this connection's methods since its last Fake.methods}
//   Target.getTargets       {"targetInfos": []}; an error or nothing as Fake.probes says
//   Page.getFrameTree       a top frame at http://fake.test/frame; in session "alerting" the page opens an
//                           alert instead (Page.javascriptDialogOpening) and answers nothing; in session
//                           "navigating" (a page a navigation holds) nothing; in session "first" (a tab's
//                           first document before its navigation commits) a top frame without a URL
//   DOMSnapshot.captureSnapshot, Page.getLayoutMetrics
//                           {}; in session "layout-fails" the snapshot is never answered and the
//                           metrics are refused
//   Accessibility.getFullAXTree  a tree of one web area named after params.frameId ("page" without
//                           one); refused in session "ax-fails"
//   Fake.axFrames           {"frames": the frameId of each tree asked for since the last Fake.axFrames,
//                           null without one}
//   Target.getTargetInfo    {"targetInfo": {"targetId": params.targetId, "url": "http://fake.test/target"}}
//   Fake.echo               {"id", "params", "sessionId", "raw"} as received
//   Fake.error              the reply {"id", "error": params.error}
//   Fake.frames             sends params.frames verbatim ("$ID" becomes the id), then {}; a frame
//                           {"binary": text} goes as a binary message, {"ping": text} as a ping
//   Fake.big                {"data": params.bytes bytes of "x"}
//   Fake.handshake          the upgrade request: method, url, httpVersion, rawHeaders
//   Fake.ids                per connection: the ids it received in order, and whether it is open
//   Fake.probes             Target.getTargets from now on: params.mode "answer", "error" or "silent";
//                           "answer" also answers the probes held silent so far
//   Fake.close              ends this connection without a close frame
//   Fake.hangUp             ends every connection to params.path so, then {}
//   Input.dispatchMouseEvent {}, or an error for the event Fake.mouse named
//   Fake.mouse              {"events": the mouse events' params since the last Fake.mouse};
//                           from now on the params.failAt-th event (1-based) is refused
//   DOM.focus               {}; refused in session "focus-refused"
//   Emulation.setEmulatedMedia {}; in session "gone" refused as an unknown session (-32001), in
//                           session "emulation-fails" with -32000
//   Runtime.callFunctionOn  {}; in a session "value:<JSON>" {"result": {"value": that JSON}}
//   Input.dispatchKeyEvent  {}; in a session "key-fails:<type>" the events of that type are refused
//   Fake.script             from now on params.method on session params.sessionId sends the events
//                           params.events (each an object), then the reply params.reply ({"result"}
//                           or {"error"}), or the first of params.replies while any is left; this
//                           before every rule above
//   anything else           {}
import net from 'node:net';
import { createRequire } from 'node:module';

const { WebSocketServer } = createRequire(import.meta.url)('ws');

const connections = [];
let probes = 'answer';
const heldProbes = [];
let mouse = [];
let failMouseAt = 0;
let pageEnable = 'silent';
let attaches = 0;
let axFrames = [];
const scripts = new Map();

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 256 << 20, perMessageDeflate: false });
wss.on('connection', (ws, req) => {
  const seen = { ids: [], methods: [], open: true, ws, handshake: { method: req.method, url: req.url, httpVersion: req.httpVersion,
                                       rawHeaders: req.rawHeaders } };
  connections.push(seen);
  ws.on('close', () => { seen.open = false; });
  const reply = (id, result) => ws.send(JSON.stringify({ id, result }));
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    let m;
    try {
      m = JSON.parse(data.toString());
    } catch {
      return;
    }
    seen.ids.push(m.id);
    if (m.method !== 'Fake.methods') seen.methods.push(m.method);
    const p = m.params ?? {};
    const scripted = scripts.get(`${m.method}|${m.sessionId ?? ''}`);
    if (scripted) {
      for (const event of scripted.events ?? []) ws.send(JSON.stringify(event));
      const next = scripted.replies?.length ? scripted.replies.shift() : scripted.reply;
      return ws.send(JSON.stringify({ id: m.id, ...next }));
    }
    if (m.method === 'Page.enable' && pageEnable === 'answer') return reply(m.id, {});
    if (m.method === 'Page.enable' || m.method.startsWith('Silent.')) return;
    switch (m.method) {
      case 'Target.getTargets':
        if (probes === 'error') ws.send(JSON.stringify({ id: m.id, error: { code: -32000, message: 'probe refused' } }));
        else if (probes === 'answer') reply(m.id, { targetInfos: [] });
        else heldProbes.push(() => reply(m.id, { targetInfos: [] }));
        return;
      case 'Page.getFrameTree':
        if (m.sessionId === 'alerting') {
          ws.send(JSON.stringify({ method: 'Page.javascriptDialogOpening', sessionId: m.sessionId,
                                   params: { type: 'alert', message: 'x' } }));
          return;
        }
        if (m.sessionId === 'navigating') return;
        if (m.sessionId === 'first') return reply(m.id, { frameTree: { frame: { id: 'F', url: '' } } });
        return reply(m.id, { frameTree: { frame: { id: 'F', url: 'http://fake.test/frame' } } });
      case 'DOMSnapshot.captureSnapshot':
        if (m.sessionId === 'layout-fails') return;
        return reply(m.id, {});
      case 'Page.getLayoutMetrics':
        if (m.sessionId === 'layout-fails') {
          return ws.send(JSON.stringify({ id: m.id, error: { code: -32000, message: 'no layout' } }));
        }
        return reply(m.id, {});
      case 'Accessibility.getFullAXTree':
        axFrames.push(p.frameId ?? null);
        if (m.sessionId === 'ax-fails') {
          return ws.send(JSON.stringify({ id: m.id, error: { code: -32000, message: 'no tree' } }));
        }
        return reply(m.id, { nodes: [{ nodeId: '1', role: { value: 'RootWebArea' }, name: { value: p.frameId ?? 'page' } }] });
      case 'Fake.axFrames': {
        const frames = axFrames;
        axFrames = [];
        return reply(m.id, { frames });
      }
      case 'Target.attachToTarget':
        return reply(m.id, String(p.targetId).startsWith('T-') ? { sessionId: `S${++attaches}` } : {});
      case 'Fake.script':
        scripts.set(`${p.method}|${p.sessionId ?? ''}`, { events: p.events, reply: p.reply, replies: p.replies });
        return reply(m.id, {});
      case 'Fake.pageEnable':
        pageEnable = p.mode;
        return reply(m.id, {});
      case 'Fake.methods': {
        const methods = seen.methods;
        seen.methods = [];
        return reply(m.id, { methods });
      }
      case 'Target.getTargetInfo':
        return reply(m.id, { targetInfo: { targetId: p.targetId, url: 'http://fake.test/target' } });
      case 'Fake.echo':
        return reply(m.id, { id: m.id, params: m.params, sessionId: m.sessionId, raw: data.toString() });
      case 'Fake.error':
        return ws.send(JSON.stringify({ id: m.id, error: p.error }));
      case 'Fake.frames':
        for (const frame of p.frames) {
          if (typeof frame === 'string') ws.send(frame.replaceAll('$ID', String(m.id)));
          else if ('binary' in frame) ws.send(Buffer.from(frame.binary), { binary: true });
          else ws.ping(frame.ping);
        }
        return reply(m.id, {});
      case 'Fake.big':
        return reply(m.id, { data: 'x'.repeat(p.bytes) });
      case 'Fake.handshake':
        return reply(m.id, seen.handshake);
      case 'Fake.ids':
        return reply(m.id, { connections: connections.map((c) => c.ids), open: connections.map((c) => c.open) });
      case 'Fake.probes':
        probes = p.mode;
        if (probes === 'answer') heldProbes.splice(0).forEach((answer) => answer());
        return reply(m.id, {});
      case 'Fake.close':
        return ws.terminate();
      case 'Input.dispatchMouseEvent':
        mouse.push(p);
        if (mouse.length === failMouseAt) {
          return ws.send(JSON.stringify({ id: m.id, error: { code: -32000, message: 'mouse event refused' } }));
        }
        return reply(m.id, {});
      case 'Fake.mouse': {
        const events = mouse;
        mouse = [];
        failMouseAt = p.failAt ?? 0;
        return reply(m.id, { events });
      }
      case 'DOM.focus':
        if (m.sessionId === 'focus-refused') {
          return ws.send(JSON.stringify({ id: m.id, error: { code: -32000, message: 'not focusable' } }));
        }
        return reply(m.id, {});
      case 'Emulation.setEmulatedMedia':
        if (m.sessionId === 'gone') {
          return ws.send(JSON.stringify({ id: m.id, error: { code: -32001, message: 'Session with given id not found.' } }));
        }
        if (m.sessionId === 'emulation-fails') {
          return ws.send(JSON.stringify({ id: m.id, error: { code: -32000, message: 'emulation refused' } }));
        }
        return reply(m.id, {});
      case 'Runtime.callFunctionOn':
        if (m.sessionId?.startsWith('value:')) return reply(m.id, { result: { value: JSON.parse(m.sessionId.slice(6)) } });
        return reply(m.id, {});
      case 'Input.dispatchKeyEvent':
        if (m.sessionId === `key-fails:${p.type}`) {
          return ws.send(JSON.stringify({ id: m.id, error: { code: -32000, message: 'key refused' } }));
        }
        return reply(m.id, {});
      case 'Fake.hangUp':
        for (const c of connections) if (c.handshake.url === p.path) c.ws.terminate();
        return reply(m.id, {});
      default:
        return reply(m.id, {});
    }
  });
});

// Accepts and never answers: neither the WebSocket handshake nor HTTP.
const held = [];
const hang = net.createServer((socket) => held.push(socket));

// Each probe case answers the version request with its chunks (one write
// each, a little apart), then closes or stays open.
const version = (url) => JSON.stringify({ Browser: 'Fake/1.0', 'Protocol-Version': '1.3', webSocketDebuggerUrl: url });
const endpoint = (port) => `ws://127.0.0.1:${port}/devtools/browser/fake`;
const response = (status, headers, body) => `HTTP/1.1 ${status}\r\n${headers.map((h) => `${h}\r\n`).join('')}\r\n${body}`;
// A response of exactly `total` bytes without a length, its body padded with
// blanks.
const sized = (port, total) => {
  const head = response('200 OK', ['Content-Type: application/json'], '');
  const body = version(endpoint(port));
  return head + body + ' '.repeat(total - head.length - body.length);
};
const cases = {
  split_body: (port) => {
    const body = version(endpoint(port));
    const third = Math.floor(body.length / 3);
    return { chunks: [response('200 OK', [`Content-Length: ${body.length}`], body.slice(0, third)),
                      body.slice(third, 2 * third), body.slice(2 * third)], close: false };
  },
  no_length: (port) => ({ chunks: [response('200 OK', [], version(endpoint(port)))], close: true }),
  upper_name: (port) => {
    const body = version(endpoint(port));
    return { chunks: [response('200 OK', [`CONTENT-LENGTH: ${body.length}`], body)], close: false };
  },
  lower_name: (port) => {
    const body = version(endpoint(port));
    return { chunks: [response('200 OK', [`content-length:${body.length}`], body)], close: false };
  },
  space_before_colon: (port) => {
    const body = version(endpoint(port));
    return { chunks: [response('200 OK', [`Content-Length : ${body.length}`], body)], close: true, closeAfterMs: 200 };
  },
  bad_then_good: (port) => {
    const body = version(endpoint(port));
    return { chunks: [response('200 OK', ['Content-Length: many', `Content-Length: ${body.length}`], body)],
             close: false };
  },
  not_found: (port) => {
    const body = version(endpoint(port));
    return { chunks: [response('404 Not Found', [`Content-Length: ${body.length}`], body)], close: false };
  },
  localhost: (port) => ({ chunks: [response('200 OK', [], version(`ws://localhost:${port}/devtools/browser/l`))],
                          close: true }),
  ipv6: (port) => ({ chunks: [response('200 OK', [], version(`ws://[::1]:${port}/devtools/browser/6`))], close: true }),
  other_port: (port) => ({ chunks: [response('200 OK', [], version(endpoint(port + 1)))], close: true }),
  wss: (port) => ({ chunks: [response('200 OK', [], version(`wss://127.0.0.1:${port}/devtools/browser/s`))],
                    close: true }),
  other_host: (port) => ({ chunks: [response('200 OK', [], version(`ws://127.0.0.2:${port}/devtools/browser/h`))],
                           close: true }),
  no_path: (port) => ({ chunks: [response('200 OK', [], version(`ws://127.0.0.1:${port}`))], close: true }),
  not_a_string: (port) => ({ chunks: [response('200 OK', [], JSON.stringify({ webSocketDebuggerUrl: port }))],
                             close: true }),
  not_json: () => ({ chunks: [response('200 OK', [], '<html>hello</html>')], close: true }),
  exactly_limit: (port) => ({ chunks: [sized(port, 262144)], close: true }),
  over_limit: (port) => ({ chunks: [sized(port, 262145)], close: true }),
};

function probeServer(make) {
  const server = net.createServer((socket) => {
    let request = '';
    socket.on('data', async (data) => {
      if (request.includes('\r\n\r\n')) return;
      request += data.toString('latin1');
      if (!request.includes('\r\n\r\n')) return;
      const { chunks, close, closeAfterMs } = make(server.address().port);
      for (const [i, chunk] of chunks.entries()) {
        if (i > 0) await new Promise((resolve) => setTimeout(resolve, 20));
        socket.write(chunk);
      }
      if (close) setTimeout(() => socket.end(), closeAfterMs ?? 0);
      else held.push(socket);
    });
    socket.on('error', () => {});
  });
  return server;
}

const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const probeServers = Object.entries(cases).map(([name, make]) => [name, probeServer(make)]);
await new Promise((resolve) => wss.on('listening', resolve));
await listen(hang);
for (const [, server] of probeServers) await listen(server);

let out = `LISTEN ${wss.address().port}\nPORT hang ${hang.address().port}\n`;
for (const [name, server] of probeServers) out += `PORT ${name} ${server.address().port}\n`;
process.stdout.write(`${out}READY\n`);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
