// puppeteer-core clicking the bench page's button, for
// bench_driver_browser_click: elementHandle.click() on #count (scroll into
// view, box centre, mouse move, press and release). Each line on stdin names
// a round of <count> clicks; its milliseconds come back. Prints "READY" once
// connected.
// Usage: node driver_browser_click_pptr.mjs <tests/peers> <browser ws url> <page target id> <count>
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const [peers, url, targetId, count] = process.argv.slice(2);
const puppeteer = createRequire(`${peers}/package.json`)('puppeteer-core');
const browser = await puppeteer.connect({ browserWSEndpoint: url, defaultViewport: null });
let page = null;
for (const target of browser.targets()) {
  if (target.type() === 'page' && target._targetId === targetId) page = await target.page();
}
if (!page) throw new Error(`no page ${targetId}`);
const button = await page.$('#count');

process.stdout.write('READY\n');
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const start = process.hrtime.bigint();
  for (let i = 0; i < Number(count); i++) await button.click();
  process.stdout.write(`${Number(process.hrtime.bigint() - start) / 1e6}\n`);
}
await browser.disconnect();
