// Hostile clients of the built quv-driver's daemon: connection after
// connection, each with a session of its own.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { daemonFixture, request } from './driver_run.mjs';

const bound = 256;

// A daemon of its own for the test, and calls on short connections.
async function daemon(t) {
  const fixture = await daemonFixture();
  t.after(() => fixture.stop());
  const send = (message) => request(fixture.place.socket, message);
  return {
    call: (sessionId, args = {}) => send({ method: 'call', name: 'get_config', args, session_id: sessionId }),
    live: async () => (await send({ method: 'sessions_list' })).result,
  };
}

test('short connections with sessions of their own keep at most the bound alive', async (t) => {
  const d = await daemon(t);
  for (let i = 0; i < bound + 44; i += 1) {
    const answer = await d.call(`flood-${i}`);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.notEqual(answer.result.isError, true, JSON.stringify(answer.result));
  }
  let listed = await d.live();
  assert.equal(listed.count, bound);
  // The short id is the last eight letters and digits of the owner's id.
  const holds = (rows, id) => rows.sessions.some((s) => s.owner_short_id.endsWith(id));
  assert.ok(holds(listed, `flood${bound + 43}`), 'the newest session is live');
  assert.ok(!holds(listed, 'flood0'), 'the longest idle one made room');

  // The one that made room starts afresh on its next call, not refused.
  const again = await d.call('flood-0');
  assert.notEqual(again.result.isError, true, JSON.stringify(again.result));
  listed = await d.live();
  assert.equal(listed.count, bound);
  assert.ok(holds(listed, 'flood0'));
  assert.ok(!holds(listed, 'flood1'), 'the next longest idle made room for it');
});

test('named sessions are never ended to make room: past the bound a new one is refused', async (t) => {
  const d = await daemon(t);
  for (let i = 0; i < bound; i += 1) {
    const answer = await d.call(`conn-${i}`, { session: `work-${i}` });
    assert.notEqual(answer.result.isError, true, JSON.stringify(answer.result));
  }
  for (const [sessionId, args] of [['conn-new', {}], ['conn-new', { session: 'work-new' }]]) {
    const refused = await d.call(sessionId, args);
    assert.equal(refused.ok, true);
    assert.equal(refused.result.structuredContent.refusal.code, 'session_unavailable');
    assert.match(refused.result.content[0].text, /^too many live sessions on daemon connections \(256\); end the sessions you no longer need with end_session, then retry/);
  }
  assert.equal((await d.live()).count, bound);
  const named = await d.call('conn-7', { session: 'work-7' });
  assert.notEqual(named.result.isError, true, 'a live session still takes its calls');
});
