// The controller of bench_driver_envelope, one for both servers: it prints
// READY, then answers each line "<base url> sequential <n>" with the
// milliseconds of n exchanges one after another on one connection, and
// "<base url> parallel <connections> <n>" with how many answers were not ok
// when that many connections each run n exchanges in turn.
import http from "node:http";
import readline from "node:readline";

const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });

function post(url, body, generation) {
  return new Promise((done, failed) => {
    const headers = { "content-type": "application/json", "content-length": Buffer.byteLength(body) };
    if (generation) headers["x-quv-driver-generation"] = generation;
    const req = http.request(url, { method: "POST", agent, headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => done({ status: res.statusCode, body: Buffer.concat(chunks).toString("utf8") }));
    });
    req.on("error", failed);
    req.end(body);
  });
}

async function open(base) {
  const opened = JSON.parse((await post(base + "/v1/connections", "{}")).body);
  return { url: `${base}/v1/connections/${opened.connection_id}/exchange`, generation: opened.generation };
}

let counter = 0;
async function exchanges(c, n) {
  let refused = 0;
  for (let i = 0; i < n; i++) {
    const envelope = JSON.stringify({
      envelope_version: 1, request_id: `b${++counter}`, operation: "call", name: "get_cursor_position",
      arguments: {}, deadline_unix_ms: Date.now() + 60000,
    });
    const answer = await post(c.url, envelope, c.generation);
    if (answer.status !== 200 || !JSON.parse(answer.body).ok) refused++;
  }
  return refused;
}

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", async (line) => {
  const [base, kind, a, b] = line.split(" ");
  if (kind === "sequential") {
    const c = await open(base);
    const start = process.hrtime.bigint();
    await exchanges(c, Number(a));
    process.stdout.write(`${Number(process.hrtime.bigint() - start) / 1e6}\n`);
  } else {
    const connections = await Promise.all(Array.from({ length: Number(a) }, () => open(base)));
    const refused = await Promise.all(connections.map((c) => exchanges(c, Number(b))));
    process.stdout.write(`${refused.reduce((x, y) => x + y, 0)}\n`);
  }
});
lines.on("close", () => process.exit(0));
process.stdout.write("READY\n");
