// Prints the SHA-256 of a JSON document written with its object keys sorted
// at every level, as an independent check of the driver's consent digests.
// Usage: node consent_digest.mjs '<json>'
import crypto from 'node:crypto';

const sorted = (v) => {
  if (Array.isArray(v)) return v.map(sorted);
  if (v !== null && typeof v === 'object') {
    return Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])]));
  }
  return v;
};

const text = JSON.stringify(sorted(JSON.parse(process.argv[2])));
process.stdout.write(crypto.createHash('sha256').update(text, 'utf8').digest('hex') + '\n');
