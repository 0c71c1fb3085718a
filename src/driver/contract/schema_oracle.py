"""Reference verdicts from Debian's python3-jsonschema (draft 2020-12).

Reads {"schemas": {name: schema}, "instances": [[name, value]]} on stdin and
prints {"compiled": {name: true | "error"}, "verdicts": [bool | null]}.
"""
import json
import sys

from jsonschema import Draft202012Validator
from jsonschema.exceptions import SchemaError

doc = json.load(sys.stdin)
compiled, validators = {}, {}
for name, schema in doc["schemas"].items():
    try:
        Draft202012Validator.check_schema(schema)
        validators[name] = Draft202012Validator(schema)
        compiled[name] = True
    except SchemaError as e:
        compiled[name] = str(e.message)
verdicts = [validators[name].is_valid(value) if name in validators else None
            for name, value in doc["instances"]]
json.dump({"compiled": compiled, "verdicts": verdicts}, sys.stdout)
