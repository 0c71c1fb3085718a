// A controller of the envelope routes over Node's own fetch. Each line on
// stdin is a request {"tag", "method", "path", "generation"?, "body"?} sent
// at once (requests overlap), or {"abort": tag} to drop a pending one. Each
// answer is printed as one line {"tag", "status", "body"} (the body parsed
// when it is JSON), or {"tag", "error"} when the fetch failed.
import readline from "node:readline";

const base = process.argv[2];
const pending = new Map();
const say = (o) => process.stdout.write(JSON.stringify(o) + "\n");

async function send(r) {
  const controller = new AbortController();
  pending.set(r.tag, controller);
  const headers = { "content-type": "application/json" };
  if (r.generation !== undefined) headers["x-quv-driver-generation"] = r.generation;
  try {
    const res = await fetch(base + r.path, {
      method: r.method,
      headers,
      body: r.body ? r.body : undefined,
      signal: controller.signal,
    });
    const text = await res.text();
    let body = text;
    try {
      body = JSON.parse(text);
    } catch {}
    say({ tag: r.tag, status: res.status, body });
  } catch (e) {
    say({ tag: r.tag, error: String(e.name ?? e) });
  } finally {
    pending.delete(r.tag);
  }
}

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
  const r = JSON.parse(line);
  if (r.abort !== undefined) {
    pending.get(r.abort)?.abort();
    return;
  }
  send(r);
});
lines.on("close", async () => {
  while (pending.size) await new Promise((done) => setTimeout(done, 10));
  process.exit(0);
});
say({ ready: true });
