// Signing in to an MCP server that demands OAuth, through the built service
// on /ws: the sign-in's steps reach the desktop that asked, the browser
// (here fetch) comes back to the loopback page or the user pastes the
// address, the tokens land in mcp-auth.json and the server connects.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';

import { connect, startService } from './service_run.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoran_sign_in_'));
let service;
let peer;
let base;

before(async () => {
  peer = spawn(process.execPath, [path.join(process.env.VELMORAN_SOURCE_DIR, 'tests/peers/mcp_oauth_peer.mjs')],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => { readline.createInterface({ input: peer.stdout }).once('line', resolve); });
  base = `http://127.0.0.1:${line.slice('LISTEN '.length)}`;
  service = await startService(root, {
    before: ({ configDir }) => {
      fs.writeFileSync(path.join(configDir, 'agent.toml'), `[mcp.docs]\nurl = "${base}/mcp"\ntimeout = 20\n`);
    },
  });
});

after(() => {
  service?.stop();
  peer?.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
});

// Starts a sign-in and waits for the address it wants opened.
async function startSignIn(client, id) {
  client.ws.send(JSON.stringify({ type: 'mcp_login', id, name: 'docs' }));
  const step = await client.next((m) => m.type === 'login_step' && m.login === id && m.step.type === 'auth_url');
  return step.step.url;
}

// The authorization server's answer: where it sends the browser back to.
async function signInAt(url) {
  const answer = await fetch(url, { redirect: 'manual' });
  assert.equal(answer.status, 302);
  return answer.headers.get('location');
}

test('the browser comes back to the loopback page and the server connects', async () => {
  const client = await connect(service.port);
  const url = await startSignIn(client, 100);
  const back = await signInAt(url);
  assert.match(back, /^http:\/\/127\.0\.0\.1:\d+\/callback\?code=.+&state=[0-9a-f]{64}&iss=/);
  const page = await fetch(back);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /Back to Velmoran, which finishes the sign-in: this page can be closed\./);
  assert.deepEqual(await client.next((m) => m.reply_to === 100), { type: 'ok', reply_to: 100 });

  const store = path.join(service.dataDir, 'mcp-auth.json');
  assert.equal(fs.statSync(store).mode & 0o777, 0o600);
  const record = JSON.parse(fs.readFileSync(store, 'utf8'))[`mcp__docs|${base}/mcp`];
  assert.deepEqual(Object.keys(record), ['client', 'tokens', 'auth_server', 'resource']);
  assert.deepEqual(Object.keys(record.tokens), ['access_token', 'refresh_token', 'scope', 'expires_at']);
  assert.equal(record.client.redirect_uris[0], back.slice(0, back.indexOf('?')));

  const listed = await client.ask({ type: 'list_mcp_servers' });
  assert.equal(listed.servers[0].signed_in, true);
  assert.equal((await client.ask({ type: 'check_mcp_server', name: 'docs' })).status.state, 'connected');
  await client.ask({ type: 'mcp_logout', name: 'docs' });
  assert.equal((await client.ask({ type: 'list_mcp_servers' })).servers[0].signed_in, false);
  client.ws.close();
});

test('a pasted address signs in, and a cancel ends a sign-in and its listener', async () => {
  const client = await connect(service.port);
  const steps = [];
  const url = await startSignIn(client, 200);
  const back = await signInAt(url);
  await client.next((m) => m.type === 'login_step' && m.step.type === 'prompt');
  await client.ask({ type: 'login_answer', login: 200, prompt: 1, value: `  ${back}\n` });
  for (;;) {
    const m = await client.next((x) => x.login === 200 || x.reply_to === 200);
    if (m.reply_to === 200) {
      assert.equal(m.type, 'ok', m.message);
      break;
    }
    steps.push(m.step.type === 'progress' ? m.step.message : m.step.type);
  }
  assert.deepEqual(steps, ['Asking the server how to sign in…', 'prompt_closed', 'Connecting…']);

  await client.ask({ type: 'mcp_logout', name: 'docs' });
  const waiting = await startSignIn(client, 300);
  const redirect = new URL(new URL(waiting).searchParams.get('redirect_uri'));
  await client.ask({ type: 'login_cancel', login: 300 });
  assert.deepEqual(await client.next((m) => m.reply_to === 300),
    { type: 'error', reply_to: 300, message: 'Sign-in cancelled' });
  await assert.rejects(fetch(redirect));
  client.ws.close();
});

test('a sign-in belongs to the connection that started it and ends with it', async () => {
  const owner = await connect(service.port);
  const other = await connect(service.port);
  // A cancel that comes first stops the sign-in it names from starting, once.
  await owner.ask({ type: 'login_cancel', login: 900 });
  owner.ws.send(JSON.stringify({ type: 'mcp_login', id: 900, name: 'docs' }));
  assert.deepEqual(await owner.next((m) => m.reply_to === 900),
    { type: 'error', reply_to: 900, message: 'Sign-in cancelled' });
  const url = await startSignIn(owner, 900);
  const redirect = new URL(new URL(url).searchParams.get('redirect_uri'));
  await owner.next((m) => m.type === 'login_step' && m.login === 900 && m.step.type === 'prompt');

  const stranger = await other.send({ type: 'login_answer', login: 900, prompt: 1, value: 'http://127.0.0.1:1/' });
  assert.deepEqual([stranger.type, stranger.message], ['error', 'no such login']);
  await owner.ask({ type: 'login_answer', login: 900, prompt: 2, value: 'ignored' });
  // The sign-in still waits on its loopback page.
  assert.equal((await fetch(redirect)).status, 400);

  // Its connection's close cancels it, and its listener with it.
  owner.ws.close();
  for (let tries = 0; ; tries += 1) {
    try {
      await fetch(redirect);
    } catch {
      break;
    }
    assert.ok(tries < 200, 'the sign-in outlived its connection');
    await new Promise((done) => { setTimeout(done, 100); });
  }
  other.ws.close();
});
