// A scripted HTTP stand-in on 127.0.0.1: each route answers what the test
// set for it until it sets something else, and every request is recorded
// with its headers. Prints "LISTEN <port>" and ends when stdin closes.
//   POST /_control/route     {"route": "GET /path?query", "reply": Reply}
//   GET  /_control/requests  every request so far: method, url, headers, body
//   POST /_control/reset     forget routes (but the defaults) and requests
// Reply: {status, headers: {name: value}, body | json | base64, delay_ms}. A route
// without its query matches any query; an unknown route answers 404.
import http from 'node:http';

export function serve(defaults = {}) {
  let routes = { ...defaults };
  let requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks).toString('utf8');
      if (req.url.startsWith('/_control/')) {
        if (req.url === '/_control/route') {
          const { route, reply } = JSON.parse(body);
          routes[route] = reply;
          return res.end('{}');
        }
        if (req.url === '/_control/requests') return res.end(JSON.stringify(requests));
        if (req.url === '/_control/reset') {
          routes = { ...defaults };
          requests = [];
          return res.end('{}');
        }
        res.statusCode = 404;
        return res.end();
      }
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const reply = routes[`${req.method} ${req.url}`] ?? routes[`${req.method} ${req.url.split('?')[0]}`];
      if (!reply) {
        res.statusCode = 404;
        return res.end('not found');
      }
      if (reply.delay_ms) await new Promise((r) => setTimeout(r, reply.delay_ms));
      const text = reply.json !== undefined ? JSON.stringify(reply.json)
        : reply.base64 !== undefined ? Buffer.from(reply.base64, 'base64') : (reply.body ?? '');
      res.writeHead(reply.status ?? 200, reply.headers ?? {});
      res.end(text);
    });
  });
  server.listen(0, '127.0.0.1', () => console.log(`LISTEN ${server.address().port}`));
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
  return server;
}
