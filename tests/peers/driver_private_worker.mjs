// A private worker as the driver's parent sees one: JSON lines on stdin,
// one reply line per request on stdout. --generation G names the channel;
// --mode picks a fault: "wrong-generation" (metadata answered for another
// channel), "exit-after-reply" (exits once a call is answered), "silent"
// (never answers a call; with --mark P it writes P once a call arrives),
// "ignore-shutdown" (answers shutdown, never exits), "refuse-shutdown"
// (answers shutdown with a failure and goes on serving), "odd-completion"
// (answers a call with a completion word the channel does not have),
// "no-pid" (metadata without its pid). Besides the driver's words it answers
// "refuse_bare" (a failure without code or message), "no_result" (success
// without a result) and "not_utf8" (a reply line that is not UTF-8).
import fs from "node:fs";
import readline from "node:readline";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const generation = option("--generation", "g1");
const mode = option("--mode", "normal");
const mark = option("--mark", null);
const open = new Set();
let nextHandle = 1;

function reply(request, fields) {
  const out = {
    protocol_version: 1,
    request_id: request.request_id,
    generation: fields.generation ?? generation,
    ok: fields.ok ?? true,
    completion: fields.completion ?? "completed",
  };
  for (const key of ["result", "error", "error_code"]) if (key in fields) out[key] = fields[key];
  process.stdout.write(JSON.stringify(out) + "\n");
}

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
  const request = JSON.parse(line);
  switch (request.operation) {
    case "initialize":
      return reply(request, { result: {} });
    case "list":
      return reply(request, { result: { tools: [{ name: "click", inputSchema: { type: "object" } }] } });
    case "metadata": {
      const result = {
        tools_list_schema_version: "1", driver_version: "9.9.9", contract_version: "0.1.0",
        capability_version: "1", mcp_protocol_version: "2025-06-18", pid: process.pid, embedded: true,
      };
      if (mode === "no-pid") delete result.pid;
      return reply(request, { generation: mode === "wrong-generation" ? "another" : generation, result });
    }
    case "call": {
      if (mode === "silent") {
        if (mark) fs.writeFileSync(mark, "call");
        return;
      }
      if (request.session_handle !== undefined && !open.has(request.session_handle)) {
        return reply(request, { ok: false, error: "no such session", error_code: "session_not_found" });
      }
      const text = JSON.stringify({ name: request.name, session: request.session_handle ?? null, arguments: request.arguments });
      reply(request, { result: { content: [{ type: "text", text }] }, ...(mode === "odd-completion" && { completion: "finished" }) });
      if (mode === "exit-after-reply") process.exit(0);
      return;
    }
    case "bind_session": {
      const handle = `h${nextHandle++}:${request.arguments.public_session}`;
      open.add(handle);
      return reply(request, { result: { session_handle: handle } });
    }
    case "close_session":
      open.delete(request.session_handle);
      return reply(request, { result: null });
    case "sessions_list":
      return reply(request, { result: [...open].sort() });
    case "refuse_bare":
      return reply(request, { ok: false, completion: "not_started" });
    case "no_result":
      return reply(request, {});
    case "not_utf8":
      return process.stdout.write(Buffer.from([0xff, 0xfe, 0x0a]));
    case "shutdown":
      if (mode === "refuse-shutdown") {
        return reply(request, { ok: false, completion: "not_started", error: "busy", error_code: "shutdown_refused" });
      }
      reply(request, { result: null });
      if (mode === "ignore-shutdown") {
        setInterval(() => {}, 1000);
        process.stdin.removeAllListeners();
        lines.close();
        return;
      }
      return process.exit(0);
    default:
      return reply(request, { ok: false, completion: "not_started", error: "unknown operation", error_code: "bad_operation" });
  }
});
