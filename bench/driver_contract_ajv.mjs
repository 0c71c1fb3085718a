// Times ajv validating one instance against one schema, as the driver
// contract bench does with our validator: prints microseconds per
// validation (peer_timing.mjs).
// Usage: node driver_contract_ajv.mjs <tests/peers> <schema.json> <instance.json>
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { medianMicroseconds } from "./peer_timing.mjs";

const [peers, schemaPath, instancePath] = process.argv.slice(2);
const require = createRequire(`${peers}/package.json`);
const Ajv2020 = require("ajv/dist/2020.js");

const ajv = new Ajv2020({ allowUnionTypes: true, strict: true });
const validate = ajv.compile(JSON.parse(readFileSync(schemaPath, "utf8")));
const instance = JSON.parse(readFileSync(instancePath, "utf8"));
if (!validate(instance)) throw new Error(JSON.stringify(validate.errors));

console.log((await medianMicroseconds(() => validate(instance))).toFixed(3));
