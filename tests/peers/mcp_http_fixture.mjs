// An MCP server over streamable HTTP, written with the SDK (a server and a
// transport per session, events kept so a cut stream can be resumed), in a
// plain node http server that can be told to misbehave. It binds 127.0.0.1
// on a port it picks, prints "LISTEN <port>", records every request, and
// exits when its stdin closes.
//
// node mcp_http_fixture.mjs [--json] [--retry MS] [--mode MODE] [--refuse N:STATUS]
//   --json     requests are answered with JSON bodies, not event streams
//   --retry    the retry field the server's event streams carry
//   --refuse   the first N initialize requests answered STATUS
//   MODE       batch       tools/call answered by a JSON array: a progress
//                          notification, then the answer
//              accepted    tools/list answered 202
//              forget      the first tools/call of the run answered 404
//              forget_all  every tools/call answered 404
//              no_get      GET answered 405
//              brief_get   GET answered by an event stream that ends at once
//              text        tools/call answered 200 text/plain
//              huge        tools/call answered by a JSON body of
//                          16 MiB + 1 bytes (16 MiB with `{"exact": true}`)
//              no_id_cut   tools/call answered by an event stream without
//                          ids that ends before the answer
//              raw_events  tools/call answered by a hand-written event
//                          stream: a comment, a wrong answer under the event
//                          type "endpoint", then the answer ("from the last
//                          event") in two data lines, the CRLF between them
//                          split after the CR, and no empty line after it
//              huge_event  tools/call answered by an event stream whose one
//                          event holds 16 MiB + 1 bytes of data
//              id_stall    tools/call answered by an event stream holding
//                          only an id, that ends at once; a GET without
//                          Last-Event-ID answered 405, and one with it by
//                          an event stream that ends at once, the second
//                          such one after a progress notification
//              bearer      every request without "Authorization: Bearer
//                          good" answered 401 with a Bearer challenge
// Tools: echo {message}; cut (a progress event, the stream closed, then the
// answer, kept for a resumption); slow {ms}.
//
// Control: GET /_control/requests: every request so far, {method, headers,
// body}; GET /_control/sessions: the sessions the server still knows.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const json = args.includes('--json');
const retry = option('--retry') ? Number(option('--retry')) : undefined;
const mode = option('--mode') ?? '';
const [refusals, refusalStatus] = (option('--refuse') ?? '0:0').split(':').map(Number);
let refused = 0;

const requests = [];
const transports = new Map();
let forgotten = false;
let resumed = 0;

class MemoryEventStore {
  events = [];
  async storeEvent(streamId, message) {
    const id = `${streamId}_${this.events.length + 1}`;
    this.events.push({ id, streamId, message });
    return id;
  }
  async getStreamIdForEventId(eventId) {
    return this.events.find((e) => e.id === eventId)?.streamId;
  }
  async replayEventsAfter(lastEventId, { send }) {
    const at = this.events.findIndex((e) => e.id === lastEventId);
    if (at < 0) return '';
    const { streamId } = this.events[at];
    for (const e of this.events.slice(at + 1)) {
      if (e.streamId === streamId) await send(e.id, e.message);
    }
    return streamId;
  }
}

function newServer() {
  const server = new McpServer({ name: 'fixture', version: '1.0.0' }, { instructions: '  Use echo.\n' });
  server.registerTool('echo', { description: 'Echoes', inputSchema: { message: z.string() } }, async ({ message }) => ({
    content: [{ type: 'text', text: `Echo: ${message}` }],
  }));
  server.registerTool('cut', { description: 'Cuts its stream before answering' }, async (extra) => {
    await server.server.notification(
      { method: 'notifications/progress', params: { progressToken: extra._meta?.progressToken ?? 0, progress: 1 } },
      { relatedRequestId: extra.requestId },
    );
    extra.closeSSEStream?.();
    await new Promise((r) => setTimeout(r, 300));
    return { content: [{ type: 'text', text: 'after the cut' }] };
  });
  server.registerTool('slow', { description: 'Answers late', inputSchema: { ms: z.number() } }, async ({ ms }) => {
    await new Promise((r) => setTimeout(r, ms));
    return { content: [{ type: 'text', text: 'late' }] };
  });
  return server;
}

function answer(res, status, type, body) {
  res.writeHead(status, type ? { 'content-type': type } : {});
  res.end(body);
}

