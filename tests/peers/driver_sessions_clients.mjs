// Sessions as the SDK's own clients see them, over stdio with the server
// command given after the mode: "shared" runs two clients on one daemon (the
// refusal across connections, adoption once the first has closed, and
// `quv-driver sessions` while they are live); "single" runs one client. Both
// start, end and revive a session, page through 120, inspect one and call a
// tool each capture scope disables; every structured result is checked with
// ajv against the tool's published output schema. Prints one JSON object of what was seen.
import { execFileSync } from "node:child_process";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv from "ajv";

const [mode, command, ...args] = process.argv.slice(2);
const ajv = new Ajv({ strict: false, allErrors: true });
const seen = { steps: {}, schemaErrors: [] };
let schemas = {};

async function connect(name) {
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(new StdioClientTransport({ command, args, env: process.env, stderr: "inherit" }));
  const tools = (await client.listTools()).tools;
  schemas = Object.fromEntries(tools.filter((t) => t.outputSchema).map((t) => [t.name, t.outputSchema]));
  seen.tools ??= tools.map((t) => t.name);
  return client;
}

async function call(client, step, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  if (result.structuredContent && !result.isError && schemas[name]) {
    const validate = ajv.compile(schemas[name]);
    if (!validate(result.structuredContent)) seen.schemaErrors.push({ step, errors: validate.errors });
  }
  if (step) seen.steps[step] = { text: result.content?.[0]?.text, isError: result.isError ?? false,
    structured: result.structuredContent };
  return result;
}

const move = { session: "work", x: 3, y: 4 };
const a = await connect("sessions-a");
await call(a, "start", "start_session", { session: "work" });
await call(a, "move", "move_cursor", move);
let b = a;
if (mode === "shared") {
  b = await connect("sessions-b");
  await call(b, "refused", "move_cursor", move);
  await call(b, "hidden", "get_session", { session: "work" });
  const socket = args[args.indexOf("--socket") + 1];
  const sessions = (...more) => execFileSync(command, ["sessions", "--socket", socket, ...more], { env: process.env,
    encoding: "utf8" });
  seen.table = sessions();
  seen.json = JSON.parse(sessions("--json"));
  await a.close();
  // The daemon notices the first proxy's end on its own time: the call is adopted once it has.
  const deadline = Date.now() + 10000;
  while ((await call(b, "adopted", "move_cursor", move)).isError && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
  }
}
await call(b, "ended", "end_session", { session: "work" });
await call(b, "after_end", "move_cursor", move);
await call(b, "revived", "start_session", { session: "work" });
await call(b, "again", "start_session", { session: "work" });
await call(b, "get", "get_session", { session: "work" });
for (let i = 0; i < 119; i += 1) await call(b, null, "start_session", { session: `s${i}` });
let cursor;
seen.pages = [];
do {
  const page = await call(b, `page${seen.pages.length}`, "list_sessions", cursor ? { cursor } : {});
  seen.pages.push({ rows: page.structuredContent.sessions.length, next: page.structuredContent.next_cursor });
  cursor = page.structuredContent.next_cursor;
} while (cursor && seen.pages.length < 5);
// A session's deprecated capture scope refuses what it disables before the tool runs.
await call(b, null, "start_session", { session: "desk", capture_scope: "desktop" });
await call(b, "desktop_scoped", "get_window_state", { session: "desk", pid: 1, window_id: 2 });
await call(b, null, "start_session", { session: "win", capture_scope: "window" });
await call(b, "window_scoped", "get_screen_size", { session: "win" });
await b.close();
process.stdout.write(JSON.stringify(seen));
