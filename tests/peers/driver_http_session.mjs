// One MCP session of the SDK's own client over its Streamable HTTP
// transport: the URL is the first argument, the bearer token comes from
// MCP_HTTP_TOKEN. Initializes, lists the tools, calls health_report and
// prints {sessionId, tools, health} as one JSON object.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const transport = new StreamableHTTPClientTransport(new URL(process.argv[2]), {
  requestInit: { headers: { Authorization: `Bearer ${process.env.MCP_HTTP_TOKEN}` } },
});
const client = new Client({ name: "driver-http-session", version: "1.0.0" });
await client.connect(transport);
const seen = {
  sessionId: transport.sessionId,
  tools: (await client.listTools()).tools.map((t) => t.name),
  health: await client.callTool({ name: "health_report", arguments: {} }),
};
await client.close();
process.stdout.write(JSON.stringify(seen));
