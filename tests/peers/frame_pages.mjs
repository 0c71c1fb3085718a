// Two loopback origins for the browser's frame tests: a page on 127.0.0.1
// holding a same-origin iframe and an iframe from localhost on a second port
// (another site, so its own renderer process under site isolation).
// Prints "PORTS <page port> <child port>" once both listen; exits when stdin
// closes.
import http from 'node:http';

function serve(routes) {
  const server = http.createServer((req, res) => {
    const body = routes(server)[req.url] ?? 'not found';
    res.writeHead(body === 'not found' ? 404 : 200, { 'content-type': 'text/html' });
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const child = await serve(() => ({ '/child': '<p>child</p>', '/other': '<p>other</p>' }));
const childPort = child.address().port;
const page = await serve(() => ({
  '/': `<iframe id="same" src="/same"></iframe><iframe id="cross" src="http://localhost:${childPort}/child"></iframe>`,
  '/same': '<p>same</p>',
}));
process.stdout.write(`PORTS ${page.address().port} ${childPort}\n`);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
