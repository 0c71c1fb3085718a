// puppeteer-core inserting text into the bench page's textarea, for
// bench_driver_browser_type: Input.insertText sent through the page's own
// DevTools session after focusing the field. Each line on stdin names a
// round of <count> insertions of <chars> characters; its milliseconds come
// back. Prints "READY" once connected.
// Usage: node driver_browser_type_pptr.mjs <tests/peers> <browser ws url> <page target id> <count> <chars>
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const [peers, url, targetId, count, chars] = process.argv.slice(2);
const puppeteer = createRequire(`${peers}/package.json`)('puppeteer-core');
const browser = await puppeteer.connect({ browserWSEndpoint: url, defaultViewport: null });
let page = null;
for (const target of browser.targets()) {
  if (target.type() === 'page' && target._targetId === targetId) page = await target.page();
}
if (!page) throw new Error(`no page ${targetId}`);
const client = await page.createCDPSession();
const text = 'x'.repeat(Number(chars));

process.stdout.write('READY\n');
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  await page.focus('#field');
  const start = process.hrtime.bigint();
  for (let i = 0; i < Number(count); i++) await client.send('Input.insertText', { text });
  process.stdout.write(`${Number(process.hrtime.bigint() - start) / 1e6}\n`);
}
await browser.disconnect();
