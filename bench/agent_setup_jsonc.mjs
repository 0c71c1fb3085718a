// jsonc-parser setting one MCP server entry in a .claude.json, as
// bench_agent_setup does with ours: modify + applyEdits on the whole text.
// Prints "READY"; each line "edit" on stdin is one round, answered with its
// milliseconds.
// Usage: node agent_setup_jsonc.mjs <tests/peers> <file>
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const [peers, file] = process.argv.slice(2);
const { modify, applyEdits } = createRequire(`${peers}/package.json`)('jsonc-parser');
const text = readFileSync(file, 'utf8');
const entry = { type: 'stdio', command: '/opt/quv/quv-driver', args: ['mcp'] };

process.stdout.write('READY\n');
for await (const line of createInterface({ input: process.stdin })) {
  const start = process.hrtime.bigint();
  const edits = modify(text, ['mcpServers', 'quv-driver'], entry, { formattingOptions: { insertSpaces: true, tabSize: 2 } });
  const out = applyEdits(text, edits);
  if (!out.includes('quv-driver')) throw new Error('the entry was not written');
  process.stdout.write(`${Number(process.hrtime.bigint() - start) / 1e6}\n`);
}
