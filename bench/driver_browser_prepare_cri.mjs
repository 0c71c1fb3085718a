// The npm DevTools client binding a browser window the plain way, for
// bench_driver_browser_prepare: Target.getTargets, then for each page
// Browser.getWindowForTarget and Browser.getWindowBounds. Each line on stdin
// asks for one round of <binds> binds; its time in milliseconds comes back.
// Prints "READY" once connected.
// Usage: node driver_browser_prepare_cri.mjs <tests/peers> <browser ws url> <binds>
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const [peers, url, binds] = process.argv.slice(2);
const CDP = createRequire(`${peers}/package.json`)('chrome-remote-interface');
const browser = await CDP({ target: url, local: true });

async function bind() {
  const { targetInfos } = await browser.send('Target.getTargets');
  for (const info of targetInfos) {
    if (info.type !== 'page') continue;
    const { windowId } = await browser.send('Browser.getWindowForTarget', { targetId: info.targetId });
    const { bounds } = await browser.send('Browser.getWindowBounds', { windowId });
    if (typeof bounds.width !== 'number') throw new Error('no bounds');
  }
}

process.stdout.write('READY\n');
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const start = process.hrtime.bigint();
  for (let i = 0; i < Number(binds); i++) await bind();
  process.stdout.write(`${Number(process.hrtime.bigint() - start) / 1e6}\n`);
}
await browser.close();
