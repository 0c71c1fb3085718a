#!/usr/bin/python3
# An independent reader of what the driver's documentation builders wrote:
# the standard library's JSON reader, with a hook that sees every object's
# keys in the order written (so a duplicate or an unsorted key is caught).
#   command_docs_oracle.py docs <compact.json> <pretty.json>
#   command_docs_oracle.py manifest <pretty.json> <expected binary path>
# Prints nothing and exits 0 when everything holds; otherwise the failures.
import json
import sys

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def pairs(members):
    keys = [k for k, _ in members]
    check(len(set(keys)) == len(keys), f"duplicate key in {keys}")
    check(keys == sorted(keys, key=lambda k: k.encode()), f"keys out of byte order: {keys}")
    return dict(members)


def load(path):
    with open(path, "rb") as f:
        raw = f.read()
    return raw, json.loads(raw.decode("utf-8"), object_pairs_hook=pairs)


def entries(commands, parent=""):
    for c in commands:
        path = (parent + " " + c["name"]).strip()
        yield path, c
        yield from entries(c["subcommands"], path)


GIVEN_EXAMPLES = {
    "mcp": [("quv-driver mcp", "Run the stdio MCP server (what MCP clients launch)"),
            ("quv-driver mcp --socket /tmp/quv-driver.sock", "Connect to a daemon on an explicit socket")],
    "list-tools": [("quv-driver list-tools", "List every tool with a one-line description")],
    "describe": [("quv-driver describe click", "Print a tool's description and input schema")],
    "call": [
        ("quv-driver call list_apps", "Call a tool with no arguments"),
        ("quv-driver call click '{\"pid\":844,\"x\":100,\"y\":200}'", "Click at window coordinates"),
        ("quv-driver call get_window_state '{\"pid\":844,\"window_id\":10725}' --screenshot-out-file state.png",
         "Save the screenshot from a tool response"),
        ("quv-driver call --text get_guide '{\"topic\":\"overview\"}'",
         "Print a tool's text output (guides, summaries) instead of its structured JSON"),
        ("quv-driver call get_window_state '{\"pid\":844,\"window_id\":10725,\"since\":\"s0000002a\"}'",
         "Read only what changed since an earlier snapshot_id"),
        ("quv-driver call get_window_state '{\"pid\":844,\"window_id\":10725,\"tree_format\":\"elements\"}'",
         "Return the structured elements instead of the markdown tree")],
    "serve": [
        ("quv-driver serve", "Run the daemon in the foreground"),
        ("quv-driver serve --permission-mode bounded --capability-manifest manifest.yaml "
         "--approve-capability-manifest", "Start a bounded daemon with a reviewed capability manifest"),
        ("quv-driver serve --no-overlay", "Run without the agent cursor overlay")],
    "connect": [
        ("quv-driver connect", "Connect every agent found on this computer"),
        ("quv-driver connect --client claude --dry-run", "Show what would change for Claude Code"),
        ("quv-driver connect --json", "Print the result for each agent as JSON"),
        ("quv-driver connect --replace", "Switch agents that use another Quv Driver to this one")],
    "mcp-config": [
        ("quv-driver mcp-config", "Print a generic mcpServers entry"),
        ("quv-driver mcp-config --client codex", "Print setup for Codex and install its skill pack"),
        ("quv-driver mcp-config --client codex --no-skills", "Print setup for Codex only")],
    "skills": [("quv-driver skills", "Report skill-pack state")],
    "skills install": [("quv-driver skills install", "Install the skill pack and link detected agents"),
                       ("quv-driver skills install --from=main", "Install the latest skill pack from main")],
    "skills update": [("quv-driver skills update", "Refresh the skill pack and links")],
    "skills uninstall": [("quv-driver skills uninstall --all", "Remove the links and the local copy")],
    "skills status": [("quv-driver skills status", "Report skill-pack and link state")],
    "skills path": [("quv-driver skills path", "Print the skill-pack path")],
    "manifest": [("quv-driver manifest --pretty", "Print the CLI surface as JSON")],
    "dump-docs": [("quv-driver dump-docs --type cli --pretty", "Print the CLI documentation JSON")],
    "sessions": [("quv-driver sessions --json", "List live sessions as JSON")],
    "channel": [("quv-driver channel", None)],
    "kwin-capture": [("quv-driver kwin-capture", None)],
}

DEFAULTS = {"sessions": "list", "history": "status", "permissions": "status", "recording": "status",
            "config": "show", "skills": "status", "extension": "list", "channel": "status",
            "kwin-capture": "status"}

ENTRY_KEYS = {"name", "abstract", "discussion", "arguments", "options", "flags", "subcommands", "examples"}


