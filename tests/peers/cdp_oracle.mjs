// The npm DevTools client as the reference the driver's client is compared
// with. Prints one JSON value for its command and exits:
//   version <port>                      CDP.Version's webSocketDebuggerUrl
//   send <ws url> <method> <params>...  each command's result, in order, on one connection
//   evaluate <ws url> <expression>      Runtime.evaluate's value, on a page's own endpoint
//   ids <ws url> <count>                sends Fake.echo <count> times (to tests/peers/cdp_fake.mjs)
import { createRequire } from 'node:module';

const CDP = createRequire(import.meta.url)('chrome-remote-interface');
const [command, ...args] = process.argv.slice(2);

async function connect(url) {
  return CDP({ target: url, local: true });
}

let out;
switch (command) {
  case 'version': {
    const version = await CDP.Version({ host: '127.0.0.1', port: Number(args[0]) });
    out = version.webSocketDebuggerUrl;
    break;
  }
  case 'send': {
    const client = await connect(args[0]);
    out = [];
    for (let i = 1; i + 1 < args.length; i += 2) out.push(await client.send(args[i], JSON.parse(args[i + 1])));
    await client.close();
    break;
  }
  case 'evaluate': {
    const client = await connect(args[0]);
    const reply = await client.send('Runtime.evaluate', { expression: args[1], returnByValue: true });
    out = reply.result.value;
    await client.close();
    break;
  }
  case 'ids': {
    const client = await connect(args[0]);
    out = [];
    for (let i = 0; i < Number(args[1]); i++) out.push((await client.send('Fake.echo', {})).id);
    await client.close();
    break;
  }
  default:
    throw new Error(`unknown command ${command}`);
}
process.stdout.write(`${JSON.stringify(out)}\n`);
