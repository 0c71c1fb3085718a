// Whether a tool list document is one the MCP SDK's clients accept: reads
// the document on stdin, parses it with the SDK's ListToolsResultSchema and
// prints {"ok":true} or {"ok":false,"error":<the issues>}.
import { ListToolsResultSchema } from "@modelcontextprotocol/sdk/types.js";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const parsed = ListToolsResultSchema.safeParse(JSON.parse(input));
process.stdout.write(JSON.stringify(parsed.success ? { ok: true } : { ok: false, error: parsed.error.issues }));