def check_docs(compact_path, pretty_path):
    _, docs = load(compact_path)
    raw_pretty, pretty = load(pretty_path)
    check(pretty == docs, "the pretty form reads back to another value")
    check(all(len(line) - len(line.lstrip(" ")) in range(0, 40, 2) for line in raw_pretty.decode().split("\n")),
          "pretty indentation is not in steps of two blanks")
    check(b"\n" not in open(compact_path, "rb").read().strip(), "the compact form holds a line feed")
    check(docs["name"] == "quv-driver" and docs["version"] == "0.62.1", "name or version")
    check([e["code"] for e in docs["exit_codes"]] == [0, 1, 2, 64], "exit codes")
    check(len(docs["commands"]) == 31 and docs["commands"][-1]["name"] == "dump-docs", "31 commands ending dump-docs")
    all_entries = list(entries(docs["commands"]))
    check(len(all_entries) == 91, f"{len(all_entries)} entries, not 91")
    check(sum(len(e["examples"]) for _, e in all_entries) == 117, "117 examples")
    for path, e in all_entries:
        keys = set(e) - {"default_subcommand"}
        check(keys == ENTRY_KEYS, f"{path}: keys {sorted(keys)}")
        check(len(e["examples"]) > 0, f"{path}: no example")
        for x in e["examples"]:
            check(set(x) == {"command", "description"}, f"{path}: example keys")
            check(x["command"] == "quv-driver " + path or x["command"].startswith("quv-driver " + path + " "),
                  f"{path}: example {x['command']!r} does not start with its path")
        top = " " not in path
        check(e.get("default_subcommand") == (DEFAULTS.get(path) if top else None), f"{path}: default_subcommand")
        if "default_subcommand" in e:
            check(any(s["name"] == e["default_subcommand"] for s in e["subcommands"]), f"{path}: default names none")
        for a in e["arguments"]:
            check(set(a) == {"name", "help", "type", "is_optional"}, f"{path} <{a['name']}>: keys")
            check(a["type"] in ("String", "Number", "Path"), f"{path} <{a['name']}>: type")
        for o in e["options"]:
            repeatable = path in ("mcp", "serve") and o["name"] == "grant"
            want = {"name", "short_name", "help", "type", "default_value", "is_optional"}
            check(set(o) == want | ({"is_repeatable"} if repeatable else set()), f"{path} --{o['name']}: keys")
            check(o.get("is_repeatable", True) is True, f"{path} --{o['name']}: is_repeatable false")
            check(o["short_name"] is None, f"{path} --{o['name']}: short name")
            check(o["type"] in ("String", "Number", "Path"), f"{path} --{o['name']}: type")
        for f in e["flags"]:
            check(set(f) == {"name", "short_name", "help", "default_value"}, f"{path} --{f['name']}: keys")
            check(f["default_value"] is False, f"{path} --{f['name']}: default")
            short = "p" if path in ("manifest", "dump-docs") and f["name"] == "pretty" else None
            check(f["short_name"] == short, f"{path} --{f['name']}: short name")
    by_path = dict(all_entries)
    for path, given in GIVEN_EXAMPLES.items():
        got = [(x["command"], x["description"]) for x in by_path[path]["examples"]]
        if given[0][1] is None:
            check(got[0][0] == given[0][0], f"{path}: the bare command first")
        else:
            check(got == given, f"{path}: examples {got}")


def check_manifest(path, binary):
    raw, m = load(path)
    check(list(m) == ["binary_path", "binary_version", "features", "mcp_invocation", "schema_version",
                      "subcommands"], "root keys")
    check(m["binary_path"] == binary and m["mcp_invocation"] == {"args": ["mcp"], "command": binary},
          f"binary path {m['binary_path']!r}, expected {binary!r}")
    check(m["schema_version"] == "1" and m["binary_version"] == "0.62.1", "versions")
    check(m["features"] == {"portal_capture": False, "portal_input": False, "wayland_native": False}, "features")
    check("\u2014".encode() in raw and b"\\u" not in raw, "the em dash is not written as UTF-8")
    commands = m["subcommands"]
    check(len(commands) == 31 and commands[0]["name"] == "mcp" and commands[-1]["name"] == "perception",
          "31 commands, mcp to perception")
    counts = {}
    for c in commands:
        check(list(c) == ["args", "description", "name"], f"{c['name']}: keys")
        for a in c["args"]:
            counts[a["type"]] = counts.get(a["type"], 0) + 1
            check(a["name"].startswith("--") == (not a["type"].startswith("positional")), f"{a['name']}: name form")
    check(counts == {"string": 32, "flag": 36, "repeatable-string": 2, "positional-string": 22,
                     "positional-json": 1}, f"argument types {counts}")
    by_name = {c["name"]: c for c in commands}
    check(by_name["list-tools"]["args"] == [] and by_name["diagnose"]["args"] == [], "empty args")
    check([a["name"] for a in by_name["dump-docs"]["args"]] == ["--pretty", "--type"], "dump-docs args")
    check({a["name"]: a["type"] for a in by_name["cursor"]["args"]}["--glide-ms"] == "string", "--glide-ms type")


if sys.argv[1] == "docs":
    check_docs(sys.argv[2], sys.argv[3])
else:
    check_manifest(sys.argv[2], sys.argv[3])
print("\n".join(failures), end="")
sys.exit(1 if failures else 0)
