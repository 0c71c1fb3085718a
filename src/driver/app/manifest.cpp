/*
 * Builds the JSON description of the command line from a fixed table, together with the program's
 * path and version. The table is flat: a row with an empty type opens a command, and the rows
 * after it are that command's arguments until the next such row. One pass turns this into nested
 * JSON, so the position of a row decides where it lands. The path is looked up when the manifest
 * is built, with a fallback for one that JSON cannot carry.
 */
#include "driver/app/manifest.hpp"

#include <unistd.h>

#include <array>
#include <string_view>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace quv::app {

using boost::json::array;
using boost::json::object;

namespace {

// A command line, then the lines of its arguments in order.
struct ManifestLine {
  // The word as typed, dashes included, for a command or an option such as --socket; for a
  // positional argument it is a label, such as subcommand.
  std::string_view name;
  // On an argument row this text is copied into the JSON type key, so consumers see it. An
  // argument row with an empty type would be read as a new command.
  std::string_view type;  // empty on a command line
  // Like the other members this is a view, not a copy. The rows point at string literals, which
  // last for the whole run, so a row must not be built from a temporary string.
  std::string_view description;
};

// Opens a command. The empty braces give an empty type, which is the mark build_cli_manifest tests
// for.
constexpr ManifestLine command(std::string_view name, std::string_view description) { return {name, {}, description}; }
// An option that takes one value. In this file the bare word string means this builder, so string
// types are written std::string.
constexpr ManifestLine string(std::string_view name, std::string_view description) {
  return {name, "string", description};
}
// An option without a value: its presence is the setting, as with --json.
constexpr ManifestLine flag(std::string_view name, std::string_view description) { return {name, "flag", description}; }
// An option that may be given more than once, as --grant on mcp and serve; the type name tells a
// consumer to collect the values instead of keeping one.
constexpr ManifestLine repeatable(std::string_view name, std::string_view description) {
  return {name, "repeatable-string", description};
}
// An argument known by its place, so rows have to follow the order on the command line: config
// lists subcommand, key, value, which matches config set <key> <value>.
constexpr ManifestLine positional(std::string_view name, std::string_view description) {
  return {name, "positional-string", description};
}
// Also placed by position, but its text must itself be JSON, as with the json-args of call.
constexpr ManifestLine positional_json(std::string_view name, std::string_view description) {
  return {name, "positional-json", description};
}

// Shared by several commands. mcp, serve and call word their own --socket rows, where the option
// selects, listens on or requires a socket, so an edit here does not reach them.
constexpr std::string_view kSocket = "Override the daemon socket path.";
// Used by both mcp and serve, so one edit changes both descriptions.
constexpr std::string_view kBundle = "Advisory host bundle id label echoed in check_permissions output.";
constexpr std::string_view kCheckJson = "Emit the structured check payload.";

// The first row must be a command, because an argument is added to the last command opened. Output
// order is table order. A row moved past a command row silently changes owner: the --socket row
// after stop belongs to stop, and below the revoke row it would belong to revoke. Nothing here
// compares the rows with the code that parses the command line, so a new or renamed option needs
// its row edited by hand.
constexpr ManifestLine kManifest[] = {
    command("mcp",
            "Run the MCP stdio server: direct runtime on Windows/Linux, app-daemon proxy on macOS, or explicit "
            "service with --socket."),
    string("--socket", "Select an explicit daemon socket or named-pipe endpoint."),
    flag("--direct",
         "Own the runtime in the MCP process; on macOS this explicitly accepts host TCC attribution. Mutually "
         "exclusive with --socket."),
    flag("--embedded",
         "Declare embedding-host mode. Without --direct, requires the host's private service through --socket "
         "instead of auto-launching the standalone app."),
    string("--host-bundle-id", kBundle),
    repeatable("--grant",
               "Pre-authorize a residual standard-mode boundary for a newly launched runtime. Supported value: "
               "existing-profile."),

    command("serve",
            "Run the long-lived daemon — backs the proxy/auto-relaunch path on macOS and the autostart Session 1+ "
            "daemon on Windows."),
    string("--socket", "Override the listen socket path."),
    string("--permission-mode", "Immutable daemon authorization mode: standard, bounded, or unrestricted."),
    repeatable("--grant", "Pre-authorize a residual standard-mode boundary. Supported value: existing-profile."),
    flag("--dangerously-bypass-approvals", "Select unrestricted mode and acknowledge its risk."),
    string("--capability-manifest", "Optional narrow-only tool/resource ceiling; required in bounded mode."),
    flag("--approve-capability-manifest",
         "Trusted-launcher confirmation that the exact capability manifest was reviewed."),
    flag("--no-permissions-gate", "Skip the macOS TCC first-launch gate."),
    flag("--no-automation-prompts", "Refuse scripting actions without granted macOS Automation consent."),
    flag("--embedded",
         "Run embedded inside a host app: inherit the host's TCC grants, never prompt or relaunch. Also "
         "QUV_DRIVER_EMBEDDED=1."),
    string("--host-bundle-id", kBundle),
    flag("--experimental-history", "Admit the encrypted local Computer History early preview for this daemon launch."),

    command("stop", "Stop a running daemon by sending it a shutdown request."),
    string("--socket", kSocket),

    command("revoke", "Revoke one session or every live authorization scope without minting new authority."),
    string("--session", "Exact session id to stop and revoke."),
    flag("--all",
         "Stop and revoke every live session. The daemon then refuses every tool call, in new sessions too, until "
         "it restarts: run `quv-driver stop`, then start it again with `quv-driver serve`."),
    string("--socket", kSocket),

    command("status", "Report daemon status (running / not / unhealthy)."),
    string("--socket", kSocket),

    command("sessions", "List content-free lifecycle summaries for sessions owned by the daemon runtime."),
    positional("subcommand", "Only: list. Default: list."),
    flag("--json", "Emit the machine-readable session summary."),
    string("--socket", kSocket),

    command("list-tools", "Print the canonical tool name + one-line summary for every registered MCP tool."),

    command("describe", "Print a single tool's full description + JSON input schema."),
    positional("tool", "Tool name."),

    command("call", "Invoke a single tool through the required running daemon."),
    positional("tool", "Tool name."),
    positional_json("json-args", "Tool input JSON (or read from stdin)."),
    string("--screenshot-out-file", "Write image content to this path instead of emitting base64."),
    flag("--text",
         "Print the result's text content instead of its structured JSON (for tools whose output is text, such as "
         "get_guide)."),
    string("--socket", "Override the required daemon socket path."),

    command("connect",
            "Connect Claude Code, Codex, Cursor and Factory Droid to Quv Driver: add it to each agent that is "
            "installed and install the skill pack. Safe to run again."),
    string("--client",
           "Connect only this agent (claude, codex, cursor or droid). Repeat for several. Default: every agent found."),
    flag("--dry-run", "Show what would be connected without changing anything."),
    flag("--replace", "Switch an agent that uses another Quv Driver, such as the one inside Quv Harbor, to this one."),
    flag("--json", "Emit machine-readable output."),

    command("mcp-config",
            "Print client-specific connection guidance (MCP config where supported) and, with --client, install the "
            "skill pack for that agent."),
    string("--client",
           "One of: claude, codex, cursor, hermes, antigravity, openclaw, opencode, pi, prime-agent, qwen, droid, "
           "zcode, deepseek-harness. Omit for the generic snippet."),
    flag("--no-skills", "With --client, do not install the quv-driver skill pack for that agent."),

    command("manifest", "Emit this machine-readable description of the CLI surface."),
    flag("--pretty", "Pretty-print the JSON."),

    command("recording", "Recording sub-API: start | stop | status | render."),
    positional("subcommand", "One of: start, stop, status, render. Default: status."),
    string("--socket", kSocket),

    command("history", "Encrypted, metadata-only Computer History early-preview lifecycle and local inspection controls."),
    positional("subcommand",
               "enable | disable | pause | resume | status | flush | list [limit] | show <sequence> | delete --yes"),
    string("--socket", kSocket),
    flag("--json", "Emit machine-readable output."),
    flag("--yes", "Confirm irreversible deletion of encrypted chunks and their native credential-store key."),

    command("dump-docs",
            "Dump every registered tool's docs as one document (markdown by default, JSON with --type json)."),
    flag("--pretty", "Pretty-print."),
    string("--type", "Output type."),

    command("update", "Check GitHub for a newer release; with --apply, download and install via the canonical installer."),
    flag("--apply", "Apply the update."),
    flag("--json", kCheckJson),

    command("check-update", "Read-only release-check verb (mirror of the check_for_update MCP tool)."),
    flag("--json", kCheckJson),
    flag("--no-cache", "Force a fresh GitHub round-trip."),

    command("channel", "Inspect or persist the stable/nightly release channel."),
    positional("subcommand", "status | set. Default: status."),
    positional("channel", "stable | nightly (required for set)."),
    flag("--json", "Emit machine-readable channel state."),

    command("doctor", "Self-diagnose probes for runtime prerequisites (permissions, accessibility, capture, etc.)."),
    flag("--json", "Machine-readable doctor report."),
    flag("--fix", "macOS: make LaunchServices forget every other copy of QuvDriver.app (no files are deleted)."),

    command("test",
            "Check a new install end to end: permissions, screen read, pointer, and typing in TextEdit (macOS). Exit 0 "
            "when it all works."),
    flag("--json", "Machine-readable result."),

    command("diagnose", "Emit a developer-focused diagnostic dump suitable for bug reports."),

    command("permissions", "Inspect / raise TCC permission grants (macOS)."),
    positional("subcommand", "status | grant | vnc shot <out.png> | vnc click <x> <y> --label <text> | vnc type-env <NAME>"),
    flag("--json", "Machine-readable payload."),
    string("--server", "vnc: the Mac's Screen Sharing server, host[:port]. Default $QUV_VNC_SERVER."),
    string("--label", "vnc click: what the click approves, written to the approval log."),

    command("config", "Read / write the persistent driver config."),
    positional("subcommand", "show | get | set | reset"),
    positional("key", "Config key (for get/set)."),
    positional("value", "Config value (for set)."),
    string("--socket", kSocket),

    command("telemetry", "Inspect or change content-free telemetry and its pseudonymous installation identity."),
    positional("subcommand", "enable | disable | status | reset-id | inspect"),
    positional("event", "Fixed event name for inspect."),
    flag("--json", "Emit machine-readable status or inspection output."),

    command("cursor-theme",
            "Validate, compile, inspect, preview, install, list or remove a local cursor theme (trusted local "
            "authoring)."),
    positional("subcommand", "validate | build | inspect | preview | install | list | uninstall"),
    positional("path", "Source .lottie archive, compiled .quv-theme artifact, or theme id (uninstall)."),
    string("--output", "Output path (build, preview)."),
    flag("--development", "Allow the reserved com.example development namespace (validate, build)."),
    flag("--json", "Emit machine-readable JSON (inspect, list)."),

    command("cursor", "Set a session cursor's motion style, timing and effects through set_agent_cursor_motion."),
    positional("subcommand", "motion"),
    string("--session", "Public label of the session that owns the cursor (required)."),
    string("--style", "signature_arc | spring_settle | magnetic | comet_swoop | adaptive | classic"),
    string("--timing", "native | fitts | fixed"),
    string("--effects", "Comma-separated name=on|off|default for trail, glow, magnet, ripple, squish."),
    string("--glide-ms", "Move duration in milliseconds for fixed timing."),
    string("--socket", kSocket),

    command("autostart", "Platform-native auto-start so `quv-driver serve` comes up on every logon."),
    positional("subcommand", "enable | disable | status | kick"),

    command("kwin-capture", "Turn exact KWin window capture and activation on or off without a restart (Linux)."),
    positional("subcommand", "status | on | off. Default: status."),
    flag("--override-portal-deny", "With on: ignore a screenshot Deny saved in the desktop portal."),

    command("skills", "Manage the quv-driver agent skill pack (install / update / uninstall / status / path)."),
    positional("subcommand", "install | update | uninstall | status | path. Default: status."),

    command("extension",
            "Inspect and manage signed, target-specific optional extensions on macOS, Linux, and Windows. Verified "
            "installs bind publisher identity, Ed25519 key validity and signed rotation metadata, provenance, "
            "component licenses/notices, corresponding-source revisions, and exact catalog, archive, manifest, file, "
            "original-model, and converted-model hashes."),
    positional("subcommand", "list | inspect | status | install | update | remove. Default: list."),
    positional("name", "Registry extension name."),
    string("--catalog", "Signed local catalog; its target-specific archive path is resolved relative to this file."),
    string("--archive",
           "Developer-only unsigned local archive; requires --allow-unsigned-local and cannot claim verified identity."),
    flag("--allow-unsigned-local", "Explicitly opt into an unverified developer install."),
    flag("--self-test", "Run the installed extension self-test during status."),
    flag("--json", "Emit machine-readable inspection output."),

    command("perception",
            "Parse a local PNG through the installed optional perception extension without creating Driver capture "
            "or action authority."),
    positional("subcommand", "Only: parse."),
    string("--image", "Local PNG path."),
    string("--capture", "Local capture source metadata JSON path."),
    flag("--json", "Required; emit canonical visual-regions JSON with local-input provenance."),
};

}  // namespace

