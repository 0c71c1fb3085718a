// A bash command that outlasts its ten seconds in the foreground, through
// the built service: the model is told at once that it moved to the
// background, the thread counts it as work in progress, and its end comes
// back to the agent as a job notice with its output.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { MODEL, bashBlock, connect, startService, streamed, textBlock, textOf } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_bash_background_'));
const project = path.join(root, 'project');
let service;

before(async () => {
  fs.mkdirSync(project);
  service = await startService(root);
  await service.reset();
});

after(() => {
  service?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

test('a long command moves to the background and its end wakes the agent with its output', async () => {
  // The command ends only once the run that moved it has ended: a fixed
  // length would race that run's end on a loaded machine.
  const go = path.join(root, 'go');
  const command = `until [ -e ${go} ]; do sleep 0.1; done; echo finished`;
  await service.queue('POST /v1/messages', streamed([bashBlock(command)], 'tool_use'));
  await service.queue('POST /v1/messages', streamed([textBlock('I will wait.')], 'end_turn'));
  await service.queue('POST /v1/messages', streamed([textBlock('It finished.')], 'end_turn'));
  const client = await connect(service.port);
  const added = await client.ask({ type: 'add_project', path: project });
  const threadId = (await client.ask({ type: 'create_thread', project_id: added.project.id })).thread.id;
  await client.ask({
    type: 'prompt', thread_id: threadId, text: 'run it', mode: 'prompt', model: MODEL,
    tools: ['async_bash', 'bash_background'],
  });

  // Everything the thread shows, in order, up to the run that follows the job's notice.
  let moved;
  let notice;
  let released = false;
  const jobCounts = [];
  for (;;) {
    const m = await client.next((x) => x.thread_id === threadId || x.type === 'threads');
    if (m.type === 'threads') {
      const row = m.threads.find((t) => t.id === threadId);
      if (row && jobCounts.at(-1) !== row.jobs) jobCounts.push(row.jobs);
    } else if (m.type === 'entry' && m.entry.body.type === 'tool_result') {
      const text = textOf(m.entry.body.content);
      moved = /^Still running after 10s, so it moved to the background as job ([0-9a-f]{6}) \(log: (.+)\)\. You will be told when it ends, with its output; `async_bash wait` if you have nothing else to do\.$/.exec(text);
      assert.ok(moved, text);
      assert.equal(m.entry.body.is_error ?? false, false);
    } else if (m.type === 'entry' && m.entry.body.type === 'notice' && m.entry.body.kind === 'job') {
      notice = m.entry.body;
    } else if (m.type === 'event' && m.event.type === 'run_end' && notice) {
      break;
    } else if (m.type === 'event' && m.event.type === 'run_end' && moved && !released) {
      fs.writeFileSync(go, '');
      released = true;
    }
  }
  const [, job, log] = moved;
  const literal = command.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  assert.match(notice.text, new RegExp(`^job ${job} succeeded after \\d+s: \`${literal}\`\nfinished\n$`));
  assert.ok(fs.existsSync(log), 'a moved command keeps its log');
  assert.deepEqual(jobCounts.filter((n) => n > 0), [1], 'the moved command counted as work in progress once');
  while (jobCounts.at(-1) !== 0) {
    const m = await client.next((x) => x.type === 'threads');
    jobCounts.push(m.threads.find((t) => t.id === threadId).jobs);
  }

  // The agent's next request carries the notice.
  const bodies = await service.modelRequests();
  assert.equal(bodies.length, 3);
  assert.ok(JSON.stringify(bodies[2].messages).includes(`job ${job} succeeded`));
  client.ws.close();
});
