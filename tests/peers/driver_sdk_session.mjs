// One MCP session of the SDK's own client over stdio with the server command
// given as arguments: initialize, tools/list, and the tools/call of each
// JSON line on stdin ({"name","arguments"}), printed as one JSON object. A
// line {"exec": [program, ...args]} runs that program to its end while the
// session stays open, its {status, stdout, stderr} taking the call's place.
// Any failure of the SDK's own checks fails the script.
import { spawnSync } from "node:child_process";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, ...args] = process.argv.slice(2);
let input = "";
for await (const chunk of process.stdin) input += chunk;
const calls = input.split("\n").filter((l) => l.trim()).map((l) => JSON.parse(l));

const transport = new StdioClientTransport({ command, args, env: process.env, stderr: "inherit" });
// The SDK keeps the negotiated version to itself: read it off the wire.
let protocolVersion = null;
const start = transport.start.bind(transport);
transport.start = async () => {
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    protocolVersion ??= message.result?.protocolVersion ?? null;
    deliver(message, extra);
  };
  return start();
};
const client = new Client({ name: "driver-sdk-session", version: "1.0.0" });
await client.connect(transport);
const seen = {
  protocolVersion,
  serverVersion: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
  tools: (await client.listTools()).tools,
  calls: [],
};
for (const call of calls) {
  if (call.exec) {
    const [program, ...rest] = call.exec;
    const { status, stdout, stderr } = spawnSync(program, rest, { env: process.env, encoding: "utf8", timeout: 60000 });
    seen.calls.push({ status, stdout, stderr });
  } else {
    seen.calls.push(await client.callTool(call));
  }
}
await client.close();
process.stdout.write(JSON.stringify(seen));
