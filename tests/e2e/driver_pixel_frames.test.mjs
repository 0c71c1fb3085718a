// Which screenshot pixel actions are aimed by: a read without a screenshot
// keeps the window's last screenshot frame while the window keeps its size,
// and gives it up once the window is resized. The GTK fixture under the
// shared desktop, through the built `quv-driver mcp`, in process and
// through `serve`.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startServe, waitFor } from './driver_run.mjs';
import { connect, startDesktop, startFixture, textOf, windowOf } from './driver_desktop_run.mjs';

let desk;
before(async () => { desk = await startDesktop('quv_frames_'); });
after(() => desk?.stop());

const code = (result) => result.structuredContent?.code ?? result.structuredContent?.refusal?.code ?? null;

test('a read without a screenshot keeps the frame a drag aims by until the window is resized', async () => {
  const daemon = await startServe(desk.place, undefined, desk.env);
  desk.stops.push(() => daemon.stop());
  const roads = [['mcp', []], ['serve', ['--socket', desk.place.socket]]];
  for (const [name, args] of roads) {
    const mcp = await connect(desk, { args });
    const title = `Frames ${name}`;
    const fixture = await startFixture(desk, ['--title', title]);
    const window = await windowOf(mcp, fixture.pid, title);
    const target = { pid: fixture.pid, window_id: window.window_id };
    const drag = { ...target, from_x: 30, from_y: 40, to_x: 60, to_y: 40, delivery_mode: 'foreground' };
    const read = (args) => mcp.call('get_window_state', { ...target, ...args });

    const shot = await read({});
    assert.notEqual(shot.isError, true, textOf(shot));
    const cases = [
      ['after a read with its screenshot', async () => {}, false],
      ['after a read without one, the window as it was', () => read({ include_screenshot: false }), false],
      ['after a tree-less read without one', () => read({ include_screenshot: false, query: 'nothing-matches' }), false],
      ['after the window was resized and read without one', async () => {
        // The window manager may take longer than the call's own read-back:
        // asked again, the call finds the frame settled once it is.
        let moved;
        await waitFor(async () => {
          moved = await mcp.call('set_window_frame', { ...target, x: 40, y: 40, width: 777, height: 555 });
          assert.notEqual(moved.isError, true, textOf(moved));
          return textOf(moved).includes('Set and verified the requested window frame.');
        }, `${name}: the window resized`, 30000).catch((e) => assert.fail(`${e.message}: ${textOf(moved)}`));
        return read({ include_screenshot: false });
      }, true],
    ];
    for (const [what, before, missing] of cases) {
      const prior = await before();
      if (prior) assert.notEqual(prior.isError, true, `${name} ${what}: ${textOf(prior)}`);
      const dragged = await mcp.call('drag', drag);
      const refused = code(dragged) === 'screenshot_context_missing';
      assert.equal(refused, missing, `${name} ${what}: ${textOf(dragged)}`);
      if (missing) assert.equal(dragged.structuredContent.reason, 'no_screenshot', `${name} ${what}`);
      else assert.notEqual(dragged.isError, true, `${name} ${what}: ${textOf(dragged)}`);
    }
    fixture.child.kill('SIGKILL');
    await mcp.close();
  }
});

// The width of a PNG, from its header.
const pngWidth = (bytes) => bytes.readUInt32BE(16);

test('a recorded click read off a scaled screenshot is marked where it landed in the window', async () => {
  const mcp = await connect(desk);
  const title = 'Frames recorded';
  const fixture = await startFixture(desk, ['--title', title]);
  const window = await windowOf(mcp, fixture.pid, title);
  const target = { pid: fixture.pid, window_id: window.window_id };
  const out = path.join(desk.dir, 'scaled-click');
  const capped = await mcp.call('set_config', { max_image_dimension: 120 });
  assert.notEqual(capped.isError, true, textOf(capped));
  try {
    const shot = await mcp.call('get_window_state', target);
    assert.notEqual(shot.isError, true, textOf(shot));
    const image = shot.content.find((c) => c.type === 'image');
    assert.ok(image, textOf(shot));
    const shotWidth = pngWidth(Buffer.from(image.data, 'base64'));
    const started = await mcp.call('start_recording', { output_dir: out });
    assert.notEqual(started.isError, true, textOf(started));
    // The OK button's centre in the screenshot's own pixels.
    const ok = fixture.at.ok;
    const turn = path.join(out, 'turn-00001');
    const native = { x: ok.x + ok.w / 2, y: ok.y + ok.h / 2 };
    // The screenshot's scale: the window's width as the X server has it
    // over the screenshot's.
    const geometry = execFileSync('xdotool', ['getwindowgeometry', String(window.window_id)],
      { env: desk.env, encoding: 'utf8' });
    const k = Number(geometry.match(/Geometry: (\d+)x/)[1]) / shotWidth;
    assert.ok(k > 1, `a scaled screenshot: ${geometry} and ${shotWidth} px`);
    const clicked = await mcp.call('click', { ...target, x: native.x / k, y: native.y / k });
    assert.notEqual(clicked.isError, true, textOf(clicked));
    await fixture.saw('button:OK', 'the click on OK');
    await mcp.call('stop_recording', {});
    const recordedWidth = pngWidth(fs.readFileSync(path.join(turn, 'before.png')));
    assert.ok(recordedWidth > shotWidth, `${recordedWidth} over ${shotWidth}`);
    const action = JSON.parse(fs.readFileSync(path.join(turn, 'action.json'), 'utf8'));
    const point = action.click_point;
    assert.ok(point, JSON.stringify(action));
    assert.ok(Math.abs(point.x - native.x) < ok.w / 2 && Math.abs(point.y - native.y) < ok.h / 2,
      `${JSON.stringify(point)} inside OK at ${JSON.stringify(ok)}`);
    assert.ok(fs.existsSync(path.join(turn, 'click.png')));
  } finally {
    await mcp.call('set_config', { max_image_dimension: 1568 });
    fixture.child.kill('SIGKILL');
    await mcp.close();
  }
});
