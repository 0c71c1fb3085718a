// A thread's status marks as the desktop paints them: at the start of each
// list item that names the thread (the Inbox row, the sidebar's pinned row;
// its card draws none) and, when it is open, left of the title bar's crumb
// and, when it is pinned, its pin; told apart by the default theme's colours.
import { screenshot } from './desktop_paint.mjs';

// The finished check in `done`, the error mark in `error`, the interrupted
// mark in `warn`.
export const COLOURS = { done: [0x5f, 0xbf, 0x7a], error: [0xe0, 0x46, 0x5f], interrupted: [0xe9, 0xc1, 0x5a] };

export const LISTS = ['list', 'list'];  // the Inbox row and the sidebar's pinned row
export const OPEN = ['list', 'title bar'];  // the pinned row and the open thread's title bar

// How many pixels of the box lie near the colour.
function pixelsOf(shot, { x, y, width, height }, colour) {
  let count = 0;
  for (let py = Math.max(0, y); py < Math.min(shot.height, y + height); py += 1) {
    for (let px = Math.max(0, x); px < Math.min(shot.width, x + width); px += 1) {
      const i = (py * shot.width + px) * 3;
      if (colour.every((c, k) => Math.abs(shot.pixels[i + k] - c) <= 30)) count += 1;
    }
  }
  return count;
}

// The marks of the thread `title` on `host`, read through the driver's
// `step` on the X display `display()` gives; `until` waits as
// desktop_run.mjs's does.
export function markReader({ step, display, until, title, host = 'local' }) {
  // [{where, done, error, interrupted}] in pixels of each mark's colour, for
  // the places that hold any.
  const marks = async () => {
    const { boxes } = await step({ op: 'boxes' });
    const shot = screenshot(display());
    const box = ([, , x, y, width, height]) => ({ x, y, width, height });
    const items = boxes.filter(([role, n]) => role === 'list item' && n === `${title} on ${host}`).map(box);
    const inside = (b, o) => b.x >= o.x && b.y >= o.y && b.x + b.width <= o.x + o.width && b.y + b.height <= o.y + o.height;
    // The pin, drawn in the interrupted mark's colour, stands between the mark and the crumb.
    const pinned = boxes.some(([role, n]) => role === 'push button' && n === 'Unpin thread');
    const crumbs = boxes.filter(([role, n]) => role === 'label' && n === title).map(box)
      .filter((b) => !items.some((item) => inside(b, item)))
      .map((b) => ({ x: b.x - (pinned ? 40 : 22), y: b.y - 4, width: 22, height: b.height + 8 }));
    return [...items.map((b) => ['list', { ...b, width: 36 }]), ...crumbs.map((b) => ['title bar', b])].map(([where, b]) => {
      const found = { where };
      for (const [mark, colour] of Object.entries(COLOURS)) found[mark] = pixelsOf(shot, b, colour);
      return found;
    }).filter((m) => Object.keys(COLOURS).some((mark) => m[mark] > 0));
  };

  // Until the places that hold a mark are `where` (none: no place holds
  // one) and each holds `mark` alone.
  const markedEverywhere = async (what, where, mark) => {
    const holds = (m) => Object.keys(COLOURS).every((other) => (other === mark ? m[other] >= 6 : m[other] === 0));
    let seen = [];
    try {
      await until(what, async () => {
        seen = await marks();
        return seen.map((m) => m.where).sort().join() === [...where].sort().join() && seen.every(holds);
      });
    } catch (err) {
      throw new Error(`${err.message.split('\n')[0]}: ${JSON.stringify(seen)}`);
    }
  };

  return { marks, markedEverywhere };
}
