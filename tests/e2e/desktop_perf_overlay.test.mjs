// The performance overlay in the real window: ctrl+shift+p shows its panel
// 44 px below the top and 12 px from the right, painted over what lay there,
// with the frame rate as its label over the header row; the same keys hide
// it and leave the corner as it was.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { driverSteps, startServiceAndDesktop, stopAll, until } from './desktop_run.mjs';
import { inside, painted, screenshot, settled } from './desktop_paint.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_desktop_perf_overlay_'));
let service;
let xvfb;
let desktop;
const { step, shown, gone } = driverSteps(() => desktop);
const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
const boxOf = ([, , x, y, width, height]) => ({ x, y, width, height });

// The pixels of `box` that differ between two screenshots by more than
// `fuzz` in a channel.
function changed(a, b, { x, y, width, height }, fuzz = 0) {
  let n = 0;
  for (let py = y; py < y + height; py += 1) {
    for (let px = x; px < x + width; px += 1) {
      const i = (py * a.width + px) * 3;
      if ([0, 1, 2].some((k) => Math.abs(a.pixels[i + k] - b.pixels[i + k]) > fuzz)) n += 1;
    }
  }
  return n;
}

before(async () => {
  ({ service, xvfb, desktop } = await startServiceAndDesktop(root));
});

after(() => stopAll({ desktop, service, xvfb, root }));

test('ctrl+shift+p paints the panel in the top right corner and takes it away again', async () => {
  const { boxes: plainBoxes, shot: plain } = await settled(step, xvfb.display);
  const win = boxOf(plainBoxes[0]);

  xdo('key', 'ctrl+shift+p');
  await shown('Performance');
  // The panel shows at once; its numbers come with the next summary.
  const boxes = await until('the frame rate', async () => {
    const all = (await step({ op: 'boxes' })).boxes;
    return all.some(([role, name]) => role === 'label' && /^\d+ fps$/.test(name)) && all;
  }, 30, () => desktop.log());
  const panel = boxOf(boxes.find(([, name]) => name === 'Performance'));
  const fps = boxOf(boxes.find(([role, name]) => role === 'label' && /^\d+ fps$/.test(name)));
  assert.equal(panel.x + panel.width, win.x + win.width - 12, JSON.stringify({ panel, win }));
  assert.equal(panel.y, win.y + 44, JSON.stringify({ panel, win }));
  assert.equal(panel.width, 296, 'the chart, the axis, the padding and the border');
  assert.ok(inside(fps, panel), JSON.stringify({ fps, panel }));
  assert.deepEqual([fps.x - panel.x, fps.y - panel.y, fps.height], [13, 73, 17]);

  // The accessible labels come with the layout, the pixels with the frame after it.
  await until('the panel painted over the corner', () => {
    const shot = screenshot(xvfb.display);
    // It holds its chart and numbers, the frame rate is written, and it covers what lay there.
    return painted(shot, panel, { least: 200 }) && painted(shot, fps)
      && changed(plain, shot, panel) > (panel.width * panel.height) / 2;
  }, 30, () => desktop.log());

  xdo('key', 'ctrl+shift+p');
  await gone('Performance');
  // The window's background drifts by a shade while a slow run goes on:
  // what the panel leaves behind differs by far more.
  await until('the corner as it was', () => changed(plain, screenshot(xvfb.display), panel, 3) < 50, 30,
    () => desktop.log());
});
