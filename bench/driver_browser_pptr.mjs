// puppeteer-core on the action pages' bench page, for bench_driver_browser_click
// and bench_driver_browser_type: a "click" round clicks #count with
// elementHandle.click() (scroll into view, box centre, mouse move, press and
// release); an "insert" round focuses #field and sends Input.insertText of
// <chars> characters through the page's own DevTools session. Each line on
// stdin names a round of <count>; its milliseconds come back. Prints "READY"
// once connected.
// Usage: node driver_browser_pptr.mjs <tests/peers> <browser ws url> <page target id> <count> [<chars>]
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const [peers, url, targetId, count, chars = '0'] = process.argv.slice(2);
const puppeteer = createRequire(`${peers}/package.json`)('puppeteer-core');
const browser = await puppeteer.connect({ browserWSEndpoint: url, defaultViewport: null });
let page = null;
for (const target of browser.targets()) {
  if (target.type() === 'page' && target._targetId === targetId) page = await target.page();
}
if (!page) throw new Error(`no page ${targetId}`);
const button = await page.$('#count');
const client = await page.createCDPSession();
const text = 'x'.repeat(Number(chars));

process.stdout.write('READY\n');
for await (const line of createInterface({ input: process.stdin })) {
  const round = line.trim();
  if (!round) continue;
  if (round === 'insert') await page.focus('#field');
  const start = process.hrtime.bigint();
  for (let i = 0; i < Number(count); i++) {
    if (round === 'click') await button.click();
    else await client.send('Input.insertText', { text });
  }
  process.stdout.write(`${Number(process.hrtime.bigint() - start) / 1e6}\n`);
}
await browser.disconnect();
