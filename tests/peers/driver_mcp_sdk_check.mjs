// The driver's MCP surface as the MCP SDK's own client sees it over stdio:
// starts the server command given as arguments, connects (initialize),
// lists the tools and calls `get_guide` and `health_report`, and prints what it saw as
// one JSON object. Any failure of the SDK's own checks fails the script.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args, stderr: "inherit" });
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
const client = new Client({ name: "sdk-check", version: "1.0.0" });
await client.connect(transport);
const seen = {
  protocolVersion,
  serverVersion: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
  tools: (await client.listTools()).tools.map((t) => t.name),
  guide: await client.callTool({ name: "get_guide", arguments: { topic: "hello" } }),
  fails: await client.callTool({ name: "health_report", arguments: {} }),
};
await client.close();
process.stdout.write(JSON.stringify(seen));
