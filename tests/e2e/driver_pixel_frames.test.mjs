// Which screenshot pixel actions are aimed by: a read without a screenshot
// keeps the window's last screenshot frame while the window keeps its size,
// and gives it up once the window is resized. The GTK fixture under the
// shared desktop, through the built `quv-driver mcp`, in process and
// through `serve`.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startServe } from './driver_run.mjs';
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
        const moved = await mcp.call('set_window_frame', { ...target, x: 40, y: 40, width: 777, height: 555 });
        assert.notEqual(moved.isError, true, textOf(moved));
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
