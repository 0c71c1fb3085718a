// The npm DevTools client doing what a binding's validation sends, for
// bench_driver_browser_validate: Target.getTargets, for each page
// Browser.getWindowForTarget and Browser.getWindowBounds, then
// Target.attachToTarget (flat) on the tab and Page.enable on its session.
// Each line on stdin asks for one round of <count> validations; its time in
// milliseconds comes back. Prints "READY" once connected.
// Usage: node driver_browser_validate_cri.mjs <tests/peers> <browser ws url> <count>
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const [peers, url, count] = process.argv.slice(2);
const CDP = createRequire(`${peers}/package.json`)('chrome-remote-interface');
const browser = await CDP({ target: url, local: true });

async function validate() {
  const { targetInfos } = await browser.send('Target.getTargets');
  let tab;
  for (const info of targetInfos) {
    if (info.type !== 'page') continue;
    const { windowId } = await browser.send('Browser.getWindowForTarget', { targetId: info.targetId });
    const { bounds } = await browser.send('Browser.getWindowBounds', { windowId });
    if (typeof bounds.width !== 'number') throw new Error('no bounds');
    tab ??= info.targetId;
  }
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId: tab, flatten: true });
  await browser.send('Page.enable', {}, sessionId);
}

process.stdout.write('READY\n');
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const start = process.hrtime.bigint();
  for (let i = 0; i < Number(count); i++) await validate();
  process.stdout.write(`${Number(process.hrtime.bigint() - start) / 1e6}\n`);
}
await browser.close();
