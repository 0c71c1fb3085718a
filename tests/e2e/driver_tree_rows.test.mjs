// Rows of a GTK tree through the built `quv-driver mcp` in its default
// (standard) mode, in process and through `serve`, with the npm MCP SDK's
// client on Xvfb with openbox and the accessibility bus: a click on a row's
// cell selects that row whatever `action` names (only "expand" opens it),
// a row scrolled out of the tree's view is not on screen until a scroll
// brings it in, and an element token names a row of one read only.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startServe, waitFor } from './driver_run.mjs';
import { connect, rows, startDesktop, startFixture, textOf, tokenOf, windowOf } from './driver_desktop_run.mjs';

let desk;
const roads = {};
before(async () => {
  desk = await startDesktop('quv_tree_rows_');
  roads['in process'] = await connect(desk);
  const daemon = await startServe(desk.place, undefined, desk.env);
  desk.stops.push(daemon.stop);
  roads['through serve'] = await connect(desk, { args: ['--socket', desk.place.socket] });
});
after(async () => {
  for (const mcp of Object.values(roads)) await mcp.close();
  desk?.stop();
});

// A fresh fixture with a tree of 30 rows and its read.
async function tree(mcp, title) {
  const fixture = await startFixture(desk, ['--title', title, '--tree-rows', '30']);
  const window = await windowOf(mcp, fixture.pid, title);
  const read = async () => {
    const state = await mcp.call('get_window_state', { pid: fixture.pid, window_id: window.window_id,
      include_screenshot: false, max_elements: 1000 });
    assert.notEqual(state.isError, true, textOf(state));
    return state;
  };
  const state = await read();
  const cell = (name) => {
    const line = rows(state, new RegExp(`"${name}"`))[0];
    assert.ok(line, `${name} in ${textOf(state)}`);
    return tokenOf(state, line);
  };
  return { fixture, window, state, cell, read };
}

const said = (fixture, line) => waitFor(() => fixture.lines.includes(line), line, 20000);

for (const road of ['in process', 'through serve']) {
  test(`${road}: a click on a tree row's cell selects the row, whatever its action names but expand`, async () => {
    const mcp = roads[road];
    const cases = [
      { action: undefined, row: 'Row 1', selected: 'selected:1' },
      { action: 'invoke', row: 'Row 2', selected: 'selected:2' },
      { action: 'select', row: '3', selected: 'selected:3' },
    ];
    const { fixture, cell } = await tree(mcp, `Tree ${road}`);
    for (const c of cases) {
      const r = await mcp.call('click', { pid: fixture.pid, element_token: cell(c.row),
        ...(c.action ? { action: c.action } : {}) });
      assert.notEqual(r.isError, true, `${c.action}: ${textOf(r)}`);
      await said(fixture, c.selected);
    }
    assert.deepEqual(fixture.lines.filter((l) => l.startsWith('expanded:')), []);

    const expanded = await mcp.call('click', { pid: fixture.pid, element_token: cell('Row 4'), action: 'expand' });
    assert.notEqual(expanded.isError, true, textOf(expanded));
    // Worded for this desktop.
    assert.match(textOf(expanded), /Expanded AT-SPI element \[\d+\] via the AT-SPI expand action\./);
    await said(fixture, 'expanded:4');
    assert.ok(!fixture.lines.includes('selected:4'), fixture.lines.join('\n'));
    fixture.child.kill('SIGKILL');
  });

  test(`${road}: a row scrolled out of view is not on screen, and a click brings it in and selects it`, async () => {
    const mcp = roads[road];
    const { fixture, state, cell } = await tree(mcp, `Far rows ${road}`);
    // The toolkit's "nowhere" is no coordinate of the read.
    assert.doesNotMatch(JSON.stringify(state), /-214748\d{4}/);

    const background = await mcp.call('click', { pid: fixture.pid, element_token: cell('Row 25') });
    assert.notEqual(background.isError, true, textOf(background));
    assert.match(textOf(background), /not on screen/);
    assert.doesNotMatch(JSON.stringify(background), /-214748\d{4}/);
    await said(fixture, 'selected:25');

    const foreground = await mcp.call('click', { pid: fixture.pid, element_token: cell('Row 28'),
      delivery_mode: 'foreground' });
    assert.notEqual(foreground.isError, true, textOf(foreground));
    assert.doesNotMatch(JSON.stringify(foreground), /-214748\d{4}/);
    await said(fixture, 'selected:28');
    assert.deepEqual(fixture.lines.filter((l) => l.startsWith('expanded:')), []);
    fixture.child.kill('SIGKILL');
  });

  test(`${road}: a token names one read: a re-read stales it, naming the new snapshot, whose rows act`, async () => {
    const mcp = roads[road];
    const { fixture, window, cell, read } = await tree(mcp, `Read once ${road}`);
    const first = cell('Row 5');
    const click = (element_token) => mcp.call('click', { pid: fixture.pid, element_token });
    const accepted = await click(first);
    assert.notEqual(accepted.isError, true, textOf(accepted));
    await said(fixture, 'selected:5');
    const selections = () => fixture.lines.filter((l) => l.startsWith('selected:'));
    const before = selections();

    const state = await read();
    const again = state.structuredContent.snapshot_id;
    assert.deepEqual(state.structuredContent.invalidated_snapshot_ids, [first.split(':')[0]]);
    const refusals = [
      [first, 'stale_element_token',
        `current snapshots for pid ${fixture.pid}: ${again} (window ${window.window_id})`],
      [`${again}:9999`, 'invalid_element_token',
        `element_token ${again}:9999 is out of range: snapshot ${again} has rows [0] to [`],
    ];
    for (const [token, code, text] of refusals) {
      const r = await click(token);
      assert.equal(r.isError, true, `${token}: ${textOf(r)}`);
      assert.equal(r.structuredContent?.refusal?.code, code, `${token}: ${JSON.stringify(r.structuredContent)}`);
      assert.ok(textOf(r).includes(text), `${token}: ${textOf(r)}`);
    }
    // Nothing refused reached the tree; the new read's row does.
    assert.deepEqual(selections(), before);
    const line = rows(state, /"Row 6"/)[0];
    assert.ok(line, textOf(state));
    const fresh = await click(tokenOf(state, line));
    assert.notEqual(fresh.isError, true, textOf(fresh));
    await said(fixture, 'selected:6');
    fixture.child.kill('SIGKILL');
  });
}
