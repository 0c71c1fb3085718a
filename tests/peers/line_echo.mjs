// Echoes each line it reads, as it came: on stdin and stdout, or, given a
// path, to each client of a Unix socket there (prints "ready" once it
// listens). The raw round trip a line protocol's benchmark is measured
// against. Exits when its stdin closes.
import fs from "node:fs";
import net from "node:net";
import readline from "node:readline";

const path = process.argv[2];
if (path) {
  fs.rmSync(path, { force: true });
  const server = net.createServer((socket) => {
    readline.createInterface({ input: socket }).on("line", (line) => socket.write(line + "\n"));
    socket.on("error", () => {});
  });
  server.listen(path, () => process.stdout.write("ready\n"));
  process.stdin.resume();
  process.stdin.on("end", () => process.exit(0));
} else {
  readline.createInterface({ input: process.stdin }).on("line", (line) => process.stdout.write(line + "\n"));
}
