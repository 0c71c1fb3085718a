// The built `quv-driver mcp` in its default (standard) mode on a real X11
// desktop, through the npm MCP SDK's client: the GTK fixture, xterm and
// zenity under Xvfb with openbox and the accessibility bus.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { waitFor } from './driver_run.mjs';
import { activeWindow, connect, connectFront, fixtureScript, fronts, pointer, rows, startDesktop, startFixture,
  startProgram, textOf, tokenOf, windowOf } from './driver_desktop_run.mjs';

let desk;
let mcp;
before(async () => {
  desk = await startDesktop();
  mcp = await connect(desk);
});
after(async () => {
  await mcp?.close();
  desk?.stop();
});

// Words of the other port's machinery that a Linux reply must never use.
const foreignWords = /\bUIA\b|HWND|Win32|CB_SETCURSEL|CBN_|WM_NCHITTEST|SendInput|PostMessage|ScrollIntoView|InvokePattern/;
function linuxWords(result, what) {
  const all = JSON.stringify(result);
  assert.doesNotMatch(all, foreignWords, `${what}: ${all}`);
}

const png = (file) => fs.readFileSync(file).subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));

test('screenshot_out_file is written at its own name, never through a planted link, and never relative', async () => {
  const fixture = await startFixture(desk, ['--title', 'Shots']);
  const window = await windowOf(mcp, fixture.pid, 'Shots');
  const dir = fs.mkdtempSync(path.join(desk.dir, 'shots-'));
  const victim = path.join(dir, 'victim.txt');
  fs.writeFileSync(victim, 'keep me');
  fs.symlinkSync('victim.txt', path.join(dir, 'link.png'));
  fs.symlinkSync(dir, path.join(desk.dir, 'dir-link'));
  const tools = [
    ['get_desktop_state', {}],
    ['get_window_state', { pid: fixture.pid, window_id: window.window_id, include_accessibility_tree: false }],
  ];
  for (const [tool, args] of tools) {
    // A link at the file's own name is refused and left as it was.
    const linked = await mcp.call(tool, { ...args, screenshot_out_file: path.join(dir, 'link.png') });
    assert.equal(linked.isError, true, `${tool}: ${JSON.stringify(linked)}`);
    assert.match(textOf(linked), /names a symbolic link: name the file itself/, tool);
    assert.equal(fs.readFileSync(victim, 'utf8'), 'keep me', tool);
    assert.equal(fs.readlinkSync(path.join(dir, 'link.png')), 'victim.txt', tool);

    // A relative path would land wherever the driver runs: refused.
    const relative = await mcp.call(tool, { ...args, screenshot_out_file: `${tool}-relative.png` });
    assert.equal(relative.isError, true, tool);
    assert.match(textOf(relative), /must be absolute or start with ~\//, tool);

    // A link among the folders is read through; the file itself is made.
    const through = await mcp.call(tool, { ...args, screenshot_out_file: path.join(desk.dir, 'dir-link', `${tool}.png`) });
    assert.notEqual(through.isError, true, `${tool}: ${JSON.stringify(through)}`);
    const written = path.join(dir, `${tool}.png`);
    assert.ok(png(written), `${tool} wrote a PNG at ${written}`);
    if (through.structuredContent?.screenshot_file_path) {
      assert.equal(through.structuredContent.screenshot_file_path, written, tool);
    }

    // "~/" is the home folder.
    const home = await mcp.call(tool, { ...args, screenshot_out_file: `~/${tool}-home.png` });
    assert.notEqual(home.isError, true, `${tool}: ${JSON.stringify(home)}`);
    assert.ok(png(path.join(desk.env.HOME, `${tool}-home.png`)), tool);
  }
  fixture.child.kill('SIGKILL');
});

test('pointer moves refuse a point off every screen and report the point reached', async () => {
  const on = await mcp.call('move_cursor', { x: 100, y: 200, scope: 'desktop' });
  assert.notEqual(on.isError, true, JSON.stringify(on));
  assert.deepEqual(pointer(desk), { x: 100, y: 200 });
  for (const [x, y] of [[1e12, 3], [-5, 10], [1280, 10], [10, 800]]) {
    const off = await mcp.call('move_cursor', { x, y, scope: 'desktop' });
    assert.equal(off.isError, true, `(${x}, ${y}): ${JSON.stringify(off)}`);
    assert.match(textOf(off), /is outside every screen \(1280x800 at \(0,0\)\); nothing was sent/);
    assert.deepEqual(pointer(desk), { x: 100, y: 200 }, `(${x}, ${y}) left the pointer where it was`);
  }
});

test('a foreground click off its window is refused before any input, the front untouched', async () => {
  const fixture = await startFixture(desk, ['--title', 'Clicks']);
  const window = await windowOf(mcp, fixture.pid, 'Clicks');
  const shot = await mcp.call('get_window_state', { pid: fixture.pid, window_id: window.window_id,
    include_accessibility_tree: false });
  assert.notEqual(shot.isError, true, JSON.stringify(shot));
  const xterm = startProgram(desk, 'xterm', ['-T', 'Front', '-geometry', '40x10+700+400']);
  const front = await windowOf(mcp, xterm.pid, 'Front');
  execFileSync('xdotool', ['windowactivate', '--sync', String(front.window_id)], { env: desk.env });
  await waitFor(() => activeWindow(desk) === front.window_id, 'xterm in front');
  const before = pointer(desk);
  for (const [x, y] of [[-5, -5], [1e20, 5], [5, 1e20]]) {
    const r = await mcp.call('click', { pid: fixture.pid, window_id: window.window_id, x, y,
      delivery_mode: 'foreground' });
    assert.equal(r.isError, true, `(${x}, ${y}): ${JSON.stringify(r)}`);
    assert.match(textOf(r), /^foreground_unavailable: the click point \(-?\d+,-?\d+\) lies outside target window 0x[0-9a-f]+; no mouse input was sent/);
    assert.equal(r.structuredContent?.code, 'foreground_unavailable');
    assert.equal(activeWindow(desk), front.window_id, `(${x}, ${y}) left the front to xterm`);
    assert.deepEqual(pointer(desk), before);
  }
  assert.ok(!fixture.lines.some((l) => l.startsWith('button:') || l === 'POPUP'), fixture.lines.join('\n'));
  xterm.child.kill('SIGKILL');
  fixture.child.kill('SIGKILL');
});

test('a session\'s end drops the screenshots it kept: their capture ids bind nothing after it', async () => {
  const fixture = await startFixture(desk, ['--title', 'Kept']);
  const window = await windowOf(mcp, fixture.pid, 'Kept');
  const target = { session: 'kept', pid: fixture.pid, window_id: window.window_id };
  const shot = await mcp.call('get_window_state', { ...target, include_accessibility_tree: false });
  const id = shot.structuredContent?.capture_id;
  assert.ok(id, JSON.stringify(shot.structuredContent));
  const ended = await mcp.call('end_session', { session: 'kept' });
  assert.notEqual(ended.isError, true, JSON.stringify(ended));
  const started = await mcp.call('start_session', { session: 'kept' });
  assert.notEqual(started.isError, true, JSON.stringify(started));
  // Gone, not merely of an older generation.
  const r = await mcp.call('click', { ...target, x: 5, y: 5, capture_id: id });
  assert.equal(r.isError, true, JSON.stringify(r));
  assert.equal(r.structuredContent?.code, 'capture_not_found', JSON.stringify(r));
  assert.ok(!fixture.lines.some((l) => l.startsWith('button:')), fixture.lines.join('\n'));
  fixture.child.kill('SIGKILL');
});

test('launch_app picks the entry whose Name is the name over one that only starts with it', async () => {
  const apps = path.join(desk.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  // One program, three command lines; the server entry sorts first.
  const entry = (file, name, title) => fs.writeFileSync(path.join(apps, file),
    `[Desktop Entry]\nType=Application\nName=${name}\nExec=/usr/bin/python3 ${fixtureScript} --title "${title}"\n`);
  entry('quvfix-server.desktop', 'Quvfix Server', 'Launched server');
  entry('quvfix.desktop', 'Quvfix', 'Launched exact');
  entry('quvfixclient.desktop', 'Quvfix Client', 'Launched client');
  const launched = await mcp.call('launch_app', { name: 'quvfix' });
  assert.notEqual(launched.isError, true, JSON.stringify(launched));
  const pid = launched.structuredContent.pid;
  try {
    const window = await windowOf(mcp, pid);
    assert.equal(window.title, 'Launched exact');
  } finally {
    try { process.kill(pid, 'SIGKILL'); } catch { /* ended */ }
  }
});

// A root driver started through sudo launches apps as that user, in that
// user's environment. The app is a system program: nothing of the checkout
// is read as that user.
const sudoSkip = process.getuid() !== 0 ? 'runs only as root, as a driver started through sudo does' : false;
test('a driver started through sudo launches an app with that user\'s home and none of root\'s folders',
  { skip: sudoSkip }, async () => {
    const sudo = await connect(desk, { env: { SUDO_UID: '65534', SUDO_GID: '65534' } });
    let pid = 0;
    try {
      // Nothing to run is refused before the helper starts.
      const blank = await sudo.call('launch_app', { launch_path: '   ' });
      assert.equal(blank.isError, true, JSON.stringify(blank));
      assert.equal(blank.content[0].text, 'Failed to launch: nothing names a program or file to open');
      const launched = await sudo.call('launch_app', { launch_path: '/usr/bin/xterm -T "Sudo Term"' });
      assert.notEqual(launched.isError, true, JSON.stringify(launched));
      pid = launched.structuredContent.pid;
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      assert.match(status, /^Uid:\s+65534\s+65534\s/m, status);
      const environ = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      const [name, , , , , home] = execFileSync('getent', ['passwd', '65534'], { encoding: 'utf8' }).split(':');
      for (const entry of [`HOME=${home}`, `USER=${name}`, `LOGNAME=${name}`, `DISPLAY=${desk.env.DISPLAY}`]) {
        assert.ok(environ.includes(entry), `${entry} in\n${environ.join('\n')}`);
      }
      assert.ok(environ.some((e) => /^DESKTOP_STARTUP_ID=quv-/.test(e)), environ.join('\n'));
      // The desktop's private folders are root's: none of them reaches the app.
      for (const folder of ['XDG_RUNTIME_DIR', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'TMPDIR']) {
        assert.ok(desk.env[folder], folder);
        assert.ok(!environ.some((e) => e.startsWith(`${folder}=`)), `${folder} in\n${environ.join('\n')}`);
      }
    } finally {
      if (pid) try { process.kill(pid, 'SIGKILL'); } catch { /* ended */ }
      await sudo.close();
    }
  });

test('element scrolls go through the accessibility route the action record knows', async () => {
  const fixture = await startFixture(desk, ['--title', 'Scrolls', '--labels', '200']);
  const window = await windowOf(mcp, fixture.pid, 'Scrolls');
  const state = await mcp.call('get_window_state', { pid: fixture.pid, window_id: window.window_id,
    include_screenshot: false });
  assert.notEqual(state.isError, true, JSON.stringify(state));
  const bar = rows(state, /ScrollBar/i)[0];
  assert.ok(bar, textOf(state));
  const r = await mcp.call('scroll', { pid: fixture.pid, element_token: tokenOf(state, bar), direction: 'down', amount: 2 });
  assert.notEqual(r.isError, true, JSON.stringify(r));
  assert.match(textOf(r), /^Scrolled down 2 ticks via AT-SPI \(delivery_mode:background\)\./);
  // The action record the engine makes of the reported route.
  assert.equal(r.structuredContent.route, 'accessibility', JSON.stringify(r.structuredContent));
  assert.equal(r.structuredContent.effect, 'unverifiable');
  linuxWords(r, 'scroll');
  fixture.child.kill('SIGKILL');
});

test('a foreground wheel turn at the window puts the pointer back where it was', async () => {
  const fixture = await startFixture(desk, ['--title', 'Wheel', '--labels', '200']);
  const window = await windowOf(mcp, fixture.pid, 'Wheel');
  const parked = await mcp.call('move_cursor', { x: 3, y: 4, scope: 'desktop' });
  assert.notEqual(parked.isError, true, JSON.stringify(parked));
  const r = await mcp.call('scroll', { pid: fixture.pid, window_id: window.window_id, direction: 'down', by: 'page',
    amount: 2, delivery_mode: 'foreground' });
  assert.notEqual(r.isError, true, JSON.stringify(r));
  // Page steps are three notches each; the point is the window's centre.
  const at = textOf(r).match(/Scrolled down via XTest wheel \(6 tick\(s\)\) at screen \((\d+),(\d+)\) \(delivery_mode:foreground\)\./);
  assert.ok(at, textOf(r));
  assert.notDeepEqual({ x: Number(at[1]), y: Number(at[2]) }, { x: 3, y: 4 });
  assert.deepEqual(pointer(desk), { x: 3, y: 4 });
  linuxWords(r, 'wheel scroll');
  fixture.child.kill('SIGKILL');
});

test('a query keeps the display-only rows it names, and one with no term left keeps none', async () => {
  const fixture = await startFixture(desk, ['--title', 'Queried', '--labels', '5']);
  const window = await windowOf(mcp, fixture.pid, 'Queried');
  const observed = async (extra) => {
    const state = await mcp.call('get_window_state', { pid: fixture.pid, window_id: window.window_id,
      include_screenshot: false, tree_format: 'both', ...extra });
    assert.notEqual(state.isError, true, textOf(state));
    return state.structuredContent.observations.map((o) => o.label);
  };
  assert.ok((await observed({})).includes('item 3'), 'the labels are display-only rows');
  assert.deepEqual(await observed({ query: ' ITEM 3 | nothing like it ' }), ['item 3']);
  for (const query of ['', '  |  ']) assert.deepEqual(await observed({ query }), [], JSON.stringify(query));
  fixture.child.kill('SIGKILL');
});

test('replies on Linux speak of AT-SPI and X11, never of the other port', async () => {
  const fixture = await startFixture(desk, ['--title', 'Words', '--form']);
  const window = await windowOf(mcp, fixture.pid, 'Words');
  const state = await mcp.call('get_window_state', { pid: fixture.pid, window_id: window.window_id,
    include_screenshot: false });
  const ok = rows(state, /Button "OK"/)[0];
  const combo = rows(state, /ComboBox/)[0];
  assert.ok(ok && combo, textOf(state));
  const clicked = await mcp.call('click', { pid: fixture.pid, element_token: tokenOf(state, ok) });
  assert.notEqual(clicked.isError, true, JSON.stringify(clicked));
  assert.match(textOf(clicked), /Performed the AT-SPI click action on \[\d+\]/);
  await fixture.saw('button:OK');
  linuxWords(clicked, 'element click');
  const set = await mcp.call('set_value', { pid: fixture.pid, element_token: tokenOf(state, combo), value: 'Blue' });
  linuxWords(set, 'set_value on a combo box');
  const steps = await mcp.call('run_steps', { steps: [{ tool: 'click', args: { pid: fixture.pid,
    element_token: tokenOf(state, ok) } }] });
  linuxWords(steps, 'run_steps');

  // xterm shows no accessibility tree: the degraded reason names no other port.
  const xterm = startProgram(desk, 'xterm', ['-T', 'Bare']);
  const bare = await windowOf(mcp, xterm.pid, 'Bare');
  const empty = await mcp.call('get_window_state', { pid: xterm.pid, window_id: bare.window_id });
  linuxWords(empty, 'xterm window state');
  xterm.child.kill('SIGKILL');
  fixture.child.kill('SIGKILL');
});

test('refusals of background modifiers and of a minimized window name this desktop\'s machinery', async () => {
  const fixture = await startFixture(desk, ['--title', 'Refusals', '--form']);
  const window = await windowOf(mcp, fixture.pid, 'Refusals');
  const target = { pid: fixture.pid, window_id: window.window_id };
  const refusals = [
    ['click', { ...target, x: 10, y: 10, modifier: ['ctrl'] },
      'click modifiers require delivery_mode:"foreground" on Linux; AT-SPI and posted input events cannot carry live modifier-key state',
      'Linux modifier clicks require XTest so the target observes live modifier state'],
    ['right_click', { ...target, x: 10, y: 10, modifier: ['shift'] },
      'right_click modifiers require delivery_mode:"foreground" on Linux; posted input events cannot carry live modifier-key state',
      'Linux modifier clicks require XTest so the target observes live modifier state'],
    ['drag', { ...target, from_x: 10, from_y: 10, to_x: 40, to_y: 40, modifier: ['ctrl'] },
      'drag modifiers require delivery_mode:"foreground" on Linux; posted input events cannot carry live modifier-key state',
      'Linux modifier drags require XTest so the target observes live modifier state'],
  ];
  for (const [tool, args, text, reason] of refusals) {
    const r = await mcp.call(tool, args);
    assert.equal(r.isError, true, `${tool}: ${JSON.stringify(r)}`);
    assert.equal(textOf(r).split('\n')[0], text);
    assert.equal(r.structuredContent?.code, 'background_unavailable');
    assert.deepEqual(r.structuredContent?.escalation, { recommended: 'foreground', reason });
    linuxWords(r, `${tool} with a modifier`);
  }
  assert.ok(!fixture.lines.some((l) => l.startsWith('button:')), fixture.lines.join('\n'));

  // An element of an iconified window is refused before any input is sent.
  const state = await mcp.call('get_window_state', { ...target, include_screenshot: false });
  const ok = rows(state, /Button "OK"/)[0];
  assert.ok(ok, textOf(state));
  execFileSync('xdotool', ['windowminimize', '--sync', String(window.window_id)], { env: desk.env });
  const r = await mcp.call('click', { pid: fixture.pid, element_token: tokenOf(state, ok) });
  assert.equal(r.isError, true, JSON.stringify(r));
  assert.equal(r.structuredContent?.code, 'window_minimized', JSON.stringify(r));
  assert.match(textOf(r), /^refused \(window_minimized\): Element \[\d+\] resolves to \(-?\d+,-?\d+\), which is where it lay before its window was iconified rather than a location on any display — window 0x[0-9a-f]+ is minimized, so clicking would land on whatever lies there now, or nowhere\. Call bring_to_front/);
  linuxWords(r, 'element click in a minimized window');
  assert.ok(!fixture.lines.some((l) => l.startsWith('button:')), fixture.lines.join('\n'));
  fixture.child.kill('SIGKILL');
});

// A snapshot taken while the window was iconified, then the window
// restored: the old row's point is no real place, so a click that sends
// coordinates takes the button's place afresh; one that acts through the
// accessibility layer needs none.
test('a row read while its window was iconified is clicked where the element is once restored', async () => {
  const fixture = await startFixture(desk, ['--title', 'Iconic']);
  const window = await windowOf(mcp, fixture.pid, 'Iconic');
  const target = { pid: fixture.pid, window_id: window.window_id };
  const okFrame = (state) => state.structuredContent.elements
    .find((e) => e.role === 'Button' && e.label === 'OK')?.frame;
  const xdo = (...args) => execFileSync('xdotool', args.map(String), { env: desk.env });
  xdo('windowmove', '--sync', window.window_id, 100, 100);
  xdo('windowminimize', '--sync', window.window_id);
  await waitFor(async () => (await mcp.call('list_windows', { pid: fixture.pid })).structuredContent?.windows
    ?.some((w) => w.window_id === window.window_id && w.minimized), 'the window iconified');
  const iconic = await mcp.call('get_window_state', { ...target, include_screenshot: false, tree_format: 'both' });
  assert.notEqual(iconic.isError, true, JSON.stringify(iconic));
  const line = rows(iconic, /Button "OK"/)[0];
  assert.ok(line, textOf(iconic));
  const token = tokenOf(iconic, line);
  const stale = okFrame(iconic);
  assert.ok(stale, JSON.stringify(iconic.structuredContent.elements));
  const stalePoint = { x: stale.x + Math.floor(stale.w / 2), y: stale.y + Math.floor(stale.h / 2) };

  // Restored and moved, the button is elsewhere than the iconified read put
  // it: taken as it was, the old point would land on whatever lies under it.
  // Where the toolkit puts an iconified element varies, inside the window or
  // not, and may even be where the restored window shows it; the move rules
  // that out.
  xdo('windowactivate', '--sync', window.window_id);
  xdo('windowmove', '--sync', window.window_id, 420, 330);
  const within = (p, f) => p.x >= f.x && p.x < f.x + f.w && p.y >= f.y && p.y < f.y + f.h;
  const centre = (f) => ({ x: f.x + Math.floor(f.w / 2), y: f.y + Math.floor(f.h / 2) });
  // The toolkit has caught up with the window's place once two reads agree
  // and put the button inside the window.
  let fresh;
  let bounds;
  await waitFor(async () => {
    const now = await mcp.call('get_window_state', { ...target, include_screenshot: false, tree_format: 'both',
      session: 'look' });
    const before = fresh;
    fresh = okFrame(now);
    bounds = (await windowOf(mcp, fixture.pid, 'Iconic')).bounds;
    return fresh && JSON.stringify(fresh) === JSON.stringify(before)
      && within(centre(fresh), { x: bounds.x, y: bounds.y, w: bounds.width, h: bounds.height });
  }, 'the button read in the restored window');
  assert.ok(!within(stalePoint, fresh), JSON.stringify({ stalePoint, fresh }));

  const clicked = await mcp.call('click', { pid: fixture.pid, element_token: token, delivery_mode: 'foreground' });
  assert.notEqual(clicked.isError, true, JSON.stringify(clicked));
  const at = textOf(clicked).match(/at screen \((-?\d+),(-?\d+)\)/);
  assert.ok(at, textOf(clicked));
  const [x, y] = [Number(at[1]), Number(at[2])];
  assert.ok(within({ x, y }, fresh), `clicked (${x},${y}): ${JSON.stringify({ fresh, stale, bounds })}`);
  await fixture.saw('button:OK');
  linuxWords(clicked, 'a foreground click on an iconified read');

  // In the background the button's own action takes the click, wherever it lies.
  const count = fixture.lines.filter((l) => l === 'button:OK').length;
  const background = await mcp.call('click', { pid: fixture.pid, element_token: token });
  assert.notEqual(background.isError, true, JSON.stringify(background));
  await waitFor(() => fixture.lines.filter((l) => l === 'button:OK').length > count, 'a second button:OK');
  fixture.child.kill('SIGKILL');
});

test('foreground typing of characters off the layout gives the front back before it answers', async () => {
  const fixture = await startFixture(desk, ['--title', 'Typing']);
  const window = await windowOf(mcp, fixture.pid, 'Typing');
  const xterm = startProgram(desk, 'xterm', ['-T', 'Before', '-geometry', '40x10+700+400']);
  const front = await windowOf(mcp, xterm.pid, 'Before');
  execFileSync('xdotool', ['windowactivate', '--sync', String(front.window_id)], { env: desk.env });
  await waitFor(() => activeWindow(desk) === front.window_id, 'xterm in front');
  const r = await mcp.call('type_text', { pid: fixture.pid, window_id: window.window_id, text: 'ab😀é x',
    delivery_mode: 'foreground' });
  assert.notEqual(r.isError, true, JSON.stringify(r));
  // The text view is not in front: its document is typed into, not written whole.
  assert.doesNotMatch(textOf(r), /focused Document/, JSON.stringify(r));
  assert.equal(activeWindow(desk), front.window_id, 'the front is back when the answer comes');
  await fixture.saw('text:ab😀é x');
  // Paced typing sends a character at a time, one off the basic plane whole.
  const paced = await mcp.call('type_text', { pid: fixture.pid, window_id: window.window_id, text: '😀y',
    delay_ms: 20, delivery_mode: 'foreground' });
  assert.notEqual(paced.isError, true, JSON.stringify(paced));
  await fixture.saw('text:ab😀é x😀y');
  xterm.child.kill('SIGKILL');
  fixture.child.kill('SIGKILL');
});

// The empty text view of the window in front takes the text whole, with
// the caret put at its end: what is typed next lands after it.
test('foreground typing into the focused empty document writes it whole and leaves the caret at its end', async () => {
  const fixture = await startFixture(desk, ['--title', 'Notes']);
  const window = await windowOf(mcp, fixture.pid, 'Notes');
  execFileSync('xdotool', ['windowactivate', '--sync', String(window.window_id)], { env: desk.env });
  await waitFor(() => activeWindow(desk) === window.window_id, 'the notes in front');
  const written = await mcp.call('type_text', { pid: fixture.pid, window_id: window.window_id, text: 'one\r\ntwo',
    delivery_mode: 'foreground' });
  assert.notEqual(written.isError, true, JSON.stringify(written));
  assert.equal(written.structuredContent.route, 'accessibility', JSON.stringify(written));
  assert.equal(written.structuredContent.effect, 'confirmed', JSON.stringify(written));
  assert.match(textOf(written), /^Wrote and verified 8 character\(s\) in the focused Document; caret is at the document end\.$/);
  linuxWords(written, 'the focused document write');
  await fixture.saw('text:one\\r\\ntwo');
  const more = await mcp.call('type_text', { pid: fixture.pid, window_id: window.window_id, text: '!',
    delivery_mode: 'foreground' });
  assert.notEqual(more.isError, true, JSON.stringify(more));
  await fixture.saw('text:one\\r\\ntwo!');
  fixture.child.kill('SIGKILL');
});

// GTK 3 answers Component.ScrollTo with false for its widgets (Chromium
// scrolls): the click is then refused, in this port's words, before any input.
test('a foreground click on an element scrolled out of its window is refused once the scroll-in fails', async () => {
  const fixture = await startFixture(desk, ['--title', 'Fold', '--buttons', '40']);
  const window = await windowOf(mcp, fixture.pid, 'Fold');
  const state = await mcp.call('get_window_state', { pid: fixture.pid, window_id: window.window_id,
    include_screenshot: false, max_elements: 1000 });
  const far = rows(state, /Button "Item 40"/)[0];
  assert.ok(far, textOf(state));
  const before = pointer(desk);
  const r = await mcp.call('click', { pid: fixture.pid, element_token: tokenOf(state, far),
    delivery_mode: 'foreground' });
  assert.equal(r.isError, true, JSON.stringify(r));
  assert.equal(r.structuredContent.code, 'element_not_visible');
  assert.match(textOf(r), /is not visibly actionable \u2014 tried AT-SPI Component\.ScrollTo but it is still off-screen, so a foreground click would land/);
  linuxWords(r, 'the refused click');
  assert.deepEqual(pointer(desk), before);
  assert.ok(!fixture.lines.includes('button:Item 40'));
  fixture.child.kill('SIGKILL');
});

// How many pixels of each colour a square of the screen around a point shows as painted.
const paintedAround = ({ x, y }) => {
  const counts = new Map();
  try {
    const out = execFileSync('import', ['-window', 'root', '-depth', '8', '-crop', `40x40+${x - 20}+${y - 20}`, 'txt:-'],
      { env: desk.env, encoding: 'utf8' });
    for (const [colour] of out.matchAll(/#[0-9A-F]{6}\b/g)) counts.set(colour, (counts.get(colour) ?? 0) + 1);
  } catch { /* no picture yet */ }
  return counts;
};

test('the keys\' glide starts from where the agent cursor was last put, not the window centre', async () => {
  const fixture = await startFixture(desk, ['--title', 'Glide']);
  const window = await windowOf(mcp, fixture.pid, 'Glide');
  const info = execFileSync('xwininfo', ['-id', String(window.window_id)], { env: desk.env, encoding: 'utf8' });
  const at = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  const centre = { x: Math.round(at('Absolute upper-left X') + at('Width') / 2),
    y: Math.round(at('Absolute upper-left Y') + at('Height') / 2) };
  const put = { x: 1100, y: 700 };
  const moved = await mcp.call('move_cursor', { ...put, session: 'glide' });
  assert.notEqual(moved.isError, true, JSON.stringify(moved));
  // The cursor's body is the one colour besides the black screen and its white rim there.
  let body;
  await waitFor(() => {
    body = [...paintedAround(put)].find(([c, n]) => c !== '#000000' && c !== '#FFFFFF' && n >= 50)?.[0];
    return body;
  }, 'the agent cursor painted where it was put', 30000);
  const pressed = await mcp.call('press_key', { pid: fixture.pid, window_id: window.window_id, key: 'shift',
    delivery_mode: 'foreground', session: 'glide' });
  assert.notEqual(pressed.isError, true, JSON.stringify(pressed));
  // The glide is over once the key has gone; a cursor sent to the centre is painted there within frames.
  const deadline = Date.now() + 2000;
  while (Date.now() < deadline) {
    assert.ok((paintedAround(centre).get(body) ?? 0) < 20, `the cursor left ${JSON.stringify(put)} for the centre`);
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok((paintedAround(put).get(body) ?? 0) >= 50, 'the agent cursor stays where it was last put');
});

test('press_key on an element gives that element the keyboard focus first', async () => {
  const fixture = await startFixture(desk, ['--title', 'Focus', '--form']);
  const window = await windowOf(mcp, fixture.pid, 'Focus');
  const state = await mcp.call('get_window_state', { pid: fixture.pid, window_id: window.window_id,
    include_screenshot: false });
  const entry = rows(state, /\] Edit "Name"/)[0];
  assert.ok(entry, textOf(state));
  // The text view holds the focus at start: the key lands in the entry only if the element took it.
  const r = await mcp.call('press_key', { pid: fixture.pid, element_token: tokenOf(state, entry), key: 'q',
    delivery_mode: 'foreground' });
  assert.notEqual(r.isError, true, JSON.stringify(r));
  await fixture.saw('entry:q', 'the key in the entry');
  assert.ok(!fixture.lines.some((l) => l.startsWith('text:')), `nothing reached the text view: ${fixture.lines}`);
  fixture.child.kill('SIGKILL');
});

test('press_key at a pixel in the foreground clicks there and sends the key to what the click focused', async () => {
  const fixture = await startFixture(desk, ['--title', 'Pixel key', '--form']);
  const window = await windowOf(mcp, fixture.pid, 'Pixel key');
  const target = { pid: fixture.pid, window_id: window.window_id };
  const shot = await mcp.call('get_window_state', { ...target, include_accessibility_tree: false });
  const image = shot.content.find((c) => c.type === 'image');
  assert.ok(image, textOf(shot));
  // The entry's centre in the screenshot's own pixels: the window's width
  // as the X server has it over the screenshot's.
  const geometry = execFileSync('xdotool', ['getwindowgeometry', String(window.window_id)],
    { env: desk.env, encoding: 'utf8' });
  const k = Number(geometry.match(/Geometry: (\d+)x/)[1]) / Buffer.from(image.data, 'base64').readUInt32BE(16);
  const entry = fixture.at.entry;
  // The text view holds the focus at start: the key lands in the entry only if the click gave it the focus.
  const r = await mcp.call('press_key', { ...target, x: (entry.x + entry.w / 2) / k, y: (entry.y + entry.h / 2) / k,
    key: 'q', delivery_mode: 'foreground' });
  assert.notEqual(r.isError, true, JSON.stringify(r));
  assert.match(textOf(r), /Sent q via XTest on pid \d+ \(delivery_mode:foreground\)\.$/);
  await fixture.saw('entry:q', 'the key in the entry');
  assert.ok(!fixture.lines.some((l) => l.startsWith('text:')), `nothing reached the text view: ${fixture.lines}`);
  fixture.child.kill('SIGKILL');
});

test('under a capability manifest a window is judged by the process that owns it, not the pid the call names', async () => {
  const fixture = await startFixture(desk, ['--title', 'Allowed']);
  const xterm = startProgram(desk, 'xterm', ['-T', 'Other', '-geometry', '40x10+700+400']);
  const other = await windowOf(mcp, xterm.pid, 'Other');
  const manifest = path.join(desk.dir, 'owner.yaml');
  fs.writeFileSync(manifest, ['version: 3', 'expires_after: 1h', 'idle_timeout: 30m', 'allow:', '  tools: [page]',
    'resources:', `  apps: [{bundle_id: "${fs.realpathSync('/usr/bin/python3')}"}]`, ''].join('\n'));
  const bounded = await connect(desk, { args: ['--direct'], env: { QUV_DRIVER_PERMISSION_MODE: 'bounded',
    QUV_DRIVER_CAPABILITY_MANIFEST_FILE: manifest, QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED: '1' } });
  // The allowed fixture's pid with xterm's window: xterm is what would be read.
  const borrowed = await bounded.call('page', { action: 'get_text', pid: fixture.pid, window_id: other.window_id });
  await bounded.close();
  assert.equal(borrowed.isError, true, JSON.stringify(borrowed));
  assert.equal(borrowed.structuredContent?.refusal?.code, 'bounded_resource_outside_manifest', JSON.stringify(borrowed));
  fixture.child.kill('SIGKILL');
  xterm.child.kill('SIGKILL');
});

test('under a capability manifest a pid that names no process names no process of a window', async () => {
  const manifest = path.join(desk.dir, 'display.yaml');
  fs.writeFileSync(manifest, ['version: 3', 'expires_after: 1h', 'idle_timeout: 30m', 'allow:',
    '  tools: [get_window_state]', 'resources:', '  desktop: {display: true}', ''].join('\n'));
  const bounded = await connect(desk, { args: ['--direct'], env: { QUV_DRIVER_PERMISSION_MODE: 'bounded',
    QUV_DRIVER_CAPABILITY_MANIFEST_FILE: manifest, QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED: '1' } });
  const refused = await bounded.call('get_window_state', { pid: 0, window_id: 5, include_screenshot: false });
  await bounded.close();
  assert.equal(refused.structuredContent?.refusal?.code, 'bounded_resource_outside_manifest', JSON.stringify(refused));
  assert.match(textOf(refused), /: window resource did not attest a pid\n/);
});

test('under a capability manifest an app listed by its program\'s path as its bundle id owns its windows', async () => {
  const fixture = await startFixture(desk, ['--title', 'Bounded', '--form']);
  const window = await windowOf(mcp, fixture.pid, 'Bounded');
  const python = fs.realpathSync('/usr/bin/python3');
  const bounded = async (name, bundle) => {
    const manifest = path.join(desk.dir, `${name}.yaml`);
    fs.writeFileSync(manifest, ['version: 3', 'expires_after: 1h', 'idle_timeout: 30m', 'allow:',
      '  tools: [get_window_state, click]', 'resources:', `  apps: [{bundle_id: "${bundle}"}]`, ''].join('\n'));
    return connect(desk, { args: ['--direct'], env: { QUV_DRIVER_PERMISSION_MODE: 'bounded',
      QUV_DRIVER_CAPABILITY_MANIFEST_FILE: manifest, QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED: '1' } });
  };
  const target = { pid: fixture.pid, window_id: window.window_id };
  const listed = await bounded('listed', python.replace(/\//g, '//'));
  const state = await listed.call('get_window_state', { ...target, include_screenshot: false });
  const ok = rows(state, /Button "OK"/)[0];
  assert.ok(ok, JSON.stringify(state));
  const clicked = await listed.call('click', { pid: fixture.pid, element_token: tokenOf(state, ok) });
  await listed.close();
  assert.notEqual(clicked.isError, true, JSON.stringify(clicked));
  await fixture.saw('button:OK');
  // A path with ".." names no program: it grants nothing.
  const dotted = await bounded('dotted', python.replace(/\/([^/]+)$/, '/../bin/$1'));
  const refused = await dotted.call('get_window_state', { ...target, include_screenshot: false });
  await dotted.close();
  assert.equal(refused.isError, true, JSON.stringify(refused));
  assert.equal(refused.structuredContent?.refusal?.code, 'bounded_resource_outside_manifest', JSON.stringify(refused));
  assert.match(textOf(refused), new RegExp(`: desktop pid ${fixture.pid} window ${window.window_id} `
    + 'is outside the capability manifest\\n'));
  fixture.child.kill('SIGKILL');
});

test('list_apps publishes its descriptor and lists running and installed apps, a text line per running one', async () => {
  const apps = path.join(desk.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  const entry = path.join(apps, 'quv-listed.desktop');
  fs.writeFileSync(entry, '[Desktop Entry]\nType=Application\nName=Listed Fixture\nExec=/usr/bin/xdotool\n');
  const fixture = await startFixture(desk, ['--title', 'Listed']);
  let listed;
  try {
    await windowOf(mcp, fixture.pid, 'Listed');
    listed = await mcp.call('list_apps', {});
  } finally {
    fixture.child.kill('SIGKILL');
    fs.rmSync(entry);
  }
  const tool = (await mcp.client.listTools()).tools.find((t) => t.name === 'list_apps');
  assert.deepEqual(tool.description.split('\n').slice(0, 3), [
    'List Linux apps — both currently running and installed-but-not-running — with per-app state flags:',
    '- `running`: is a process for this app live? (pid is 0 when false)',
    '- `active`: is it the system-frontmost app? (implies running)']);
  assert.match(tool.description, /\n\nRunning apps are derived from visible top-level windows \+ the foreground pid; /);
  assert.match(tool.description, /folded into a single entry with `running: true`\./);
  assert.ok(tool.description.endsWith('by calling `launch_app` directly, since list_apps is not a prerequisite.'));
  assert.deepEqual(tool.annotations, { readOnlyHint: true, destructiveHint: false, idempotentHint: true,
    openWorldHint: false });

  assert.notEqual(listed.isError, true, JSON.stringify(listed));
  const { apps: all, processes } = listed.structuredContent;
  const running = all.filter((a) => a.running);
  assert.ok(running.some((a) => a.pid === fixture.pid), JSON.stringify(running));
  const installed = all.find((a) => a.name === 'Listed Fixture');
  assert.match(installed?.last_used ?? '', /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/, JSON.stringify(installed));
  assert.deepEqual(installed, { pid: 0, name: 'Listed Fixture', bundle_id: '/usr/bin/xdotool', kind: 'desktop',
    launch_path: '/usr/bin/xdotool', last_used: installed.last_used, running: false, active: false, windows: [] });
  assert.deepEqual(processes, running.map(({ pid, name }) => ({ pid, name })));
  for (const app of all) assert.deepEqual(app.windows, [], JSON.stringify(app));
  assert.equal(textOf(listed), [
    `✅ Found ${all.length} app(s): ${running.length} running, ${all.length - running.length} installed-not-running.`,
    ...running.map((a) => `- ${a.name} (pid ${a.pid})`)].join('\n'));
});

for (const [front, throughServe] of fronts) {
  test(`a batch stopped at a step says what to do next with a Next: line, one refused only what to correct (${front})`, async () => {
    const fixture = await startFixture(desk, ['--title', 'Batches']);
    const c = await connectFront(desk, throughServe);
    try {
      const window = await windowOf(c, fixture.pid, 'Batches');
      const at = { pid: fixture.pid, window_id: window.window_id };
      const read = { tool: 'get_window_state', arguments: { ...at, since: 'latest' } };
      // A batch refused before it runs says only what to correct: nothing ran.
      for (const [what, steps] of [['no steps', []], ['a step the tool refuses', [{ click: { bogus: 1 } }]]]) {
        const r = await c.call('run_steps', { ...at, steps });
        assert.equal(r.isError, true, `${what}: ${JSON.stringify(r)}`);
        assert.deepEqual(Object.keys(r.structuredContent).sort(), ['code', 'detail', 'executed', 'failed_step', 'ok'],
          what);
        assert.match(textOf(r), /^run_steps rejected before running anything: [^\n]+$/, what);
      }
      const cases = [
        ['no such element', [{ click: { role: 'button', name: 'Nowhere' }, timeout_ms: 300 }],
          'Step 1 found no element to act on, so it sent nothing. Read the window, correct the step\'s role, name or '
          + 'nth from what it shows, then send the batch again from step 1.', read],
        ['a check after the action', [{ click: { role: 'button', name: 'OK' },
          expect: [{ role: 'button', name: 'Nowhere', timeout_ms: 300 }] }],
        'Step 1 ran, but its expect check did not hold. Read the window before repeating it; send the batch again '
          + 'from step 1 only if its action did not take effect.', read],
        ['a token of no read', [{ click: { element_token: 's0000ffff:1' } }],
          'Step 1: That element_token comes from an older read. Read the window again for fresh tokens, then act '
          + 'with the new one.', { tool: 'get_window_state', arguments: at }],
      ];
      for (const [what, steps, hint, next] of cases) {
        const r = await c.call('run_steps', { ...at, steps });
        assert.equal(r.isError, true, `${what}: ${JSON.stringify(r)}`);
        assert.equal(r.structuredContent.hint, hint, `${what}: ${JSON.stringify(r.structuredContent)}`);
        assert.deepEqual(r.structuredContent.next_call, next, what);
        assert.ok(textOf(r).split('\n').includes(`Next: ${hint}`), `${what}: ${textOf(r)}`);
      }
      await fixture.saw('button:OK');
    } finally {
      await c.close();
      fixture.child.kill('SIGKILL');
    }
  });
}
