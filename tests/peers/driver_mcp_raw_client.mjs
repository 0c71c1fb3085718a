// A hand-written JSON-RPC client for the per-request form of MCP, which the
// SDK's client does not speak: starts the server command given as
// arguments, sends the request lines it reads on stdin one at a time over
// one connection, waits for each answer (none for a request without an id)
// and prints the answers, one a line.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const [command, ...args] = process.argv.slice(2);
const server = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"] });
const answers = createInterface({ input: server.stdout })[Symbol.asyncIterator]();
let input = "";
for await (const chunk of process.stdin) input += chunk;
for (const line of input.split("\n").filter((l) => l.trim())) {
  server.stdin.write(line + "\n");
  if (!("id" in JSON.parse(line))) continue;
  const { value, done } = await answers.next();
  if (done) throw new Error("the server ended before answering " + line);
  process.stdout.write(value + "\n");
}
server.stdin.end();
