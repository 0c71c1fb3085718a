// `quv-driver connect` as the built program runs it, against a stand-in
// Factory Droid on PATH: the tools it rates are the ones the driver lists.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { runDriver, workplace } from './driver_run.mjs';

// The place's environment with a stand-in Factory Droid first on PATH.
function withDroid(place) {
  const bin = path.join(place.dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'droid'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  return { ...place.env, PATH: `${bin}:${process.env.PATH}` };
}

test("connect rates every listed tool that changes something for Factory Droid, kill_app and reads aside", async () => {
  const place = workplace('');
  try {
    const env = withDroid(place);

    const connected = await runDriver(['connect', '--client', 'droid', '--json'], { env });
    assert.equal(connected.status, 0, connected.stderr);
    assert.equal(JSON.parse(connected.stdout).agents[0].status, 'connected');

    const listed = await runDriver(['list-tools'], { env });
    assert.equal(listed.status, 0, listed.stderr);
    const tools = listed.stdout.trim().split('\n').map((line) => line.split(':')[0]);
    const settings = JSON.parse(fs.readFileSync(path.join(env.HOME, '.factory/settings.json'), 'utf8'));
    const rated = settings.mcpAutonomyOverrides['quv-driver'].tools;
    for (const name of ['click', 'right_click', 'double_click', 'set_value', 'run_steps']) {
      assert.equal(rated[name], 'medium', name);
    }
    for (const name of ['kill_app', 'list_windows', 'get_window_state']) assert.equal(rated[name], undefined, name);
    assert.deepEqual(Object.keys(rated).filter((name) => !tools.includes(name)), []);
  } finally {
    place.remove();
  }
});

test('connect takes its options before the command word too: a dry run written first changes nothing', async () => {
  const place = workplace('');
  try {
    const env = withDroid(place);

    const planned = await runDriver(['--dry-run', '--json', 'connect', '--client', 'droid'], { env });
    assert.equal(planned.status, 0, planned.stderr);
    assert.equal(JSON.parse(planned.stdout).agents.length, 1);
    assert.equal(fs.existsSync(path.join(env.HOME, '.factory/settings.json')), false);
  } finally {
    place.remove();
  }
});
