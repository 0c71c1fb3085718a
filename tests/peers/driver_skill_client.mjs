// The skill pack as the SDK's own client reads it from a server command
// given as arguments: the instructions, every resource listed and read, the
// skill through the skills extension, get_guide calls (one JSON arguments
// object a line on stdin), and the refusals of a few bad reads, printed as
// one JSON object.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ResultSchema } from "@modelcontextprotocol/sdk/types.js";

const [command, ...args] = process.argv.slice(2);
let input = "";
for await (const chunk of process.stdin) input += chunk;
const guideCalls = input.split("\n").filter((l) => l.trim()).map((l) => JSON.parse(l));

const client = new Client({ name: "driver-skill-client", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command, args, env: process.env, stderr: "inherit" }));
const refusal = (promise) => promise.then(() => null, (e) => ({ code: e.code, message: e.message }));
const listed = await client.listResources();
const seen = {
  instructions: client.getInstructions(),
  capabilities: client.getServerCapabilities(),
  resources: listed.resources,
  nextCursor: listed.nextCursor ?? null,
  contents: {},
  skills: await client.request({ method: "skills/list" }, ResultSchema),
  skill: await client.request({ method: "skills/get", params: { uri: "skill://quv-driver/SKILL.md" } }, ResultSchema),
  refusals: {
    lowerCase: await refusal(client.readResource({ uri: "skill://quv-driver/skill.md" })),
    cursor: await refusal(client.listResources({ cursor: "next" })),
    otherSkill: await refusal(client.request({ method: "skills/get", params: { uri: "skill://quv-driver/WINDOWS.md" } },
      ResultSchema)),
  },
  guide: [],
};
for (const r of listed.resources) seen.contents[r.uri] = (await client.readResource({ uri: r.uri })).contents;
for (const a of guideCalls) seen.guide.push(await client.callTool({ name: "get_guide", arguments: a }));
await client.close();
process.stdout.write(JSON.stringify(seen));
