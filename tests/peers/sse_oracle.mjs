// Decodes an event stream file with eventsource-parser, the reference the
// decoder is compared with: bytes are decoded as UTF-8 the way browsers do,
// then fed in the given piece size. Prints one JSON line per event.
// With --json, also parses each event's data (the benchmark's workload) and
// prints only a count and the elapsed milliseconds.
import { readFileSync } from 'node:fs';
import { createParser } from 'eventsource-parser';

const [file, pieceArg, mode] = process.argv.slice(2);
const bytes = readFileSync(file);
const piece = Number(pieceArg || bytes.length || 1);
const decoder = new TextDecoder('utf-8');
const out = [];
let count = 0;
const parser = createParser({
  onEvent(ev) {
    if (mode === '--json') {
      JSON.parse(ev.data);
      count += 1;
    } else {
      out.push(JSON.stringify({ event: ev.event ?? null, data: ev.data }));
    }
  },
});
const start = process.hrtime.bigint();
for (let at = 0; at < bytes.length; at += piece) {
  parser.feed(decoder.decode(bytes.subarray(at, at + piece), { stream: true }));
}
parser.feed(decoder.decode());
const ms = Number(process.hrtime.bigint() - start) / 1e6;
if (mode === '--json') process.stdout.write(`${count} ${ms}\n`);
else process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
