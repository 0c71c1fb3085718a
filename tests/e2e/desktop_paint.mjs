// What the window painted against what its access tree says is there: the
// tree lists what layout placed, so a box that holds nothing but one colour
// names something the user never sees.
import { execFileSync } from 'node:child_process';

// The roles that draw something of their own: text, controls, pictures.
// Containers may well be one flat colour.
const DRAWN = new Set(['label', 'push button', 'toggle button', 'heading', 'text', 'entry', 'password text',
  'check box', 'radio button', 'link', 'menu item', 'check menu item', 'radio menu item', 'image', 'page tab',
  'static', 'paragraph', 'combo box']);

// The X screen as RGB rows: {width, height, pixels}.
export function screenshot(display) {
  const ppm = execFileSync('import', ['-window', 'root', '-depth', '8', 'ppm:-'],
    { env: { ...process.env, DISPLAY: display }, maxBuffer: 64 << 20 });
  // "P6", width, height and the largest value, each ended by one white space.
  const fields = [];
  let at = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(ppm[at]))) at += 1;
    const start = at;
    while (!/\s/.test(String.fromCharCode(ppm[at]))) at += 1;
    fields.push(ppm.toString('latin1', start, at));
  }
  if (fields[0] !== 'P6' || fields[3] !== '255') throw new Error(`not an 8-bit PPM: ${fields.join(' ')}`);
  return { width: Number(fields[1]), height: Number(fields[2]), pixels: ppm.subarray(at + 1) };
}

// Whether the box, clipped to the screen, holds at least `least` pixels
// that differ from its commonest colour by more than `fuzz` in a channel.
export function painted(shot, { x, y, width, height }, { fuzz = 24, least = 3 } = {}) {
  const left = Math.max(0, x);
  const top = Math.max(0, y);
  const right = Math.min(shot.width, x + width);
  const bottom = Math.min(shot.height, y + height);
  if (right <= left || bottom <= top) return false;
  const colour = (px, py) => {
    const i = (py * shot.width + px) * 3;
    return [shot.pixels[i], shot.pixels[i + 1], shot.pixels[i + 2]];
  };
  const counts = new Map();
  for (let py = top; py < bottom; py += 1) {
    for (let px = left; px < right; px += 1) {
      const key = colour(px, py).join();
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  }
  const common = [...counts.entries()].reduce((a, b) => (b[1] > a[1] ? b : a))[0].split(',').map(Number);
  let differing = 0;
  for (let py = top; py < bottom; py += 1) {
    for (let px = left; px < right; px += 1) {
      const c = colour(px, py);
      if (c.some((v, k) => Math.abs(v - common[k]) > fuzz) && (differing += 1) >= least) return true;
    }
  }
  return false;
}

// The access boxes of drawn roles that hold nothing painted: [role, name, box].
// Boxes too small to hold a glyph are skipped, and so are those
// `hoverOnly` takes ([role, name, box]): controls drawn only while the
// pointer is over their row.
export function unpaintedBoxes(shot, boxes, hoverOnly = () => false) {
  return boxes
    .filter(([role, name, , , width, height]) => DRAWN.has(role) && name.trim() && width >= 4 && height >= 4)
    .map(([role, name, x, y, width, height]) => [role, name, { x, y, width, height }])
    .filter((box) => !hoverOnly(box) && !painted(shot, box[2]));
}

// Whether two screenshots of one size differ in fewer than `least` pixels
// (a caret's blink, say).
export function alike(a, b, least = 400) {
  if (a.width !== b.width || a.height !== b.height) return false;
  let differing = 0;
  for (let i = 0; i < a.pixels.length; i += 3) {
    if ((a.pixels[i] !== b.pixels[i] || a.pixels[i + 1] !== b.pixels[i + 1] || a.pixels[i + 2] !== b.pixels[i + 2])
      && (differing += 1) >= least) return false;
  }
  return true;
}

// Whether box `inner` lies wholly inside box `outer`.
export function inside(inner, outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width
    && inner.y + inner.height <= outer.y + outer.height;
}

// Whether two boxes share any pixel.
export function overlap(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The access boxes (within one node, if given: a text its name holds, or
// {name, role} for the node of that role with that very name) and a
// screenshot once two reads of each, a while apart, agree: nothing moves or
// fades in (a step sliding in, say) while they are compared. `step` is the
// desktop's driver.
export async function settled(step, display, within) {
  const scope = typeof within === 'string' ? { within }
    : within ? { within: within.name, within_role: within.role, within_exact: true } : {};
  const read = async () => (await step({ op: 'boxes', ...scope })).boxes;
  let boxes = await read();
  let shot = screenshot(display);
  for (let tries = 0; tries < 100; tries += 1) {
    await new Promise((resolve) => { setTimeout(resolve, 300); });
    const again = await read();
    const later = screenshot(display);
    if (JSON.stringify(again) === JSON.stringify(boxes) && alike(shot, later)) return { boxes, shot: later };
    boxes = again;
    shot = later;
  }
  throw new Error('the window never held still');
}
