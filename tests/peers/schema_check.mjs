// Reference verdicts from ajv (draft 2020-12) for a set of schemas and
// instances. Reads {"schemas":{name:schema}, "instances":[[name, value]],
// "loose":[name]} on stdin; prints {"compiled":{name:true|"error"},
// "verdicts":[bool|null]}. Schemas are compiled in strict mode, except the
// "loose" ones: small keyword cases that leave "type" to their parent, and
// schemas that require members they do not describe (strictRequired).
import Ajv2020 from "ajv/dist/2020.js";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { schemas, instances, loose = [] } = JSON.parse(input);

const make = (strictTypes) => {
  const ajv = new Ajv2020({ allowUnionTypes: true, strict: true, strictTypes, strictRequired: strictTypes });
  ajv.addFormat("int32", {
    type: "number",
    validate: (x) => Number.isInteger(x) && x >= -(2 ** 31) && x < 2 ** 31,
  });
  return ajv;
};
const strict = make(true);
const lenient = make(false);

const compiled = {};
const validators = {};
for (const [name, schema] of Object.entries(schemas)) {
  try {
    validators[name] = (loose.includes(name) ? lenient : strict).compile(schema);
    compiled[name] = true;
  } catch (e) {
    compiled[name] = String(e.message);
  }
}
const verdicts = instances.map(([name, value]) => (validators[name] ? validators[name](value) : null));
process.stdout.write(JSON.stringify({ compiled, verdicts }));
