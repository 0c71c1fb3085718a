// A hand-written JSON-RPC line client for the driver's MCP envelope stream,
// which the SDK's client cannot speak (its driver envelope operations and
// replies out of order): starts a command, writes message lines to its
// standard input and collects the reply lines by id.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export class EnvelopeLineClient {
  constructor(command, args, env) {
    this.child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.replies = [];
    this.raw = '';
    this.stderr = '';
    this.waiters = [];
    this.child.stdin.on('error', () => {});
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.child.stdout.on('data', (d) => { this.raw += d; });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.replies.push(JSON.parse(line));
      this.poke();
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (status) => { this.status = status; this.poke(); resolve(status); }));
  }

  poke() { for (const w of this.waiters.splice(0)) w(); }

  // Writes one message (an object is written as JSON, a text as it is).
  send(message) {
    this.child.stdin.write(typeof message === 'string' ? message : `${JSON.stringify(message)}\n`);
  }

  request(id, method, params, extra = {}) {
    this.send({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }), ...extra });
  }

  // The first reply that satisfies `match`, waited for up to `limitMs`.
  async reply(match, limitMs = 20000) {
    const test = typeof match === 'function' ? match : (r) => JSON.stringify(r.id) === JSON.stringify(match);
    const deadline = Date.now() + limitMs;
    for (;;) {
      const found = this.replies.find(test);
      if (found) return found;
      if (this.status !== undefined) throw new Error(`the stream ended before the reply; stderr: ${this.stderr}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no reply within ${limitMs} ms; got ${JSON.stringify(this.replies)}`);
      await new Promise((resolve) => { this.waiters.push(resolve); setTimeout(resolve, left); });
    }
  }

  // Ends standard input and waits for the process's status.
  async end(limitMs = 20000) {
    this.child.stdin.end();
    return this.ended(limitMs);
  }

  async ended(limitMs = 20000) {
    const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('the stream did not end')), limitMs));
    try {
      return await Promise.race([this.exited, timer]);
    } finally {
      if (this.status === undefined) this.child.kill('SIGKILL');
    }
  }
}
