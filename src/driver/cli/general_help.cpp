/*
 * Builds the general help screen as one string. The body is a fixed literal that names commands,
 * options and defaults by hand, so nothing here ties it to the parser: a command or option that
 * changes elsewhere keeps its old wording until this text is edited too. The body is raw, with
 * `help` as its delimiter, so quotes, backslashes and parentheses stand in it unescaped and every
 * space and line break is printed as typed. Only the title line is put together at run time,
 * because it carries the driver's version.
 */
#include "driver/cli/command_docs.hpp"

#include "base/version.hpp"

namespace quv::cli {

namespace {

// Every command of every system in one screen; `dump-docs` is left out of
// the list on purpose.
constexpr std::string_view kGeneralHelpBody = R"help(Usage: quv-driver [SUBCOMMAND] [OPTIONS]
Subcommands: mcp, list-tools, describe, call, serve, stop, revoke, status, config, telemetry, recording, update, check-update, doctor, diagnose, permissions, autostart, skills, manifest, kwin-capture, extension, perception, channel, cursor-theme, cursor, sessions, history, connect, mcp-config, test

permissions options (macOS):
  quv-driver permissions status   Show whether Quv Driver can use your mouse and keyboard (Accessibility)
                                  and see your screen (Screen Recording). Never asks for anything. If Quv
                                  Driver isn't running, it starts briefly in the background to check, so
                                  the answer is Quv Driver's own, not your terminal's. Add --json for data.
  quv-driver permissions grant    Open a short guide that walks you through both switches in System
                                  Settings, one at a time, then takes a test screenshot to confirm.
  quv-driver permissions vnc      For a Mac nobody is sitting at: screenshot, click and type through its
                                  Screen Sharing (VNC) server, so the owner (or an agent they authorize)
                                  can approve the prompts that `permissions grant` raises. Runs on any OS:
    shot <out.png>                Save the screen. Coordinates below are pixels in this image.
    click <x> <y> --label <text>  Click, and log what the click approves.
    type-env <NAME>               Type the value of environment variable NAME, then Return.
    --server <host[:port]>        Default $QUV_VNC_SERVER, port 5900. Credentials come only from
                                  QUV_VNC_USER and QUV_VNC_PASSWORD, never from the command line.

Updating quv-driver:
  quv-driver check-update         Ask GitHub whether a newer release is available. Read-only.
                                  Default output is human-friendly text.
    --json                        Emit a machine-readable JSON payload (same shape as the
                                  check_for_update MCP tool). Hermes branches on update_available.
    --no-cache                    Skip the 20h on-disk cache and force a fresh GitHub round-trip.
  quv-driver update               Same check as above, then suggest --apply if outdated.
    --apply                       Download + install the latest release via the canonical installer.
    --json                        Emit the structured check payload (does not change --apply behaviour).
  quv-driver channel status      Show the saved stable/nightly update channel.
  quv-driver channel set <name>  Save stable or nightly; run update --apply to switch binaries.
    --json                        Emit machine-readable channel state.

autostart options (Windows-only today):
  quv-driver autostart enable     Register a logon Scheduled Task so serve starts at every interactive logon.
  quv-driver autostart disable    Remove the autostart entry. No-op if not registered.
  quv-driver autostart status     Print whether the entry is registered + whether the daemon is running.
  quv-driver autostart kick       Start the entry now without re-logging.

kwin-capture options (Linux, KDE Plasma Wayland):
  quv-driver kwin-capture status  Show whether exact KWin window capture and activation is on.
  quv-driver kwin-capture on      Turn it on; no restart. On KWin 6.7 and older this also writes
                                  the desktop entry KWin checks. A screenshot Deny saved in the desktop
                                  portal keeps it off; add --override-portal-deny to ignore that.
  quv-driver kwin-capture off     Turn it off from the next call and remove the desktop entry.

skills options (agent skill-pack management, opt-in):
  quv-driver skills install       Fetch the versioned skill pack from GitHub Releases and symlink it
                                  into each detected agent's skills/ dir (Claude Code, Codex, Prime Agent,
                                  OpenClaw, OpenCode, DeepSeek Harness). Idempotent. Never overwrites existing user links.
  quv-driver skills update        Re-fetch the skill pack from GitHub, refreshing the local copy + links.
  quv-driver skills uninstall     Remove the agent symlinks. Add --all to also delete the local copy.
  quv-driver skills status        Report local install state + per-agent link state. Read-only.
  quv-driver skills path          Print where the local skill pack lives.
  --from main                     (install only) Fetch latest from main branch instead of the tagged release.

extension options (SIGNED TARGET-SPECIFIC CATALOGS):
  Verified installs check publisher identity plus exact catalog, archive, manifest,
  file, original/converted model hashes, component notices, and source revisions.
  Ed25519 key validity windows and publisher-signed key rotation prevent rollback.
  Inspect previews license, corresponding source, and provenance first.
  Install, update, and remove support macOS, Linux, and Windows.
  quv-driver extension list [--json]
  quv-driver extension inspect <name> --catalog <catalog.json> [--json]
  quv-driver extension status [name] [--self-test] [--json]
  quv-driver extension install <name> --catalog <catalog.json>
  quv-driver extension update <name> --catalog <catalog.json>
  quv-driver extension remove <name>
  Developer only: replace --catalog with --archive <tar.gz> --allow-unsigned-local
  Compatibility aliases: extension info <name>; extension path <name>

local perception (read-only, no Driver action authority):
  quv-driver perception parse --image <png> --capture <capture.json> --json
  The capture file supplies source metadata only; the image is never registered as a reusable capture.

agent authorization (serve only):
  --no-automation-prompts        Refuse scripting actions without granted macOS Automation consent.
  --permission-mode <mode>        standard (default), bounded, or unrestricted.
  --grant existing-profile       Pre-authorize existing logged-in Chromium attachment
                                  for this runtime. Repeatable for future grant types.
  --dangerously-bypass-approvals  Select unrestricted mode and acknowledge its risk.
                                  The mode is fixed for the daemon lifetime and cannot
                                  be changed by a tool call.
                                  This is separate from --no-permissions-gate, which only
                                  controls the macOS OS-permission onboarding UI.
  --capability-manifest <path>    Narrow-only tool/resource manifest; required in bounded mode.
  --approve-capability-manifest   Required with --capability-manifest; the trusted launcher asserts
                                  that the human reviewed this exact manifest at startup.

authorization revocation:
  quv-driver revoke --session <id>  Stop and revoke one session's grants.
  quv-driver revoke --all           Stop and revoke every live session.
                                      Revocation is deny-only and never needs a token.
                                      After --all the daemon refuses every tool call,
                                      new sessions' too, until it restarts: run
                                      `quv-driver stop`, then `quv-driver serve`.

mcp options:
  --direct                Own the runtime in this MCP process. On macOS this
                          deliberately attributes TCC to the invoking host.
                          Mutually exclusive with --socket.
  --embedded              Declare embedding-host mode (also:
                          QUV_DRIVER_EMBEDDED=1). Without --direct, the host
                          must start `quv-driver serve --embedded` and pass
                          its private endpoint with --socket.
                          See Skills/quv-driver/EMBEDDING.md.
  --host-bundle-id <id>   Advisory host bundle id label for check_permissions output.
  --socket <path>         Select an explicit daemon socket/pipe endpoint.

agent cursor overlay (serve only — needs the daemon UI runloop):
  The overlay is ON by default: every MCP session automatically gets its own
  cursor (keyed by session id) that shows where the agent acts without moving the
  real pointer. It is removed when the session ends. A pure accessibility (AX)
  action snaps the cursor with a brief pulse on its first action instead of a long
  glide, so it can be easy to miss — do a pixel click or move_cursor first
  for a visibly gliding demo. These flags tune the overlay on `serve`/`mcp`:
  --no-overlay            Disable the cursor overlay entirely for this daemon.
  --cursor-theme <id>     Select an installed theme (default: quv.default).
  --cursor-reduced-motion <auto|on|off>
                          Follow the OS setting, force stills, or allow motion.
  Set these on `quv-driver serve`; MCP and one-shot CLI processes are clients
  and do not own the daemon's overlay configuration or UI runloop.

cursor-theme options (trusted local workflow):
  quv-driver cursor-theme validate <source.lottie>
  quv-driver cursor-theme build <source.lottie> --output <theme.quv-theme>
  quv-driver cursor-theme inspect <theme.quv-theme> [--json]
  quv-driver cursor-theme preview <theme.quv-theme> --output <directory>
  quv-driver cursor-theme install <theme.quv-theme>
  quv-driver cursor-theme list [--json]
  quv-driver cursor-theme uninstall <theme-id>
                                  Theme installation is local-only and is never an agent tool.

cursor options (forwards to set_agent_cursor_motion on the daemon):
  quv-driver cursor motion --session <label> [--style <name>] [--timing <timing>]
                           [--effects trail=on,glow=off,...] [--glide-ms <ms>]
    --style     signature_arc (default), spring_settle, magnetic, comet_swoop,
                adaptive, or classic (the previous Dubins glide).
    --timing    native (the style's own), fitts (distance and target size), or
                fixed (--glide-ms, 1430 ms when 0).
    --effects   trail, glow, magnet, ripple, squish set to on, off, or default.

manifest options:
  quv-driver manifest             Emit a stable JSON description of this CLI's surface
                                  (subcommands, args, MCP invocation, version). Read-only.
                                  Consumers (Hermes, Claude Code, …) read it to drop
                                  hardcoded launch argv like _QUV_DRIVER_ARGS = ["mcp"].
    --pretty / -p                 Pretty-print the JSON.

test options:
  quv-driver test [--json]  Check permissions, screen read, pointer and typing.
                          Exit 0 when Quv Driver works, 1 when something needs fixing.

doctor options:
  --json                  Emit the probe report as JSON for scripting.

experimental options (default: off):
  --experimental-history      Admit encrypted local Computer History (deprecated; removal after 26 Nov 2026).
                              Capture remains off until `quv-driver history enable`.
  quv-driver history enable   Opt in and initialize encrypted local history.
  quv-driver history status|pause|resume|flush|list|show|disable|delete
)help";

}  // namespace

// The title line ends in a newline and the body starts with "Usage:" straight after its opening
// parenthesis, so the two meet without a blank line. The body's last line ends in a newline as
// well, so the result can be printed as it is. Each call builds a new string that the caller owns,
// and nothing is cached or shared between calls.
std::string general_help() {
  // A string literal cannot be joined to a `string_view` with `+`, so the version is made a
  // `std::string` first, and from there the whole chain is one growing string. A version of 1.2.3
  // would give "quv-driver 1.2.3 — cross-platform computer-use automation driver" as the first
  // line. The dash there is not ASCII, and the body holds such characters too, so the byte length
  // of the text is greater than its count of characters.
  return "quv-driver " + std::string(velmoran::kDriverVersion) +
         " — cross-platform computer-use automation driver\n" + std::string(kGeneralHelpBody);
}

}  // namespace quv::cli
