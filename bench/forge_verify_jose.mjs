// Times jose's jwtVerify on one token with its key imported once, checking
// what the service checks (issuer, audience, type): prints microseconds per
// verification (peer_timing.mjs).
// Usage: node forge_verify_jose.mjs <tests/peers> <token file> <jwk.json>
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { medianMicroseconds } from './peer_timing.mjs';

const [peers, tokenPath, jwkPath] = process.argv.slice(2);
const jose = await import(createRequire(`${peers}/package.json`).resolve('jose'));
const token = readFileSync(tokenPath, 'utf8');
const key = await jose.importJWK(JSON.parse(readFileSync(jwkPath, 'utf8')), 'RS256');
const options = { issuer: 'https://forge.example', audience: 'wss://host.example/ws', typ: 'at+jwt',
  algorithms: ['RS256'], currentDate: new Date(1_800_000_000_000) };
await jose.jwtVerify(token, key, options);

console.log((await medianMicroseconds(() => jose.jwtVerify(token, key, options))).toFixed(3));
