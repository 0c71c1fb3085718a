// The stand-in model proxy's canned Anthropic stream, read by the real SDK:
// if the SDK accepts it and rebuilds the same message, the stream is realistic.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(process.env.NODE_PATH + '/');
const Anthropic = require('@anthropic-ai/sdk').default;
const source = process.env.VELMORAN_SOURCE_DIR;

async function startProxy() {
  const child = spawn(process.execPath, [`${source}/tests/peers/model_proxy.mjs`], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      const m = /LISTEN (\d+)/.exec(String(d));
      if (m) resolve(Number(m[1]));
    });
  });
  return { child, base: `http://127.0.0.1:${port}` };
}

test('the canned tool-call stream reads as a whole message in the SDK', async () => {
  const { child, base } = await startProxy();
  try {
    const events = JSON.parse(readFileSync(`${source}/tests/fixtures/anthropic_tool_stream.json`, 'utf8'));
    await fetch(`${base}/_control/queue`, {
      method: 'POST',
      body: JSON.stringify({ route: 'POST /v1/messages', reply: { events, eol: '\r\n', split: [7, 300, 301] } }),
    });
    const client = new Anthropic({ baseURL: base, apiKey: 'k-test', maxRetries: 0 });
    const stream = client.messages.stream({ model: 'claude-test-1', max_tokens: 100, messages: [{ role: 'user', content: 'ls' }] });
    const message = await stream.finalMessage();
    assert.equal(message.stop_reason, 'tool_use');
    assert.deepEqual(message.content.map((b) => b.type), ['thinking', 'text', 'tool_use']);
    assert.equal(message.content[0].signature, 'c2lnLTE=');
    assert.equal(message.content[1].text, 'Listing them — one moment. ✓');
    assert.deepEqual(message.content[2].input, { command: 'ls -la' });
    assert.equal(message.usage.output_tokens, 512);
    assert.equal(message.usage.cache_creation.ephemeral_1h_input_tokens, 400);

    const seen = await (await fetch(`${base}/_control/requests`)).json();
    assert.equal(seen.length, 1);
    assert.equal(seen[0].url, '/v1/messages');
    assert.equal(JSON.parse(seen[0].body).stream, true);
  } finally {
    child.stdin.end();
  }
});

test('an unscripted route answers 418', async () => {
  const { child, base } = await startProxy();
  try {
    const res = await fetch(`${base}/v1/models`);
    assert.equal(res.status, 418);
  } finally {
    child.stdin.end();
  }
});

test('a bad control request gets 400 and the stand-in keeps serving', async () => {
  const { child, base } = await startProxy();
  try {
    for (const body of ['{not json', '{"route": 1}', '"text"']) {
      const res = await fetch(`${base}/_control/queue`, { method: 'POST', body });
      assert.equal(res.status, 400, body);
      assert.match((await res.json()).error, /^not a queue request: /);
    }
    const queued = await fetch(`${base}/_control/queue`, {
      method: 'POST', body: JSON.stringify({ route: 'GET /v1/models', reply: { json: { data: [] } } }),
    });
    assert.equal(queued.status, 200);
    assert.equal((await fetch(`${base}/v1/models`)).status, 200);
    // One queued answer serves one request.
    assert.equal((await fetch(`${base}/v1/models`)).status, 418);
  } finally {
    child.stdin.end();
  }
});
