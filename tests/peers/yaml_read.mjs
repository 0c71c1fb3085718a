// One file path a line in; for each, "ok" when npm's yaml reads it as one
// well-formed document, else its first error, one a line.
import fs from 'node:fs';
import readline from 'node:readline';
import yaml from 'yaml';

for await (const file of readline.createInterface({ input: process.stdin })) {
  if (!file) continue;
  const docs = yaml.parseAllDocuments(fs.readFileSync(file, 'utf8'));
  const errors = (Array.isArray(docs) ? docs : [docs]).flatMap((d) => d.errors ?? []);
  if (errors.length) console.log(errors[0].message.split('\n')[0]);
  else if (!Array.isArray(docs) || docs.length !== 1) console.log(`${Array.isArray(docs) ? docs.length : 0} documents`);
  else console.log('ok');
}
