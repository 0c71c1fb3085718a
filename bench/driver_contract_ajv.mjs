// Times ajv validating one instance against one schema, as the driver
// contract bench does with our validator: prints microseconds per
// validation (the median of seven rounds of at least 0.2 s each, after a
// second of warming up, so that the compiled code is the optimised one).
// Usage: node driver_contract_ajv.mjs <tests/peers> <schema.json> <instance.json>
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";

const [peers, schemaPath, instancePath] = process.argv.slice(2);
const require = createRequire(`${peers}/package.json`);
const Ajv2020 = require("ajv/dist/2020.js");

const ajv = new Ajv2020({ allowUnionTypes: true, strict: true });
const validate = ajv.compile(JSON.parse(readFileSync(schemaPath, "utf8")));
const instance = JSON.parse(readFileSync(instancePath, "utf8"));
if (!validate(instance)) throw new Error(JSON.stringify(validate.errors));

const warm = process.hrtime.bigint();
while (process.hrtime.bigint() - warm < 1_000_000_000n) validate(instance);

const rounds = [];
for (let r = 0; r < 7; r++) {
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 200_000_000n) {
    for (let k = 0; k < 10; k++) validate(instance);
    n += 10;
    elapsed = process.hrtime.bigint() - start;
  }
  rounds.push(Number(elapsed) / 1000 / n);
}
rounds.sort((a, b) => a - b);
console.log(rounds[3].toFixed(3));
