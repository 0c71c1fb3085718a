// The npm DevTools client doing what bench_driver_cdp does with ours, on the
// same browser, one round at a time so that the two take turns: each line
// on stdin names a round, and its time in milliseconds comes back as a line.
//   sequential   <commands> Target.getTargets one after another, on the browser's endpoint
//   pipelined    the same with <in flight> commands outstanding
//   document     <documents> DOM.getDocument {depth -1, pierce true} on the page's own
//                endpoint (the client parses each reply with JSON.parse as it arrives)
// Prints "READY" once connected.
// Usage: node driver_cdp_cri.mjs <tests/peers> <browser ws url> <page ws url> <commands> <in flight> <documents>
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const [peers, browserUrl, pageUrl, commands, inFlight, documents] = process.argv.slice(2);
const CDP = createRequire(`${peers}/package.json`)('chrome-remote-interface');

const count = Number(commands);
const width = Number(inFlight);
const browser = await CDP({ target: browserUrl, local: true });
const page = await CDP({ target: pageUrl, local: true });

const rounds = {
  async sequential() {
    for (let i = 0; i < count; i++) await browser.send('Target.getTargets');
  },
  async pipelined() {
    const lane = async () => {
      for (let i = 0; i < count / width; i++) await browser.send('Target.getTargets');
    };
    await Promise.all(Array.from({ length: width }, lane));
  },
  async document() {
    for (let i = 0; i < Number(documents); i++) {
      const reply = await page.send('DOM.getDocument', { depth: -1, pierce: true });
      if (!reply.root.nodeId) throw new Error('DOM.getDocument returned no root');
    }
  },
};

process.stdout.write('READY\n');
for await (const line of createInterface({ input: process.stdin })) {
  const start = process.hrtime.bigint();
  await rounds[line.trim()]();
  process.stdout.write(`${Number(process.hrtime.bigint() - start) / 1e6}\n`);
}
await browser.close();
await page.close();
