// A daemon's trusted-session side on a Unix socket (the path is the first
// argument): metadata, list, call and the four trusted_session_* methods,
// one JSON line each way. Prints "ready" once listening, then one line per
// request it read ({"method", "name"?, "session_id"?, "client_kind"?});
// exits when stdin ends.
// --contract V reports another contract version; --refuse-resume TEXT
// refuses every resume with TEXT; --quiet prints no request lines; --list
// bare answers the list ok without a result, --list refused without one and
// --list TEXT refuses it with TEXT; --begin-credential TEXT hands TEXT out
// at the bind. A call of "rejected" is refused without an error. A trusted
// call of "drop" closes the connection without a reply, the first time, and
// "cut" with half a reply; "hang" is never answered; "latin1" is answered
// with a line that is not UTF-8; "unterminated" is answered without the
// line feed, and the connection closed after it.
import fs from "node:fs";
import net from "node:net";

const [path, ...rest] = process.argv.slice(2);
const option = (name) => {
  const at = rest.indexOf(name);
  return at >= 0 ? rest[at + 1] : undefined;
};
const contract = option("--contract") ?? "0.9.0";
const refuseResume = option("--refuse-resume");
const quiet = rest.includes("--quiet");
const list = option("--list");
const beginCredential = option("--begin-credential");
let credential = null;
let rotation = 0;
let dropped = false;
let cut = false;

const metadata = {
  driver_version: "0.62.1", contract_version: contract, tools_list_schema_version: "1", capability_version: "1",
  mcp_protocol_version: "2025-06-18", pid: process.pid, embedded: false, permissions_pending: false,
};
const text = (t) => ({ content: [{ type: "text", text: t }] });

function answer(request, socket) {
  switch (request.method) {
    case "metadata":
      return { ok: true, result: metadata };
    case "list":
      if (list === "bare") return { ok: true };
      if (list === "refused") return { ok: false };
      if (list) return { ok: false, error: list };
      return { ok: true, result: { tools: [{ name: "click", inputSchema: { type: "object" } }] } };
    case "call":
      if (request.name === "rejected") return { ok: false };
      return { ok: true, result: text(`direct ${request.name} ${request.session_id}`) };
    case "trusted_session_begin":
      credential = beginCredential ?? `c${++rotation}`;
      return { ok: true, result: { resume_credential: credential } };
    case "trusted_session_resume":
      if (refuseResume) return { ok: false, error: refuseResume };
      if (request.args?.resume_credential !== credential) return { ok: false, error: "trusted session resume credential is unknown" };
      credential = `c${++rotation}`;
      return { ok: true, result: { resume_credential: credential } };
    case "trusted_session_call":
      if (request.name === "drop" && !dropped) {
        dropped = true;
        socket.destroy();
        return null;
      }
      if (request.name === "cut" && !cut) {
        cut = true;
        socket.end('{"ok":tr');
        return null;
      }
      if (request.name === "hang") return null;
      if (request.name === "latin1") {
        socket.write(Buffer.concat([Buffer.from('{"ok":true,"result":"'), Buffer.from([0xff]), Buffer.from('"}\n')]));
        return null;
      }
      if (request.name === "unterminated") {
        socket.end(JSON.stringify({ ok: true, result: text("unterminated") }));
        return null;
      }
      if (request.name === "refuse") return { ok: false, error: "not allowed here", exit_code: 3 };
      return { ok: true, result: text(`${request.name} ${JSON.stringify(request.args)}`) };
    case "trusted_session_end":
      credential = null;
      return { ok: true, result: null };
    default:
      return { ok: false, error: `unknown method ${request.method}` };
  }
}

fs.rmSync(path, { force: true });
const server = net.createServer((socket) => {
  let pending = "";
  socket.on("data", (chunk) => {
    pending += chunk;
    for (let end; (end = pending.indexOf("\n")) >= 0; ) {
      const request = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      if (!quiet) {
        process.stdout.write(JSON.stringify({ method: request.method, name: request.name,
          session_id: request.session_id, client_kind: request.client_kind }) + "\n");
      }
      const reply = answer(request, socket);
      if (reply) socket.write(JSON.stringify(reply) + "\n");
    }
  });
  socket.on("error", () => {});
});
server.listen(path, () => process.stdout.write("ready\n"));
process.stdin.resume();
process.stdin.on("end", () => {
  server.close();
  process.exit(0);
});
