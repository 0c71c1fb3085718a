// Reads agent configuration texts as the agents' own readers do: one JSON
// request per line on stdin ({"format","text"}), one line of JSON back
// ({"ok":true,"value":...} or {"ok":false,"error":...}).
import { createInterface } from 'node:readline';
import { parse as parseJsonc } from 'jsonc-parser';
import { parse as parseToml } from 'smol-toml';
import YAML from 'yaml';

function read(format, text) {
  if (format === 'json') {
    const errors = [];
    const value = parseJsonc(text, errors, { allowTrailingComma: true, disallowComments: false });
    if (errors.length) throw new Error(`jsonc error ${errors[0].error} at ${errors[0].offset}`);
    return value ?? null;
  }
  if (format === 'toml') return JSON.parse(JSON.stringify(parseToml(text), (k, v) => (typeof v === 'bigint' ? Number(v) : v)));
  return YAML.parse(text, { uniqueKeys: true }) ?? null;
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  const { format, text } = JSON.parse(line);
  try {
    process.stdout.write(JSON.stringify({ ok: true, value: read(format, text) }) + '\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({ ok: false, error: String(e.message) }) + '\n');
  }
}