// The path published in the manifest, in a form that can go into JSON. The result is never empty.
std::string program_path() {
  std::string path = velmoran::platform::program_path().string();
  // JSON text is UTF-8, but a Unix file name may hold other bytes, so such a path cannot be
  // written as it is. An empty path is no use as a command either. Both cases give the bare
  // program name, which a caller has to find through PATH.
  if (path.empty() || !velmoran::text::is_valid_utf8(path)) return "quv-driver";
  return path;
}

// Builds a new value on each call, with nothing cached. For example, stop and its --socket row
// become an entry named stop whose args hold one object of type string, while diagnose, followed
// at once by the next command, keeps an empty args array.
boost::json::value build_cli_manifest() {
  array commands;
  for (const auto& line : kManifest) {
    if (line.type.empty()) {
      // args is created even if no argument follows, so consumers find an array on every command,
      // and the other branch relies on it being there.
      commands.push_back(object{{"name", line.name}, {"description", line.description}, {"args", array{}}});
    } else {
      // back() is the command opened last. get_object and get_array do not check the kind as
      // as_object and as_array do, and back() on an empty array is undefined, so this holds only
      // while the table starts with a command and the branch above stores args as an array.
      commands.back().get_object()["args"].get_array().push_back(
          object{{"description", line.description}, {"name", line.name}, {"type", line.type}});
    }
  }
  // Looked up once, so binary_path and the command of mcp_invocation are the same text.
  const std::string path = program_path();
  // mcp_invocation is what a client runs to start the stdio server, with the path and the argument
  // mcp kept apart, so a path with spaces needs no quoting. The features are constants, not probed
  // at run time. schema_version is a string, so compare it with "1", not the number 1. commands is
  // moved in and must not be used afterwards.
  return object{
      {"binary_path", path},
      {"binary_version", velmoran::kDriverVersion},
      {"features", object{{"portal_capture", false}, {"portal_input", false}, {"wayland_native", false}}},
      {"mcp_invocation", object{{"args", array{"mcp"}}, {"command", path}}},
      {"schema_version", "1"},
      {"subcommands", std::move(commands)},
  };
}

}  // namespace quv::app
