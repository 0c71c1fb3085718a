// Reads one streamed Codex responses reply from the stand-in proxy with the
// openai SDK, the reference for what that wire's events are. Prints one JSON
// line per event the SDK yields.
import OpenAI from 'openai';

const [base] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${base}/backend-api/codex`, apiKey: 'k-test', maxRetries: 0 });
const stream = await client.responses.create({ model: 'codex-test-1', input: [], stream: true });
for await (const event of stream) process.stdout.write(JSON.stringify(event) + '\n');
