// The SDK's own client doing what the benchmark does: starts
// mcp_stdio_echo.mjs over stdio, then N `echo` calls one after another.
// Prints "N <milliseconds of the calls> <milliseconds of this process's CPU
// during them>".
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { fileURLToPath } from 'node:url';

const n = Number(process.argv[2] || 10000);
const server = fileURLToPath(new URL('./mcp_stdio_echo.mjs', import.meta.url));
const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [server] }));
await client.listTools();
const start = process.hrtime.bigint();
const cpu = process.cpuUsage();
for (let i = 0; i < n; i++) {
  const r = await client.callTool({ name: 'echo', arguments: { message: `m${i}` } });
  if (r.content[0].text !== `m${i}`) throw new Error('wrong answer');
}
const ms = Number(process.hrtime.bigint() - start) / 1e6;
const used = process.cpuUsage(cpu);
process.stdout.write(`${n} ${ms} ${(used.user + used.system) / 1e3}\n`);
await client.close();
