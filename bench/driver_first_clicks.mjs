// The first clicks of a fresh session against its later ones, in one run:
// twenty element clicks on the GTK fixture's OK button through a new
// `quv-driver mcp` (standard mode, the agent cursor on, a session label so
// that the session has a cursor of its own), each timed from the request to
// the answer. Prints each click's time and the mean of the first ten over
// the mean of the tenth to twentieth (target <= 1.2); then the same with the
// session's timing set to native (no 600 ms floor) and with
// `--cursor-reduced-motion on`, for scale.
//
//   VELMORAN_SOURCE_DIR=$PWD VELMORAN_BIN_DIR=$PWD/build/ci/src node bench/driver_first_clicks.mjs
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELMORAN_SOURCE_DIR ??= root;
process.env.VELMORAN_BIN_DIR ??= path.join(root, 'build/ci/src');
const { connect, rows, startDesktop, startFixture, tokenOf, windowOf } =
  await import(path.join(root, 'tests/e2e/driver_desktop_run.mjs'));

const kClicks = 20;
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

async function clicks(desk, args, title, motion) {
  const fixture = await startFixture(desk, ['--title', title, '--form']);
  const mcp = await connect(desk, { args });
  try {
    const window = await windowOf(mcp, fixture.pid, title);
    const state = await mcp.call('get_window_state', { pid: fixture.pid, window_id: window.window_id,
      include_screenshot: false });
    const token = tokenOf(state, rows(state, /Button "OK"/)[0]);
    if (motion) {
      const set = await mcp.call('set_agent_cursor_motion', { session: 'bench', ...motion });
      if (set.isError) throw new Error(`set_agent_cursor_motion failed: ${JSON.stringify(set.content)}`);
    }
    const times = [];
    for (let i = 0; i < kClicks; ++i) {
      const start = process.hrtime.bigint();
      const r = await mcp.call('click', { session: 'bench', pid: fixture.pid, element_token: token });
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
      if (r.isError) throw new Error(`click ${i + 1} failed: ${JSON.stringify(r.content)}`);
    }
    return times;
  } finally {
    await mcp.close();
    fixture.child?.kill('SIGKILL');
  }
}

const desk = await startDesktop('quv_first_clicks_');
try {
  const runs = [['default motion', [], null], ['native timing', [], { timing: 'native' }],
    ['reduced motion', ['--cursor-reduced-motion', 'on'], null]];
  for (const [what, args, motion] of runs) {
    const times = await clicks(desk, args, `Clicks ${what}`, motion);
    console.log(`${what}: ${times.map((t) => t.toFixed(0)).join(' ')} ms`);
    const ratio = mean(times.slice(0, 10)) / mean(times.slice(9, 20));
    console.log(`${what}: the first ten clicks / the tenth to twentieth: ${ratio.toFixed(2)}`
      + (what === 'default motion' ? ' (target <= 1.2)' : ''));
  }
} finally {
  desk.stop();
}
