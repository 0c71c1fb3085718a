// A stand-in for the driver's daemon on a Unix socket (first argument):
// "metadata" answers the JSON of the second argument, "call" the tool result
// of the third, a history "flush" a refusal without a message and exit code
// 3, every other method {"ok":true}. Prints "ready" once
// listening, then each request line it read; exits when stdin ends.
// With the second argument "silent" it accepts connections and never answers.
import net from 'node:net';

const [path, metadataText, resultText] = process.argv.slice(2);
const silent = metadataText === 'silent';

const server = net.createServer((conn) => {
  if (silent) return;
  let buffer = '';
  conn.setEncoding('utf8');
  conn.on('data', (d) => {
    buffer += d;
    let lf;
    while ((lf = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, lf);
      buffer = buffer.slice(lf + 1);
      const request = JSON.parse(line);
      process.stdout.write(`${line}\n`);
      let reply = { ok: true };
      if (request.method === 'metadata') reply = { ok: true, result: JSON.parse(metadataText) };
      if (request.method === 'call') reply = { ok: true, result: JSON.parse(resultText) };
      if (request.method === 'history_control' && request.args?.operation === 'flush') reply = { ok: false, exit_code: 3 };
      conn.write(`${JSON.stringify(reply)}\n`);
    }
  });
  conn.on('error', () => {});
});
server.listen(path, () => process.stdout.write('ready\n'));
process.stdin.on('end', () => server.close(() => process.exit(0)));
process.stdin.resume();