async function misbehave(req, res, message) {
  const call = message?.method === 'tools/call';
  if (req.method === 'GET' && mode === 'no_get') return answer(res, 405, null, ''), true;
  if (req.method === 'GET' && mode === 'brief_get') return answer(res, 200, 'text/event-stream', ''), true;
  if (req.method === 'GET' && mode === 'id_stall') {
    if (req.headers['last-event-id'] === undefined) return answer(res, 405, null, ''), true;
    resumed += 1;
    const progress = { jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: 1, progress: 1 } };
    return answer(res, 200, 'text/event-stream', resumed === 2 ? `data: ${JSON.stringify(progress)}\n\n` : ''), true;
  }
  if (mode === 'bearer' && req.headers.authorization !== 'Bearer good') {
    res.writeHead(401, { 'www-authenticate': 'Bearer error="invalid_token", scope="mcp"' });
    return res.end(), true;
  }
  if (req.method !== 'POST') return false;
  if (message?.method === 'initialize' && refused < refusals) {
    refused += 1;
    return answer(res, refusalStatus, 'text/plain', '  refused\n'), true;
  }
  if (mode === 'accepted' && message?.method === 'tools/list') return answer(res, 202, null, ''), true;
  if (!call) return false;
  if (mode === 'forget_all' || (mode === 'forget' && !forgotten)) {
    forgotten = true;
    transports.delete(req.headers['mcp-session-id']);
    return answer(res, 404, 'application/json', '{"error":"no such session"}'), true;
  }
  if (mode === 'text') return answer(res, 200, 'text/plain', 'hello'), true;
  const reply = { jsonrpc: '2.0', id: message.id, result: { content: [{ type: 'text', text: 'batched' }] } };
  if (mode === 'batch') {
    const progress = { jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: message.id, progress: 1 } };
    return answer(res, 200, 'application/json', JSON.stringify([progress, reply])), true;
  }
  if (mode === 'huge') {
    const text = JSON.stringify(reply);
    const size = 16 * 1024 * 1024 + (message.params?.arguments?.exact ? 0 : 1);
    return answer(res, 200, 'application/json', text + ' '.repeat(size - Buffer.byteLength(text))), true;
  }
  if (mode === 'no_id_cut') {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    const progress = { jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: message.id, progress: 1 } };
    res.end(`data: ${JSON.stringify(progress)}\n\n`);
    return true;
  }
  if (mode === 'id_stall') {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.end('id: 1\n\n');
    return true;
  }
  if (mode === 'raw_events') {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    const wrong = { ...reply, result: { content: [{ type: 'text', text: 'from the endpoint event' }] } };
    const right = JSON.stringify({ ...reply, result: { content: [{ type: 'text', text: 'from the last event' }] } });
    const comma = right.indexOf(',') + 1;
    res.write(`: keep-alive\nevent: endpoint\ndata: ${JSON.stringify(wrong)}\n\nretry: x\nid: 7\r\n`);
    res.write(`data: ${right.slice(0, comma)}\r`);
    await new Promise((r) => setTimeout(r, 100));
    res.end(`\ndata: ${right.slice(comma)}`);
    return true;
  }
  if (mode === 'huge_event') {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.end(`data: ${'x'.repeat(16 * 1024 * 1024 + 1)}\n\n`);
    return true;
  }
  return false;
}

const listener = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = Buffer.concat(chunks).toString('utf8');
  if (req.url.startsWith('/_control/')) {
    if (req.url === '/_control/requests') return answer(res, 200, 'application/json', JSON.stringify(requests));
    return answer(res, 200, 'application/json', JSON.stringify([...transports.keys()]));
  }
  requests.push({ method: req.method, headers: req.headers, body });
  let message;
  try {
    message = body ? JSON.parse(body) : undefined;
  } catch {
    message = undefined;
  }
  if (await misbehave(req, res, message)) return;
  const sessionId = req.headers['mcp-session-id'];
  let transport = sessionId ? transports.get(sessionId) : undefined;
  if (!transport) {
    if (sessionId || message?.method !== 'initialize') return answer(res, 404, 'text/plain', 'unknown session');
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: json,
      eventStore: new MemoryEventStore(),
      retryInterval: retry,
      onsessioninitialized: (id) => transports.set(id, transport),
      onsessionclosed: (id) => transports.delete(id),
    });
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res, message);
});

listener.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTEN ${listener.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
