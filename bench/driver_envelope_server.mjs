// The Node side of bench_driver_envelope: an HTTP server that opens one
// kind of connection, parses each exchange envelope, checks its fields as
// the receiver does and answers the same get_cursor_position reply.
import http from "node:http";

const generation = "7a3f0c1e-9d2b-4e5f-8a6c-1b2d3e4f5a6b";
const idPattern = /^[A-Za-z0-9_-]{1,128}$/;
const sorted = (o) =>
  JSON.stringify(o, (k, v) =>
    v && typeof v === "object" && !Array.isArray(v)
      ? Object.fromEntries(Object.keys(v).sort().map((key) => [key, v[key]]))
      : v,
  );

function reply(e) {
  if (e.envelope_version !== 1) return { error: "Unsupported envelope version", error_code: "invalid_request" };
  if (typeof e.request_id !== "string" || !idPattern.test(e.request_id)) {
    return { error: "Invalid request identity", error_code: "invalid_request" };
  }
  const now = Date.now();
  if (!(e.deadline_unix_ms > now) || e.deadline_unix_ms - now > 120000) {
    return { error: "Request deadline has elapsed", error_code: "invalid_request" };
  }
  if (e.operation !== "call" || e.name !== "get_cursor_position") {
    return { error: "Unsupported envelope operation", error_code: "invalid_request" };
  }
  if (e.arguments != null && (typeof e.arguments !== "object" || Array.isArray(e.arguments))) {
    return { error: "Arguments must be a JSON object", error_code: "invalid_request" };
  }
  return { ok: true, result: { structuredContent: { x: 10, y: 20 } } };
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    let body;
    if (req.url === "/v1/connections") {
      body = { capabilities: { maximum_envelope_version: 1, minimum_envelope_version: 1, supports_cancellation: true },
               connection_id: "0f0e0d0c-0b0a-4908-8706-050403020100", generation, public_session: "http-bench" };
    } else {
      if (req.headers["x-quv-driver-generation"] !== generation) {
        res.writeHead(409, { "content-type": "application/json" }).end(sorted({ error: "stale_connection" }));
        return;
      }
      const e = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      const r = reply(e);
      body = { completion_known: true, envelope_version: 1, ok: false, request_id: e.request_id, ...r };
    }
    res.writeHead(200, { "content-type": "application/json" }).end(sorted(body));
  });
});
server.listen(0, "127.0.0.1", () => process.stdout.write(`LISTEN ${server.address().port}\n`));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
