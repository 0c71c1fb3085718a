// Serves the files of one folder over HTTP on 127.0.0.1: GET /<path> gives
// the file or 404; a file <path>.redirect answers 302 to the address it holds. Prints LISTEN <port>, records each request path on
// stdout, and exits when its stdin closes.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join, normalize } from 'node:path';

const root = process.argv[2];
const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
  process.stdout.write(`GET /${path}\n`);
  try {
    const location = await readFile(join(root, path + '.redirect'), 'utf8').catch(() => null);
    if (location !== null) {
      res.writeHead(302, { location: location.trim() });
      res.end();
      return;
    }
    const body = await readFile(join(root, path));
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
    res.end(body);
  } catch {
    res.writeHead(404);
    res.end('not found');
  }
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`LISTEN ${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
