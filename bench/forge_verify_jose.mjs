// Times jose's jwtVerify on one token with its key imported once, checking
// what the service checks (issuer, audience, type): prints microseconds per
// verification, the median of seven rounds of at least 0.2 s each after a
// second of warming up.
// Usage: node forge_verify_jose.mjs <tests/peers> <token file> <jwk.json>
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const [peers, tokenPath, jwkPath] = process.argv.slice(2);
const jose = await import(createRequire(`${peers}/package.json`).resolve('jose'));
const token = readFileSync(tokenPath, 'utf8');
const key = await jose.importJWK(JSON.parse(readFileSync(jwkPath, 'utf8')), 'RS256');
const options = { issuer: 'https://forge.example', audience: 'wss://host.example/ws', typ: 'at+jwt',
  algorithms: ['RS256'], currentDate: new Date(1_800_000_000_000) };
await jose.jwtVerify(token, key, options);

const warm = process.hrtime.bigint();
while (process.hrtime.bigint() - warm < 1_000_000_000n) await jose.jwtVerify(token, key, options);

const rounds = [];
for (let r = 0; r < 7; r++) {
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 200_000_000n) {
    for (let k = 0; k < 10; k++) await jose.jwtVerify(token, key, options);
    n += 10;
    elapsed = process.hrtime.bigint() - start;
  }
  rounds.push(Number(elapsed) / 1000 / n);
}
rounds.sort((a, b) => a - b);
console.log(rounds[3].toFixed(3));
