// The npm DevTools client doing the reads of a semantic snapshot and a tab
// screenshot, for bench_driver_browser_snapshot. A "snapshot" round sends
// DOM.getDocument, DOMSnapshot.captureSnapshot with Page.getLayoutMetrics,
// and Accessibility.getFullAXTree, and only parses the replies; a
// "screenshot" round reads the viewport, captures it and decodes the
// base64. Each line on stdin names a round of <count>; its milliseconds come
// back. Prints "READY" once connected.
// Usage: node driver_browser_snapshot_cri.mjs <tests/peers> <page ws url> <count>
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const [peers, url, count] = process.argv.slice(2);
const CDP = createRequire(`${peers}/package.json`)('chrome-remote-interface');
const page = await CDP({ target: url, local: true });
const styles = ['display', 'visibility', 'opacity', 'pointer-events', 'cursor', 'position', 'z-index', 'overflow-x', 'overflow-y'];

async function snapshot() {
  const doc = await page.send('DOM.getDocument', { depth: -1, pierce: true });
  const [layout, metrics] = await Promise.all([
    page.send('DOMSnapshot.captureSnapshot', { computedStyles: styles, includePaintOrder: true, includeDOMRects: true }),
    page.send('Page.getLayoutMetrics', {}),
  ]);
  const ax = await page.send('Accessibility.getFullAXTree', {});
  if (!doc.root || !layout.documents || !metrics.cssVisualViewport || !ax.nodes) throw new Error('short reply');
}

async function screenshot() {
  const { cssVisualViewport: v } = await page.send('Page.getLayoutMetrics', {});
  const { data } = await page.send('Page.captureScreenshot', {
    format: 'png', fromSurface: true, captureBeyondViewport: false,
    clip: { x: v.pageX, y: v.pageY, width: v.clientWidth, height: v.clientHeight, scale: 1 },
  });
  if (Buffer.from(data, 'base64').length < 24) throw new Error('short png');
}

process.stdout.write('READY\n');
for await (const line of createInterface({ input: process.stdin })) {
  const round = line.trim();
  if (!round) continue;
  const start = process.hrtime.bigint();
  for (let i = 0; i < Number(count); i++) await (round === 'snapshot' ? snapshot() : screenshot());
  process.stdout.write(`${Number(process.hrtime.bigint() - start) / 1e6}\n`);
}
await page.close();
