/*
 * Holds the command line's reference text as constant tables: exit codes, the commands with their
 * arguments and options, and worked examples. Small constexpr builders turn each row of the main
 * table into a Line, so a row reads almost like the help it describes. The table is flat, and a
 * row belongs to the nearest entry above it, so the order of rows carries the structure. Examples
 * are tied to entries by a path of command names instead. The three functions at the end are the
 * only way in; they hand out read-only views, and nothing is built or changed at run time.
 */
#include "driver/cli/command_catalogue.hpp"

namespace quv::cli::catalogue {

namespace {

// Despite its capital this is a value of Type, not a type; the short name keeps the rows below
// readable. It also serves for options that take one of a few words, such as auto, on or off, so
// the permitted words are found only in the help text.
constexpr Type String = Type::string;
// Used for whole numbers such as process ids and pixel positions, and also for fractions: the
// render example passes 0.5 as its scale. Any narrower rule, such as "a positive integer" for the
// expected pid, is stated in the row's help text, because the type cannot express it.
constexpr Type Number = Type::number;
// Covers files and directories, for reading and for writing alike. Which one is meant stands only
// in the help text, as with "Output MP4 path." and "Preview output directory.".
constexpr Type Path = Type::path;

// Starts a top-level command. The argument, option and flag rows that follow describe it until the
// next entry row, so a command's own options must come before its first subcommand. All three
// parameters are string views, so swapping the name and the abstract would still compile.
constexpr Line command(std::string_view name, std::string_view abstract, std::string_view discussion = {}) {
  // Designated initializers must follow the order in which Line declares its members, here and in
  // the builders below; members left out take their defaults. The short abstract goes into text,
  // the same member that holds the help of arguments and options.
  return {.kind = Kind::entry, .depth = 0, .name = name, .text = abstract, .discussion = discussion};
}
// Starts a subcommand of the nearest command above. Its name need not be unique in the table:
// status appears under history, permissions, recording and others, and only the position tells
// them apart.
constexpr Line sub(std::string_view name, std::string_view abstract, std::string_view discussion = {}) {
  // Depth 1 is the only thing that sets this row apart from a top-level command. Built with
  // command() instead, a row for "pause" would end the history command and stand as a command of
  // its own.
  return {.kind = Kind::entry, .depth = 1, .name = name, .text = abstract, .discussion = discussion};
}
// Starts a third-level entry under the nearest sub row. Only permissions vnc uses it, for shot,
// click and type-env, whose full paths read like "permissions vnc shot".
constexpr Line subsub(std::string_view name, std::string_view abstract, std::string_view discussion = {}) {
  // The depth counts the names that stand before this one on the command line: "permissions" and
  // "vnc" come before "shot", so it is 2.
  return {.kind = Kind::entry, .depth = 2, .name = name, .text = abstract, .discussion = discussion};
}
// A positional argument, named without dashes. Rows stand in the order the values are typed: x is
// listed before y, so in the example "click 640 400" the column is 640 and the row is 400.
constexpr Line argument(std::string_view name, Type type, std::string_view help) {
  // The optional member is not set here, and that is the whole difference from optional_argument.
  // The same holds for required_option and option, so a required value is recognised by what its
  // row leaves out.
  return {.kind = Kind::argument, .name = name, .text = help, .type = type};
}
// A positional argument that may be left out. Each use in the table is the last positional of its
// entry, and a new one should be too: values are told apart by position, so one that may be
// missing must not stand before another.
constexpr Line optional_argument(std::string_view name, Type type, std::string_view help) {
  // What happens without the value is told in words, because these rows carry no default. For
  // json-args the help says that standard input is read when piped.
  return {.kind = Kind::argument, .name = name, .text = help, .type = type, .optional = true};
}
// A named value that may be left out, listed without its leading dashes. The default is text
// whatever the type, and an empty one means that the table states none, not that the default is an
// empty string.
constexpr Line option(std::string_view name, Type type, std::string_view help, std::string_view default_value = {}) {
  // Defaults are given here just for settings with a fixed one, such as "auto" for reduced motion.
  // One that depends on the environment or on another option is described in the help instead,
  // like the 1430 ms for fixed timing.
  return {.kind = Kind::option, .name = name, .text = help, .type = type, .optional = true,
          .default_value = default_value};
}
// A named value that the command cannot do without, such as the label of a VNC click or the output
// of a theme build. It takes no default, since a value that must be given has no use for one.
constexpr Line required_option(std::string_view name, Type type, std::string_view help) {
  // Still of kind option, so it is written with its name like the others; only the missing
  // optional mark makes it required.
  return {.kind = Kind::option, .name = name, .text = help, .type = type};
}
// An option that may be given more than once, each time with one more value. It is used for grant
// under mcp and serve, and the help repeats the fact in words for people reading it.
constexpr Line repeatable_option(std::string_view name, Type type, std::string_view help) {
  // Sets optional as well as repeatable, because the option may also be absent; repeatable alone
  // would describe one that is needed at least once.
  return {.kind = Kind::option, .name = name, .text = help, .type = type, .optional = true, .repeatable = true};
}
// A switch that takes no value, so there is no type parameter. The short name comes last because
// few flags have one: only the two pretty flags pass it, as "p" without a dash.
constexpr Line flag(std::string_view name, std::string_view help, std::string_view short_name = {}) {
  // The type keeps its default here and says nothing about a flag, so code that reads these rows
  // has to look at the kind before the type. The optional member is not set either, though a flag
  // can be left out.
  return {.kind = Kind::flag, .name = name, .text = help, .short_name = short_name};
}

// These shared texts serve rows that mean the same thing in several commands, so one edit changes
// them all. Before editing one, check each command that uses it: this one appears from call and
// serve to recording and config. The mcp command has its own wording, because there the option
// selects an endpoint and does not override one.
constexpr std::string_view kSocket = "Override the daemon socket or named-pipe path.";
// Shared by serve and status, the two commands that take a pid file, so that both describe the
// same file in the same words.
constexpr std::string_view kPidFile = "Override the pid-file path.";
// Shared by mcp and serve. The word "advisory" matters: the label is only echoed in
// check_permissions output, so the text must not suggest that it grants anything.
constexpr std::string_view kBundle = "Advisory host bundle id label echoed in check_permissions output (embedded mode).";
// The general wording for a json flag. Commands whose output deserves a closer description, such
// as sessions, doctor and test, give their own text instead.
constexpr std::string_view kMachine = "Emit machine-readable output.";
// Used by the three VNC actions. The fallback is an environment variable, which a fixed default in
// the row could not express, so the option passes no default and the sentence explains it.
constexpr std::string_view kVncServer =
    "The Mac's Screen Sharing server, host[:port]. Default $QUV_VNC_SERVER, port 5900.";
// Shared by channel status and channel set. The flag is listed under both subcommands because a
// row describes just the entry above it; the channel command itself has none.
constexpr std::string_view kChannelJson = "Emit machine-readable channel state.";
// Shared by skills install and skills update. The text names the form with an equals sign, and the
// install example uses that same form, so the two have to change together.
constexpr std::string_view kFrom =
    "Fetch from the main branch instead of the tagged release. Only `main` is accepted; write it as `--from=main`.";
// Goes with the same two skills subcommands. Here the constant is the second parameter of flag(),
// the help, while in option() the help comes third, after the type.
constexpr std::string_view kAllPlatforms = "Keep platform-specific skill files for every platform.";
// For the extension subcommands that work on one named extension. The status subcommand words it
// differently because its name may be left out.
constexpr std::string_view kExtensionName = "Registry extension name.";
// Shared by inspect, install and update, the extension subcommands that can take a package from
// outside. The catalog is the signed source; the archive described next is the unsigned one.
constexpr std::string_view kCatalog = "Signed local catalog.";
// Listed beside the catalog in the same three subcommands. The words "developer-only" and
// "unsigned" are what set this path apart for the reader, since both rows have type Path.
constexpr std::string_view kArchive = "Developer-only unsigned local archive.";
// The help of allow-unsigned-local, listed with each archive option. It says "explicitly" because
// the unverified mode is something the user has to select by name.
constexpr std::string_view kUnsigned = "Explicitly select developer-only unverified mode.";
// Unlike its neighbours this is passed as the discussion of an entry, not as the help of an
// option. It goes with install, update and remove, the subcommands that change the installed tree,
// and not with those that only report.
constexpr std::string_view kOwnedTree =
    "Supported on macOS, Linux, and Windows with platform ownership and link/reparse-point checks.";
// The source form of a theme, taken by cursor-theme validate and build. The later steps take the
// compiled form, which has a text of its own so that the two files are not confused.
constexpr std::string_view kLottie = "Path to the source .lottie archive.";
// Offered by validate and build alike, so that a theme using the reserved namespace can be checked
// with the same allowance it will be built with.
constexpr std::string_view kDevelopment = "Allow the reserved com.example development namespace.";
// The compiled form, taken by inspect, preview and install. It is what build writes to its output
// path, so the help texts together show the order of work: validate, build, inspect or preview,
// install.
constexpr std::string_view kTheme = "Path to the compiled .quv-theme artifact.";
// For the cursor-theme subcommands inspect and list. It is a constant apart from the general json
// text, so rewording either leaves the other as it is.
constexpr std::string_view kThemeJson = "Emit machine-readable JSON.";
// Shared by manifest and dump-docs. Both give the flag the short name p in their rows, so the
// constant covers only the wording.
constexpr std::string_view kPretty = "Pretty-print JSON.";

// Describes the statuses and does not set them. Through call, others can appear: run_call_command
// passes on a daemon's exit code from 1 to 255, so a code of 3 exits with 3. The value 64 is the
// usual BSD number for a usage error. Adjacent string literals join with nothing between them, so
// the space at the end of a broken line has to stay.
constexpr ExitCode kExitCodes[] = {
    {0, "Success."},
    {1, "Failure: the daemon is not running or is incompatible, a tool call returned an error, or the operation "
        "failed. `call` and direct tool invocations exit with the daemon's result code (1 on a tool error); `update "
        "--apply` passes through the installer's status."},
    {2, "Invalid input: tool arguments that are not valid JSON, an unknown `mcp-config` client, or an `update "
        "--apply` refused on a local development install."},
    {64, "Usage error: an unknown or missing subcommand or argument, or conflicting flags (for example `revoke` "
         "without exactly one of `--session` or `--all`, or an authorization flag passed to `mcp`)."},
};

// Position is meaning here. Under history, socket and json stand before the first subcommand and
// so belong to history itself; json is listed again under status, list and show because each entry
// is described on its own. Moving a row past an entry gives it to another command, and nothing in
// the table would report that. Blank lines only help the eye. When a command gains or loses an
// option, its row, the discussion that mentions it and the examples further down have to change
// together.
constexpr Line kLines[] = {
    command("mcp", "Run the stdio MCP server.",
            "On Windows and Linux, bare quv-driver mcp owns its runtime directly and shuts it down on stdin EOF. On "
            "macOS it proxies to QuvDriver.app so desktop permissions retain the app identity. Pass --direct to make "
            "the macOS MCP process own the runtime and TCC attribution, or --socket to select an explicit daemon "
            "endpoint."),
    option("socket", String, "Select an explicit daemon socket or named-pipe endpoint."),
    option("host-bundle-id", String, kBundle),
    option("cursor-theme", String, "Select an installed cursor theme id.", "quv.default"),
    option("cursor-reduced-motion", String,
           "Follow the OS setting, force still frames, or allow animation: auto, on, or off.", "auto"),
    repeatable_option("grant", String,
                      "Pre-authorize a residual standard-mode boundary for a newly launched runtime. Repeatable; "
                      "supported value: existing-profile."),
    flag("direct", "Own the runtime in this MCP process; mutually exclusive with --socket."),
    flag("embedded",
         "Declare embedding-host mode. Without --direct, require the host's private service through --socket instead "
         "of auto-launching the standalone app."),

    command("list-tools", "List every registered MCP tool with a one-line description."),

    command("describe", "Print a tool's full description and JSON input schema."),
    argument("tool-name", String, "Name of the MCP tool to describe."),

    command("call", "Invoke an MCP tool through the running daemon.",
            "Requires a Quv Driver daemon. JSON arguments may be passed as a positional JSON object or through stdin."),
    argument("tool-name", String, "Name of the MCP tool to invoke."),
    optional_argument("json-args", String, "JSON object for the tool input schema. If omitted, stdin is read when piped."),
    option("screenshot-out-file", Path, "Write the first image content block from the response to this path."),
    option("socket", String, kSocket),
    flag("text",
         "Print the result's text content instead of its structured JSON, for tools whose output is text (for "
         "example get_guide)."),

    command("serve", "Run Quv Driver as a long-running daemon.",
            "The daemon owns per-process state such as accessibility snapshots, recording state, and cursor overlay "
            "state."),
    option("socket", String, kSocket),
    option("pid-file", Path, kPidFile),
    option("permission-mode", String, "Immutable agent authorization mode: standard, bounded, or unrestricted.",
           "standard"),
    repeatable_option("grant", String,
                      "Pre-authorize a residual standard-mode boundary. Repeatable; supported value: existing-profile."),
    option("capability-manifest", Path, "Optional narrow-only tool/resource ceiling; required in bounded mode."),
    option("host-bundle-id", String, kBundle),
    option("cursor-theme", String, "Installed cursor theme id for the agent cursor overlay.", "quv.default"),
    option("cursor-reduced-motion", String,
           "Agent cursor motion: auto follows the OS setting, on forces still frames, off allows animation.", "auto"),
    option("glide-ms", Number, "Override the agent cursor glide duration, in milliseconds."),
    option("dwell-ms", Number, "Override how long the agent cursor dwells after a click, in milliseconds."),
    option("idle-hide-ms", Number, "Override how long an idle agent cursor stays visible, in milliseconds."),
    flag("dangerously-bypass-approvals", "Select unrestricted mode and acknowledge its risk."),
    flag("approve-capability-manifest", "Trusted-launcher confirmation that the exact capability manifest was reviewed."),
    flag("no-permissions-gate", "Skip the macOS first-launch permissions gate."),
    flag("no-automation-prompts", "Refuse scripting actions without granted macOS Automation consent."),
    flag("embedded",
         "Run embedded inside a host app: inherit the host's TCC grants, never prompt or relaunch. Also "
         "QUV_DRIVER_EMBEDDED=1."),
    flag("no-overlay", "Disable the agent cursor overlay for this daemon."),
    flag("experimental-history", "Admit the encrypted local Computer History early preview for this daemon launch."),

    command("stop", "Ask the running daemon to exit gracefully."),
    option("socket", String, kSocket),
    option("expected-pid", Number, "Stop only if the daemon's process id is this one (a positive integer)."),

    command("revoke", "Revoke one or all live authorization/session scopes.",
            "Revocation is deny-only and never accepts an approval token. After --all the daemon refuses every "
            "tool call, in new sessions too, until it restarts: run `quv-driver stop`, then start it again with "
            "`quv-driver serve`."),
    option("session", String, "Exact session id to stop and revoke."),
    option("socket", String, kSocket),
    flag("all", "Stop and revoke every live session."),

    command("status", "Report whether a Quv Driver daemon is running."),
    option("socket", String, kSocket),
    option("pid-file", Path, kPidFile),

    command("sessions", "List content-free lifecycle summaries for sessions owned by the daemon runtime."),
    option("socket", String, kSocket),
    flag("json", "Emit the machine-readable session summary."),
    sub("list", "List live sessions. The default subcommand."),

    command("history", "Encrypted, metadata-only Computer History early preview: lifecycle and local inspection.",
            "The daemon must be admitted for the preview (`quv-driver serve --experimental-history`); `enable` "
            "restarts a local daemon with it when needed."),
    option("socket", String, kSocket),
    flag("json", kMachine),
    sub("enable", "Turn on the Computer History preview (admits it on a local daemon if needed)."),
    sub("disable", "Turn Computer History off; recorded chunks stay until deleted."),
    sub("pause", "Pause recording without turning the preview off."),
    sub("resume", "Resume recording after pause."),
    sub("status", "Print the Computer History state. The default subcommand."),
    flag("json", kMachine),
    sub("flush", "Seal the current chunk to disk now."),
    sub("list", "List recent metadata-only events."),
    optional_argument("limit", Number, "Most events to print."),
    flag("json", kMachine),
    sub("show", "Print one event by its sequence number."),
    argument("sequence", Number, "Event sequence number."),
    flag("json", kMachine),
    sub("delete", "Delete the encrypted chunks and their native credential-store key. Needs --yes."),
    flag("yes", "Confirm irreversible deletion of encrypted chunks and their native credential-store key."),

    command("permissions", "Inspect or raise macOS TCC permission grants (macOS only).",
            "macOS only: Accessibility and Screen Recording are macOS TCC grants. See the macOS permissions "
            "reference."),
    sub("status",
        "Show whether Quv Driver can use your mouse and keyboard (Accessibility) and see your screen (Screen "
        "Recording), read-only and without prompts. The default subcommand."),
    flag("json", kMachine),
    sub("grant",
        "Walk through the Accessibility and Screen Recording switches one at a time, then confirm with a test "
        "screenshot."),
    sub("vnc",
        "Approve the permission prompts through the Mac's Screen Sharing (VNC) server, for a Mac nobody is sitting at.",
        "Screen Sharing input does not depend on Quv Driver's own permissions, so this works before they are granted, "
        "from this Mac or another computer. Run `permissions grant` on the Mac to raise the prompts, approve each one "
        "from screenshots, then check with `permissions status`; once both are on, Quv Driver works natively. "
        "Credentials come only from the environment: QUV_VNC_USER and QUV_VNC_PASSWORD for a macOS account (Apple "
        "Remote Desktop authentication), or QUV_VNC_PASSWORD alone for a VNC password. Clicks and typing are logged "
        "to $QUV_VNC_LOG, default ~/.cache/quv-driver/vnc-approvals.log. Only with the owner's authorization; see the "
        "macOS permissions reference."),
    subsub("shot", "Save a PNG of the whole screen, readable only by you."),
    argument("out", Path, "PNG path to write."),
    option("server", String, kVncServer),
    subsub("click", "Click at a pixel of the screenshot and log what the click approves."),
    argument("x", Number, "Pixel column in the screenshot."),
    argument("y", Number, "Pixel row in the screenshot."),
    option("server", String, kVncServer),
    required_option("label", String, "What the click approves, such as 'QuvDriver: Accessibility'. Required."),
    subsub("type-env",
           "Type the value of an environment variable, then press Return. The value is never printed or logged."),
    argument("name", String, "Environment variable that holds the text."),
    option("server", String, kVncServer),

    command("connect",
            "Connect Claude Code, Codex, Cursor and Factory Droid to Quv Driver: add it to each agent that is "
            "installed and install the skill pack.",
            "Registers one server named quv-driver with each agent found (through the agent's own CLI, or by merging "
            "into Cursor's or Droid's mcp.json without touching other entries) and installs the skill pack. For Droid "
            "it also rates each action tool medium in ~/.factory/settings.json, so `droid exec --auto medium` runs "
            "them. An agent already connected, including under the older Claude Code name quv-computer-use, is left "
            "alone, so it is safe to run again. An agent whose quv-driver server launches a different Quv Driver, "
            "such as the one inside Quv Harbor, is reported as using another Quv Driver and left as is; --replace "
            "switches Claude Code, Codex and Cursor to this one the way Set up in Quv Harbor does, backing up the "
            "config file first. One agent failing does not stop the others; the exit code is non-zero only when an "
            "agent was found and none could be connected."),
    option("client", String, "Connect only this agent (claude, codex, cursor or droid). Repeat for several."),
    flag("dry-run", "Show what would be connected without changing anything."),
    flag("replace", "Switch an agent that uses another Quv Driver, such as the one inside Quv Harbor, to this one."),
    flag("json", kMachine),

    command("mcp-config",
            "Print client-specific connection guidance (MCP config where supported) and install the skill pack for "
            "that agent.",
            "Supported clients include claude, codex, cursor, antigravity, openclaw, opencode, hermes, pi, "
            "prime-agent, qwen, droid, zcode, and deepseek-harness. With --client, the quv-driver skill pack is also "
            "installed for that agent (not for qwen, droid or zcode, which have no skills folder), and one line on "
            "stderr says where; --no-skills skips it."),
    option("client", String, "Client name to print configuration for."),
    flag("no-skills", "With --client, do not install the quv-driver skill pack for that agent."),

    command("recording", "Control trajectory recording on a running daemon.",
            "Recording state lives in the required daemon and survives client reconnects."),
    option("socket", String, kSocket),
    sub("start", "Start trajectory recording to a directory."),
    argument("output-dir", Path, "Directory to write turn folders into."),
    sub("stop", "Stop trajectory recording."),
    sub("status", "Print the current recording state."),
    sub("render", "Render a recorded trajectory directory to an MP4.",
        "This pure file-to-file path does not require a running daemon."),
    argument("input-dir", Path, "Trajectory directory containing recorded turn folders."),
    argument("out-mp4", Path, "Output MP4 path."),
    option("scale", Number, "Scale factor for rendered frames."),
    flag("no-zoom", "Disable cursor/action zoom effects in the rendered video."),

    command("config", "Read or mutate persistent driver configuration.", "Without a subcommand, prints the full config."),
    option("socket", String, kSocket),
    sub("show", "Print the full config."),
    sub("get", "Print one config key."),
    argument("key", String, "Config key to read."),
    sub("set", "Set one config key.",
        "Cursor motion defaults are saved keys that apply to sessions started afterwards: cursor.motion.style "
        "(signature_arc, spring_settle, magnetic, comet_swoop, adaptive, classic), cursor.motion.timing (native, "
        "fitts, fixed) and cursor.motion.effects.<trail|glow|magnet|ripple|squish> (on, off, default). Use default "
        "for a key to clear it, or cursor.motion default to clear all. A start_session cursor_motion or a "
        "set_agent_cursor_motion call overrides the saved default. cursor.badges (minimal, verbose, off) sets the "
        "agent cursor badge for every cursor at once; minimal is the default. cursor.float (float at rest and while "
        "moving) and cursor.halo (soft glow) are on, off or default and on by default; cursor.rotate is heading "
        "(default), lean, off or default. All apply to every cursor at once."),
    argument("key", String, "Config key to write."),
    argument("value", String, "Value to store."),
    sub("reset", "Reset config to defaults."),

    command("telemetry", "Inspect or change content-free product telemetry.",
            "Telemetry is default-on. Disable retains the pseudonymous installation ID; reset-id erases the ID and "
            "event markers while preserving the preference."),
    sub("enable", "Persistently enable telemetry."),
    sub("disable", "Persistently disable every telemetry request.", "Retains the local installation ID."),
    sub("status", "Show the effective setting and redacted identity state."),
    flag("json", "Emit JSON."),
    sub("reset-id", "Erase the installation ID and event markers.",
        "The persisted enabled/disabled preference is retained."),
    sub("inspect", "Build a fixed event payload without sending it.",
        "The distinct ID is replaced with a redacted placeholder."),
    argument("event", String, "Fixed telemetry event name."),
    flag("json", "Emit JSON (the only output format; pass it for forward compatibility)."),

    command("check-update", "Check whether a newer quv-driver release is available.",
            "Read-only. Uses the same update-state payload as the check_for_update MCP tool."),
    flag("json", "Emit a machine-readable JSON payload."),
    flag("no-cache", "Skip the 1-hour on-disk cache and look up the latest release again."),

    command("update", "Check for an update and optionally apply it.",
            "The apply path delegates to the canonical platform installer scripts."),
    flag("apply", "Download and install the latest release when one is available."),
    flag("json", "Emit the structured update-state payload."),

    command("channel", "Inspect or change the stable/nightly update channel.",
            "Selection is persistent but never installs by itself; use quv-driver update --apply after changing it."),
    sub("status", "Show selected and current release channels."),
    flag("json", kChannelJson),
    sub("set", "Save stable or nightly as the update channel."),
    argument("channel", String, "Release channel: stable or nightly."),
    flag("json", kChannelJson),

    command("doctor", "Run platform-aware diagnostic probes.",
            "Exit code is non-zero when any probe is an error. On macOS it warns about other copies of QuvDriver.app "
            "that macOS can launch instead of the installed one, and about permission rows tied to a different path "
            "or version."),
    flag("json", "Emit the probe report as JSON."),
    flag("fix", "macOS: make LaunchServices forget every other copy of QuvDriver.app. No files are deleted."),

    command("test", "Check that Quv Driver works on this computer.",
            "Checks permissions, a screen read, Quv Driver's own pointer, and (macOS) typing in a background TextEdit "
            "window that is closed without saving. Exit code is 0 when everything works and 1 when something needs "
            "fixing."),
    flag("json", "Emit the result as JSON."),

    command("diagnose", "Print a pasteable install-layout and permission-attribution report."),

    command("autostart", "Manage platform-native daemon autostart.",
            "Windows registers a logon Scheduled Task. macOS and Linux currently print manual-recipe guidance."),
    sub("enable", "Register the autostart entry."),
    sub("disable", "Remove the autostart entry."),
    sub("status", "Print whether autostart is registered and running.",
        "`not-registered` is emitted only when Task Scheduler explicitly reports that the named task does not exist. "
        "If the task cannot be inspected, the command exits non-zero and reports `permission-denied` or `unknown` "
        "together with the original diagnostic."),
    sub("kick", "Start the autostart entry now without re-logging."),

    command("kwin-capture", "Turn exact KWin window capture and activation on or off (Linux).",
            "Off by default on every KWin release. The setting is read on every call, so no restart is needed; on "
            "waits up to about five seconds for KWin to grant it on KWin 6.7 and older, then prints the status line "
            "either way. Only this command changes it; set_config cannot."),
    sub("status", "Show the setting and the desktop entry. The default subcommand."),
    sub("on", "Turn it on; on KWin 6.7 and older also write the desktop entry KWin checks.",
        "A screenshot Deny saved in the desktop portal keeps it off unless --override-portal-deny is given."),
    flag("override-portal-deny", "Ignore a screenshot Deny saved in the desktop portal."),
    sub("off", "Turn it off and remove the desktop entry."),

    command("skills", "Install, update, inspect, or remove the optional agent skill pack.",
            "The install script never touches agent skill directories automatically."),
    sub("install", "Fetch the versioned skill pack and link detected agents."),
    option("from", String, kFrom),
    flag("all-platforms", kAllPlatforms),
    flag("force", "Re-fetch the skill pack even when the local copy is current."),
    sub("update", "Refresh the local skill pack and links.", "Always re-fetches; takes the same options as install."),
    option("from", String, kFrom),
    flag("all-platforms", kAllPlatforms),
    sub("uninstall", "Remove agent skill links."),
    flag("all", "Also delete the local skill-pack copy."),
    sub("status", "Report local skill-pack and per-agent link state."),
    sub("path", "Print the local skill-pack path."),

    command("extension", "Inspect and manage signed, target-specific optional extensions.",
            "Verified installs bind a pinned publisher identity and Ed25519 key validity/rotation state to exact "
            "catalog, archive, manifest, file, original-model, and converted-model hashes plus component "
            "licenses/notices and corresponding-source revisions. Inspect previews license, source, and provenance "
            "before mutation. Explicit developer-only unsigned installs remain visibly unverified. Install, update, "
            "and remove use platform-specific ownership and link/reparse-point checks on macOS, Linux, and Windows."),
    sub("list", "List registry-known extensions and local state."),
    flag("json", kMachine),
    sub("info", "Compatibility alias for installed extension status."),
    argument("name", String, kExtensionName),
    flag("json", kMachine),
    sub("inspect", "Verify and preview license, source, provenance, and hashes without mutation."),
    argument("name", String, kExtensionName),
    option("catalog", Path, kCatalog),
    option("archive", Path, kArchive),
    flag("allow-unsigned-local", kUnsigned),
    flag("json", kMachine),
    sub("status", "Verify installed integrity and optionally run the self-test hook."),
    optional_argument("name", String, "Optional registry extension name."),
    flag("self-test", "Run the extension self-test hook."),
    flag("json", kMachine),
    sub("install", "Verify, stage, and durably activate an extension.", kOwnedTree),
    argument("name", String, kExtensionName),
    option("catalog", Path, kCatalog),
    option("archive", Path, kArchive),
    flag("allow-unsigned-local", kUnsigned),
    sub("update", "Verify and atomically activate a newer extension version.", kOwnedTree),
    argument("name", String, kExtensionName),
    option("catalog", Path, kCatalog),
    option("archive", Path, kArchive),
    flag("allow-unsigned-local", kUnsigned),
    sub("remove", "Remove only a fully validated, manager-owned extension tree.", kOwnedTree),
    argument("name", String, kExtensionName),
    sub("path", "Compatibility command that prints the exact active version directory."),
    argument("name", String, kExtensionName),

    command("perception", "Parse a local PNG with the installed optional perception extension.",
            "This read-only local-input mode does not create a Driver capture. Its visual-regions JSON marks the "
            "result ineligible for Driver action authority."),
    sub("parse", "Parse one local PNG into canonical visual regions.",
        "Requires --json. The capture file supplies source metadata only."),
    required_option("image", Path, "Local PNG path."),
    required_option("capture", Path, "Local capture source metadata JSON path."),
    flag("json", "Emit canonical visual-regions JSON with local-input provenance."),

    command("manifest", "Emit a stable JSON description of the CLI surface.",
            "Consumers can use this instead of hardcoding launch arguments such as the MCP invocation."),
    flag("pretty", kPretty, "p"),

    command("cursor-theme", "Validate, compile, inspect, preview, install, or remove a local cursor theme.",
            "This is a trusted local authoring workflow. Agent-facing tools may select an installed theme id, but "
            "cannot install source or compiled theme data."),
    sub("validate", "Validate a bounded dotLottie source archive."),
    argument("source", Path, kLottie),
    flag("development", kDevelopment),
    sub("build", "Compile a validated dotLottie archive into a bounded .quv-theme artifact."),
    argument("source", Path, kLottie),
    required_option("output", Path, "Output .quv-theme path."),
    flag("development", kDevelopment),
    sub("inspect", "Inspect metadata in a compiled .quv-theme artifact."),
    argument("theme", Path, kTheme),
    flag("json", kThemeJson),
    sub("preview", "Render a compiled theme's representative still frames to a directory."),
    argument("theme", Path, kTheme),
    required_option("output", Path, "Preview output directory."),
    sub("install", "Install a compiled theme into the current user's theme store."),
    argument("theme", Path, kTheme),
    sub("list", "List the built-in and installed cursor themes."),
    flag("json", kThemeJson),
    sub("uninstall", "Remove a custom theme from the current user's theme store.",
        "The built-in quv.default theme cannot be removed."),
    argument("theme-id", String, "Installed custom theme id."),

    command("cursor", "Configure a session's agent cursor from the command line.",
            "Forwards to the set_agent_cursor_motion tool on the running daemon. Fields you leave out keep their "
            "current value."),
    sub("motion", "Set the cursor's motion style, timing and effects.",
        "Effects take on, off, or default (the style's own choice)."),
    required_option("session", String, "Public label of the session that owns the cursor."),
    option("style", String, "signature_arc, spring_settle, magnetic, comet_swoop, adaptive, or classic."),
    option("timing", String, "native, fitts, or fixed."),
    option("effects", String, "Comma-separated name=on|off|default for trail, glow, magnet, ripple, squish."),
    option("glide-ms", Number, "Move duration in milliseconds for fixed timing (1430 when 0)."),
    option("socket", Path, "Override the daemon socket path."),

    command("dump-docs", "Output machine-readable CLI and MCP documentation JSON.",
            "Used by the docs generator to keep reference pages in sync with the live binary."),
    option("type", String, "Which docs to emit: all, cli, or mcp.", "all"),
    flag("pretty", kPretty, "p"),
};

// The first member is the entry's path, its names joined by single spaces as in "permissions vnc
// click". It has to match the names in kLines exactly; as plain text it compiles even when it
// matches nothing, so a renamed command needs its examples renamed too. A key may have several
// rows. Rows are not strictly grouped by command: those for cursor stand among the cursor-theme
// ones, so look them up by key. Raw literals keep the JSON quotes readable, and the single quotes
// inside are for the shell.
constexpr Example kExamples[] = {
    {"mcp", "quv-driver mcp", "Run the stdio MCP server (what MCP clients launch)"},
    {"mcp", "quv-driver mcp --socket /tmp/quv-driver.sock", "Connect to a daemon on an explicit socket"},
    {"list-tools", "quv-driver list-tools", "List every tool with a one-line description"},
    {"describe", "quv-driver describe click", "Print a tool's description and input schema"},
    {"call", "quv-driver call list_apps", "Call a tool with no arguments"},
    {"call", R"(quv-driver call click '{"pid":844,"x":100,"y":200}')", "Click at window coordinates"},
    {"call", R"(quv-driver call get_window_state '{"pid":844,"window_id":10725}' --screenshot-out-file state.png)",
     "Save the screenshot from a tool response"},
    {"call", R"(quv-driver call --text get_guide '{"topic":"overview"}')",
     "Print a tool's text output (guides, summaries) instead of its structured JSON"},
    {"call", R"(quv-driver call get_window_state '{"pid":844,"window_id":10725,"since":"s0000002a"}')",
     "Read only what changed since an earlier snapshot_id"},
    {"call", R"(quv-driver call get_window_state '{"pid":844,"window_id":10725,"tree_format":"elements"}')",
     "Return the structured elements instead of the markdown tree"},
    {"serve", "quv-driver serve", "Run the daemon in the foreground"},
    {"serve",
     "quv-driver serve --permission-mode bounded --capability-manifest manifest.yaml --approve-capability-manifest",
     "Start a bounded daemon with a reviewed capability manifest"},
    {"serve", "quv-driver serve --no-overlay", "Run without the agent cursor overlay"},
    {"stop", "quv-driver stop", "Stop the running daemon"},
    {"revoke", "quv-driver revoke --session s-1234", "Stop and revoke one session"},
    {"revoke", "quv-driver revoke --all", "Stop and revoke every live session"},
    {"status", "quv-driver status", "Check whether the daemon is running"},
    {"sessions", "quv-driver sessions --json", "List live sessions as JSON"},
    {"sessions list", "quv-driver sessions list", "List live sessions"},
    {"history", "quv-driver history", "Print the Computer History state"},
    {"history enable", "quv-driver history enable", "Turn the Computer History preview on"},
    {"history disable", "quv-driver history disable", "Turn Computer History off"},
    {"history pause", "quv-driver history pause", "Pause recording"},
    {"history resume", "quv-driver history resume", "Resume recording"},
    {"history status", "quv-driver history status --json", "Print the state as JSON"},
    {"history flush", "quv-driver history flush", "Seal the current chunk now"},
    {"history list", "quv-driver history list 20", "List the 20 most recent events"},
    {"history show", "quv-driver history show 42", "Print event 42"},
    {"history delete", "quv-driver history delete --yes", "Delete every recorded chunk and its key"},
    {"permissions", "quv-driver permissions", "Show the permission grants"},
    {"permissions status", "quv-driver permissions status --json", "Print the grants as JSON"},
    {"permissions grant", "quv-driver permissions grant", "Raise the permission prompts one at a time"},
    {"permissions vnc", "quv-driver permissions vnc shot screen.png", "Save the remote screen to look at"},
    {"permissions vnc shot", "quv-driver permissions vnc shot screen.png", "Save a PNG of the screen"},
    {"permissions vnc click", "quv-driver permissions vnc click 640 400 --label 'QuvDriver: Accessibility'",
     "Click an approval switch and log it"},
    {"permissions vnc type-env", "quv-driver permissions vnc type-env QUV_VNC_PASSWORD",
     "Type a password held in the environment"},
    {"connect", "quv-driver connect", "Connect every agent found on this computer"},
    {"connect", "quv-driver connect --client claude --dry-run", "Show what would change for Claude Code"},
    {"connect", "quv-driver connect --json", "Print the result for each agent as JSON"},
    {"connect", "quv-driver connect --replace", "Switch agents that use another Quv Driver to this one"},
    {"mcp-config", "quv-driver mcp-config", "Print a generic mcpServers entry"},
    {"mcp-config", "quv-driver mcp-config --client codex", "Print setup for Codex and install its skill pack"},
    {"mcp-config", "quv-driver mcp-config --client codex --no-skills", "Print setup for Codex only"},
    {"recording", "quv-driver recording", "Print the recording state"},
    {"recording start", "quv-driver recording start ./trajectory", "Record turns into a directory"},
    {"recording stop", "quv-driver recording stop", "Stop recording"},
    {"recording status", "quv-driver recording status", "Print the recording state"},
    {"recording render", "quv-driver recording render ./trajectory out.mp4 --scale 0.5",
     "Render a recording to a half-size MP4"},
    {"config", "quv-driver config", "Print the full config"},
    {"config show", "quv-driver config show", "Print the full config"},
    {"config get", "quv-driver config get cursor.motion.style", "Print the saved motion style"},
    {"config set", "quv-driver config set cursor.motion.style comet_swoop", "Save a default motion style"},
    {"config set", "quv-driver config set cursor.motion.timing fitts", "Save a default motion timing"},
    {"config set", "quv-driver config set cursor.motion.effects.trail off", "Turn the cursor trail off"},
    {"config set", "quv-driver config set cursor.badges verbose", "Show verbose cursor badges"},
    {"config set", "quv-driver config set cursor.motion default", "Clear every saved motion default"},
    {"config reset", "quv-driver config reset", "Reset the config to defaults"},
    {"telemetry", "quv-driver telemetry status", "Show the telemetry setting"},
    {"telemetry enable", "quv-driver telemetry enable", "Turn telemetry on"},
    {"telemetry disable", "quv-driver telemetry disable", "Turn telemetry off"},
    {"telemetry status", "quv-driver telemetry status --json", "Print the setting as JSON"},
    {"telemetry reset-id", "quv-driver telemetry reset-id", "Erase the installation ID"},
    {"telemetry inspect", "quv-driver telemetry inspect install --json", "Show an event payload without sending it"},
    {"check-update", "quv-driver check-update", "Check for a newer release"},
    {"check-update", "quv-driver check-update --json --no-cache", "Check again, bypassing the cache, as JSON"},
    {"update", "quv-driver update", "Check for an update"},
    {"update", "quv-driver update --apply", "Download and install the latest release"},
    {"channel", "quv-driver channel", "Show the update channel"},
    {"channel status", "quv-driver channel status --json", "Print the channels as JSON"},
    {"channel set", "quv-driver channel set nightly", "Follow nightly releases"},
    {"doctor", "quv-driver doctor", "Run the diagnostic probes"},
    {"doctor", "quv-driver doctor --json", "Print the probe report as JSON"},
    {"doctor", "quv-driver doctor --fix", "Forget other copies of the app (macOS)"},
    {"test", "quv-driver test", "Check that the driver works here"},
    {"test", "quv-driver test --json", "Print the check's result as JSON"},
    {"diagnose", "quv-driver diagnose", "Print a report to paste into a bug"},
    {"autostart", "quv-driver autostart status", "Show whether autostart is set up"},
    {"autostart enable", "quv-driver autostart enable", "Start the daemon at logon"},
    {"autostart disable", "quv-driver autostart disable", "Stop starting the daemon at logon"},
    {"autostart status", "quv-driver autostart status", "Show whether autostart is registered and running"},
    {"autostart kick", "quv-driver autostart kick", "Start the autostart entry now"},
    {"kwin-capture", "quv-driver kwin-capture", "Show the KWin capture setting"},
    {"kwin-capture status", "quv-driver kwin-capture status", "Show the setting and the desktop entry"},
    {"kwin-capture on", "quv-driver kwin-capture on", "Turn exact KWin capture on"},
    {"kwin-capture off", "quv-driver kwin-capture off", "Turn exact KWin capture off"},
    {"skills", "quv-driver skills", "Report skill-pack state"},
    {"skills install", "quv-driver skills install", "Install the skill pack and link detected agents"},
    {"skills install", "quv-driver skills install --from=main", "Install the latest skill pack from main"},
    {"skills update", "quv-driver skills update", "Refresh the skill pack and links"},
    {"skills uninstall", "quv-driver skills uninstall --all", "Remove the links and the local copy"},
    {"skills status", "quv-driver skills status", "Report skill-pack and link state"},
    {"skills path", "quv-driver skills path", "Print the skill-pack path"},
    {"extension", "quv-driver extension", "List known extensions"},
    {"extension list", "quv-driver extension list --json", "List extensions as JSON"},
    {"extension info", "quv-driver extension info perception", "Show an installed extension's status"},
    {"extension inspect", "quv-driver extension inspect perception", "Preview an extension before installing"},
    {"extension status", "quv-driver extension status perception --self-test", "Verify and self-test an extension"},
    {"extension install", "quv-driver extension install perception --catalog catalog.json",
     "Install an extension from a signed catalog"},
    {"extension update", "quv-driver extension update perception", "Update an extension"},
    {"extension remove", "quv-driver extension remove perception", "Remove an extension"},
    {"extension path", "quv-driver extension path perception", "Print an extension's active directory"},
    {"perception", "quv-driver perception parse --image shot.png --capture shot.json --json",
     "Parse a local screenshot"},
    {"perception parse", "quv-driver perception parse --image shot.png --capture shot.json --json",
     "Parse a PNG into visual regions"},
    {"manifest", "quv-driver manifest --pretty", "Print the CLI surface as JSON"},
    {"cursor-theme", "quv-driver cursor-theme list", "List cursor themes"},
    {"cursor", "quv-driver cursor motion --session agent-1 --style magnetic", "Change a session's cursor motion"},
    {"cursor motion", "quv-driver cursor motion --session agent-1 --style comet_swoop", "Use the comet swoop style"},
    {"cursor motion", "quv-driver cursor motion --session agent-1 --timing fixed --glide-ms 600",
     "Glide for 600 ms on every move"},
    {"cursor motion", "quv-driver cursor motion --session agent-1 --effects trail=off,glow=on",
     "Turn the trail off and the glow on"},
    {"cursor-theme validate", "quv-driver cursor-theme validate theme.lottie", "Check a theme source"},
    {"cursor-theme build", "quv-driver cursor-theme build theme.lottie --output theme.quv-theme", "Compile a theme"},
    {"cursor-theme inspect", "quv-driver cursor-theme inspect theme.quv-theme --json", "Print a theme's metadata"},
    {"cursor-theme preview", "quv-driver cursor-theme preview theme.quv-theme --output frames",
     "Render a theme's still frames"},
    {"cursor-theme install", "quv-driver cursor-theme install theme.quv-theme", "Install a compiled theme"},
    {"cursor-theme list", "quv-driver cursor-theme list --json", "List themes as JSON"},
    {"cursor-theme uninstall", "quv-driver cursor-theme uninstall com.example.theme", "Remove a custom theme"},
    {"dump-docs", "quv-driver dump-docs --type cli --pretty", "Print the CLI documentation JSON"},
};

}  // namespace

// The tables have internal linkage, so other source files reach them through these functions. A
// span is a pointer and a length: nothing is copied, and the length comes from the array, so
// adding a row needs no other change here.
std::span<const ExitCode> exit_codes() { return kExitCodes; }
// Rows come out in table order, which a caller must keep or record before sorting or filtering,
// since a row does not name its owner. The arrays live as long as the program, so the view and the
// strings in it can be held without copying.
std::span<const Line> lines() { return kLines; }
// Callers get every example in one run and pick out those for an entry by comparing paths. Rows
// with the same key keep their table order, which puts the simplest call first for commands such
// as doctor and update.
std::span<const Example> examples() { return kExamples; }

}  // namespace quv::cli::catalogue
