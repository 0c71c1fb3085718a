// Reads page state the way the action tests check it, through the npm
// DevTools client: evaluates one expression in the page of <page ws url>
// and prints its value as JSON.
import { createRequire } from 'node:module';

const CDP = createRequire(import.meta.url)('chrome-remote-interface');
const [url, expression] = process.argv.slice(2);
const client = await CDP({ target: url, local: true });
const { result, exceptionDetails } = await client.send('Runtime.evaluate', { expression, returnByValue: true });
await client.close();
if (exceptionDetails) throw new Error(exceptionDetails.text);
process.stdout.write(`${JSON.stringify(result.value ?? null)}\n`);
