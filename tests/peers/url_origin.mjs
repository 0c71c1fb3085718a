// One text a line (JSON-encoded) in, its origin as the URL Standard gives
// it out, one a line: the origin, or "!" where the text does not parse.
import readline from 'node:readline';

for await (const line of readline.createInterface({ input: process.stdin })) {
  if (!line) continue;
  try {
    console.log(new URL(JSON.parse(line)).origin);
  } catch {
    console.log('!');
  }
}
