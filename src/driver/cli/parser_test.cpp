/*
 * Runs argument lists through parse_command and compares the record, exit or environment that
 * comes back; the last test calls the option readers directly. Refusals are compared as whole
 * texts, since the wording and the choice between competing rules are part of what is held fixed.
 * Help output is checked by pieces, and the sweep over documented options looks just for the two
 * refusals that concern options.
 */
#include "driver/cli/parser.hpp"

#include <gtest/gtest.h>

#include "driver/cli/options.hpp"

namespace quv::cli {
namespace {

// The reader of standard input yields nothing, so no test waits for input and a call's arguments
// can come from the list alone. `terminal` is false by default, which makes an empty list mean the
// MCP server and not the hint.
Parsed parse(Args args, bool terminal = false) {
  return parse_command({std::move(args), terminal, [] { return std::optional<boost::json::value>(); }});
}

// Several rows hold two rules against each other: a removed flag beside `--version` must win, and
// `status --expected-pid 5` must get the PID wording, not "unknown option". `--session-policyx`
// shows that a longer name is not taken for the removed one.
TEST(Parser, RefusesWithTheStatusAndTextOfEachRule) {
  // The ending shared by flags without a further sentence. `--no-automation-prompts` puts one in
  // the middle, so its row spells out the whole text.
  const std::string mcp_auth_tail =
      "; authorization flags belong to `quv-driver serve`.\nFor direct MCP authorization, use "
      "QUV_DRIVER_PERMISSION_MODE and the related QUV_DRIVER_* environment variables.\nOtherwise start a configured "
      "daemon and connect with `quv-driver mcp --socket <path>`.\n";
  struct Case {
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {{"--session-policy=x", "--version"}, 64,
       "quv-driver: --session-policy was removed; use `quv-driver serve --capability-manifest <path>` instead.\n"},
      {{"--session-policyx"}, 64,
       "quv-driver mcp: unknown option '--session-policyx'. Run `quv-driver mcp --help` for the options it takes.\n"},
      {{"status", "--expected-pid", "5"}, 64, "--expected-pid is valid only with `quv-driver stop`\n"},
      {{"stop", "--expected-pid", "0"}, 64, "--expected-pid requires a positive integer PID\n"},
      {{"stop", "--expected-pid", "4294967296"}, 64, "--expected-pid requires a positive integer PID\n"},
      {{"stop", "--expected-pid=4x"}, 64, "--expected-pid requires a positive integer PID\n"},
      {{"mcp", "--permission-mode", "bounded"}, 64, "quv-driver mcp does not accept --permission-mode" + mcp_auth_tail},
      {{"--no-automation-prompts"}, 64,
       "quv-driver mcp does not accept --no-automation-prompts; authorization flags belong to `quv-driver serve`.\n"
       "Start `quv-driver serve --no-automation-prompts` before connecting MCP; an auto-started daemon does not "
       "enable this protection.\nFor direct MCP authorization, use QUV_DRIVER_PERMISSION_MODE and the related "
       "QUV_DRIVER_* environment variables.\nOtherwise start a configured daemon and connect with `quv-driver mcp "
       "--socket <path>`.\n"},
      {{"serve", "--embedded=1"}, 64,
       "quv-driver serve: unknown option '--embedded=1'. Run `quv-driver serve --help` for the options it takes.\n"},
      {{"status", "--socket"}, 64, "quv-driver status: option '--socket' needs a value.\n"},
      {{"sessions", "--socket"}, 64, "quv-driver sessions: option '--socket' needs a value.\n"},
      {{"connect", "--bogus"}, 64,
       "quv-driver connect: unknown option '--bogus'. Run `quv-driver connect --help` for the options it takes.\n"},
      {{"manifest", "-x"}, 64,
       "quv-driver manifest: unknown option '-x'. Run `quv-driver manifest --help` for the options it takes.\n"},
      {{"revoke", "--session", "--json"}, 64, "quv-driver revoke: option '--session' needs a value.\n"},
      {{"revoke"}, 64, "revoke requires exactly one of --session <id> or --all\n"},
      {{"revoke", "--all", "--session", "s"}, 64, "revoke requires exactly one of --session <id> or --all\n"},
      {{"sessions", "bogus"}, 64, "Unknown sessions subcommand 'bogus'. Valid: list\n"},
      {{"channel", "set"}, 64, "Usage: quv-driver channel set <stable|nightly>\n"},
      {{"channel", "flip"}, 64, "Unknown channel subcommand 'flip'. Valid: status, set\n"},
      {{"telemetry"}, 64, "Usage: quv-driver telemetry {enable|disable|status [--json]|reset-id|inspect <event> --json}\n"},
      {{"telemetry", "inspect"}, 64, "Usage: quv-driver telemetry inspect <event> --json\n"},
      {{"autostart"}, 64, "Usage: quv-driver autostart {enable|disable|status|kick}\n"},
      {{"kwin-capture", "maybe"}, 64, "Usage: quv-driver kwin-capture {status|on [--override-portal-deny]|off}\n"},
      {{"click", "--bogus"}, 64,
       "quv-driver click: unknown option '--bogus'. Run `quv-driver call --help` for the options it takes.\n"},
      {{"--json", "extension", "list"}, 64,
       "quv-driver extension: unknown option '--json'. Run `quv-driver extension --help` for the options it takes.\n"},
      {{"history", "--yes"}, 64,
       "quv-driver history: unknown option '--yes'. Run `quv-driver history --help` for the options it takes.\n"},
      {{"cursor", "glide"}, 64,
       "Usage: quv-driver cursor motion --session <label> [--style <name>] [--timing "
       "native|fitts|fixed|relaxed|steady|calm|deliberate] [--effects trail=on,glow=off,...] [--glide-ms <ms>]\n"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    const auto* exit = std::get_if<Exit>(&parsed.outcome);
    // Stops the test here if a row parses as a command, because the lines below read through the
    // pointer.
    ASSERT_NE(exit, nullptr) << c.args[0];
    EXPECT_EQ(exit->status, c.status) << c.args[0];
    EXPECT_EQ(exit->err, c.err);
    // A refusal writes to standard error alone, which keeps it out of output that a script may
    // capture.
    EXPECT_EQ(exit->out, "");
  }
}

// The two spellings of a call differ in which words the message repeats: the quoted command is
// `call` in one, while the piping hint must name the tool in both.
TEST(Parser, AToolArgumentThatIsNoJsonExitsTwoNamingTheWordTyped) {
  for (auto [args, named, piped] : {std::tuple{Args{"click", "{bad"}, "'quv-driver click'", "| quv-driver click\n"},
                                    std::tuple{Args{"call", "click", "{bad"}, "'quv-driver call'",
                                               "| quv-driver call click\n"}}) {
    auto parsed = parse(args);
    // std::get throws when the outcome is a command, so a wrongly accepted argument fails the test
    // at this point.
    const auto& exit = std::get<Exit>(parsed.outcome);
    EXPECT_EQ(exit.status, 2);
    // Compares up to "did not parse: " and no further, since the reason that follows is the JSON
    // parser's own wording.
    EXPECT_TRUE(exit.err.starts_with(std::string("error: positional JSON arg to ") + named + " did not parse: "))
        << exit.err;
    EXPECT_NE(exit.err.find("       received: {bad\n"), std::string::npos);
    // The leading "| " and the closing newline pin the hint down: "| quv-driver click" would not
    // be found in "| quv-driver call click".
    EXPECT_NE(exit.err.find(piped), std::string::npos);
  }
}

TEST(Parser, ReadsTheCommandsAndTheirValues) {
  // One leading plus is accepted in a PID, so "+42" reads as 42.
  auto stop = std::get<CliCommand>(parse({"stop", "--expected-pid", "+42"}).outcome);
  EXPECT_EQ(stop.command, Command::stop);
  EXPECT_EQ(stop.expected_pid, 42u);

  // Options count on both sides of the command word and in both spellings, and the values keep
  // their order. The "a" after `--grant` must not be taken for the command.
  auto serve = std::get<CliCommand>(parse({"--grant", "a", "serve", "--grant=b"}).outcome);
  EXPECT_EQ(serve.command, Command::serve);
  EXPECT_EQ(serve.grants, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(serve.socket, std::nullopt);

  // Options without a word still mean `mcp`. The result is kept whole here because `mcp` refers
  // into it and the environment is compared as well.
  auto bare = parse({"--socket", "/tmp/s", "--embedded", "--host-bundle-id=h"});
  const auto& mcp = std::get<CliCommand>(bare.outcome);
  EXPECT_EQ(mcp.command, Command::mcp);
  EXPECT_EQ(mcp.socket, "/tmp/s");
  // The pairs come in the order in which the parser looks for the flags, not the order typed.
  EXPECT_EQ(bare.environment, (std::vector<std::pair<std::string, std::string>>{
                                  {"QUV_DRIVER_EMBEDDED", "1"}, {"QUV_DRIVER_HOST_BUNDLE_ID", "h"}}));

  // "click" is no command word, so it becomes the tool and the next word is parsed as its JSON.
  auto tool = std::get<CliCommand>(parse({"click", R"({"x":1})"}).outcome);
  EXPECT_EQ(tool.command, Command::call);
  EXPECT_EQ(tool.tool, "click");
  EXPECT_EQ(tool.arguments, boost::json::value(boost::json::object{{"x", 1}}));

  // A value may begin with a single dash: "-5" is accepted for `--session`, whereas the refusal
  // table has `--json` in that place rejected as a missing value.
  auto revoke = std::get<CliCommand>(parse({"revoke", "--session", "-5"}).outcome);
  EXPECT_EQ(revoke.command, Command::revoke);
  // Options after `extension` are left to that command; the refusal table has the same flag before
  // the word turned away.
  EXPECT_EQ(std::get<CliCommand>(parse({"extension", "list", "--json"}).outcome).command, Command::extension);
  // This action is accepted although the usage text for telemetry does not list it.
  EXPECT_EQ(std::get<CliCommand>(parse({"telemetry", "install-event"}).outcome).command, Command::telemetry);
  EXPECT_EQ(std::get<CliCommand>(parse({"history", "--json"}).outcome).command, Command::history);
  // `--yes` belongs to `delete` and is refused for plain `history`, yet it may stand before the
  // subcommand, as the options are checked once the whole path is known.
  auto history = std::get<CliCommand>(parse({"history", "--yes", "delete", "x"}).outcome);
  EXPECT_EQ(history.action, "delete");
  EXPECT_EQ(history.rest, (Args{"x"}));
  EXPECT_TRUE(history.yes);
  EXPECT_EQ(std::get<CliCommand>(parse({"permissions", "vnc", "shot"}).outcome).command, Command::permissions_vnc);
  // The bare commands fall back to the action "status", while a second word takes its place.
  for (auto [args, action] : {std::pair{Args{"recording"}, "status"}, std::pair{Args{"recording", "stop"}, "stop"},
                              std::pair{Args{"history"}, "status"}, std::pair{Args{"permissions"}, "status"}}) {
    EXPECT_EQ(std::get<CliCommand>(parse(args).outcome).action, action) << args.back();
  }

  // The set-up and recording commands read their own options wherever they stand.
  struct Own {
    Args args;
    std::string action;
    Args rest;
  };
  // `rest` must keep the options and the further words in their typed order and lose just the
  // command words. The row `--socket recording recording stop` has a value equal to the command
  // word: the first "recording" stays and the second goes.
  const Own own[] = {
      {{"--dry-run", "connect", "--client", "codex"}, "", {"--dry-run", "--client", "codex"}},
      {{"--client=codex", "mcp-config", "--no-skills"}, "", {"--client=codex", "--no-skills"}},
      {{"skills", "--force", "install", "--from", "main"}, "install", {"--force", "--from", "main"}},
      {{"--all", "skills", "uninstall"}, "uninstall", {"--all"}},
      {{"skills"}, "status", {}},
      {{"recording", "--socket", "s", "start", "dir"}, "start", {"--socket", "s", "dir"}},
      {{"--no-zoom", "recording", "render", "in", "out"}, "render", {"--no-zoom", "in", "out"}},
      {{"--socket", "recording", "recording", "stop"}, "stop", {"--socket", "recording"}},
      {{"recording"}, "status", {}},
  };
  for (const auto& c : own) {
    const auto command = std::get<CliCommand>(parse(c.args).outcome);
    EXPECT_EQ(command.action, c.action) << c.args[0];
    EXPECT_EQ(command.rest, c.rest) << c.args[0];
  }
}

// These exits end with status 0 and win over other rules: `--version` over a command word, and
// help over an option the command does not know.
TEST(Parser, VersionHelpAndTheTerminalHintEndTheProcessWithZero) {
  auto version = std::get<Exit>(parse({"status", "--version"}).outcome);
  EXPECT_EQ(version.out, "quv-driver 0.62.1\n");
  auto help = std::get<Exit>(parse({"serve", "--bogus", "--help"}).outcome);
  EXPECT_EQ(help.status, 0);
  // Compares the opening and two further pieces, so that other parts of the help can change
  // without touching this test.
  EXPECT_TRUE(help.out.starts_with("Run Quv Driver as a long-running daemon.\n")) << help.out;
  EXPECT_NE(help.out.find("\nUsage: quv-driver serve [OPTIONS]\n"), std::string::npos);
  EXPECT_NE(help.out.find("\n  --pid-file <path>  "), std::string::npos);
  // `-h` is typed first and the version is still printed: the order of the parser's checks
  // decides, not the order of the arguments.
  EXPECT_EQ(std::get<Exit>(parse({"-h", "--version"}).outcome).out, "quv-driver 0.62.1\n");
  auto general = std::get<Exit>(parse({"--help"}).outcome);
  EXPECT_TRUE(general.out.starts_with("quv-driver 0.62.1 — cross-platform computer-use automation driver\n"))
      << general.out;
  // The same empty list gives the hint on a terminal and the MCP server otherwise, as the last
  // check of this test shows.
  auto hint = std::get<Exit>(parse({}, true).outcome);
  EXPECT_EQ(hint.status, 0);
  EXPECT_TRUE(hint.err.starts_with("quv-driver: bare invocation defaults to the MCP server, which reads\n"));
  EXPECT_EQ(std::get<CliCommand>(parse({}, false).outcome).command, Command::mcp);
}

// Every option and flag the parser took before the command line was
// documented still parses, on the path it was taken on.
TEST(Parser, TakesEveryDocumentedOptionWhereItIsDocumented) {
  struct Case {
    Args path;
    std::vector<std::string> options;  // take a value
    // Empty by default, so rows for commands without flags can leave it out.
    std::vector<std::string> flags = {};
  } cases[] = {
      {{"mcp"}, {"--socket", "--host-bundle-id", "--cursor-theme", "--cursor-reduced-motion", "--grant", "--glide-ms",
                 "--dwell-ms", "--idle-hide-ms"}, {"--direct", "--embedded", "--no-overlay"}},
      {{"call"}, {"--screenshot-out-file", "--socket"}, {"--text"}},
      {{"serve"}, {"--socket", "--pid-file", "--permission-mode", "--grant", "--capability-manifest", "--host-bundle-id",
                   "--cursor-theme", "--cursor-reduced-motion", "--glide-ms", "--dwell-ms", "--idle-hide-ms",
                   "--experimental-pip-geometry"},
       {"--dangerously-bypass-approvals", "--approve-capability-manifest", "--no-permissions-gate",
        "--no-automation-prompts", "--embedded", "--no-overlay", "--experimental-history", "--parent-liveness-stdio",
        "--experimental-pip"}},
      {{"stop"}, {"--socket", "--expected-pid"}},
      {{"revoke"}, {"--session", "--socket"}, {"--all"}},
      {{"status"}, {"--socket", "--pid-file"}},
      {{"sessions"}, {"--socket"}, {"--json"}},
      {{"history"}, {"--socket"}, {"--json"}},
      {{"history", "list"}, {}, {"--json"}},
      {{"history", "show"}, {}, {"--json"}},
      {{"history", "delete"}, {}, {"--yes"}},
      {{"permissions"}, {"--socket"}, {"--json"}},
      {{"permissions", "vnc", "shot"}, {"--server"}},
      {{"permissions", "vnc", "click"}, {"--server", "--label"}},
      {{"permissions", "vnc", "type-env"}, {"--server"}},
      {{"connect"}, {"--client"}, {"--dry-run", "--replace", "--json"}},
      {{"mcp-config"}, {"--client"}, {"--no-skills"}},
      {{"recording"}, {"--socket"}},
      {{"recording", "render"}, {"--socket", "--scale"}, {"--no-zoom"}},
      {{"config"}, {"--socket"}},
      {{"telemetry", "status"}, {}, {"--json"}},
      {{"telemetry", "inspect"}, {}, {"--json"}},
      {{"check-update"}, {}, {"--json", "--no-cache"}},
      {{"update"}, {}, {"--apply", "--json"}},
      {{"channel"}, {}, {"--json"}},
      {{"channel", "set"}, {}, {"--json"}},
      {{"doctor"}, {}, {"--json", "--fix"}},
      {{"test"}, {}, {"--json"}},
      {{"kwin-capture", "on"}, {}, {"--override-portal-deny"}},
      {{"skills", "install"}, {"--from"}, {"--all-platforms", "--force"}},
      {{"skills", "update"}, {"--from"}, {"--all-platforms"}},
      {{"skills", "uninstall"}, {}, {"--all"}},
      {{"manifest"}, {}, {"--pretty", "-p"}},
      {{"cursor", "motion"}, {"--session", "--style", "--timing", "--effects", "--glide-ms", "--socket"}},
      {{"dump-docs"}, {"--type"}, {"--pretty", "-p"}},
  };
  for (const auto& c : cases) {
    std::vector<Args> tries;
    // Tries an option both as two arguments and joined by '=', so a row with two options, such as
    // `status`, makes four argument lists.
    for (const auto& o : c.options) {
      tries.push_back(c.path);
      tries.back().insert(tries.back().end(), {o, "v"});
      tries.push_back(c.path);
      tries.back().push_back(o + "=v");
    }
    // Flags are tried bare, as they take no value; `serve --embedded=1` is among the refusals
    // above.
    for (const auto& f : c.flags) {
      tries.push_back(c.path);
      tries.back().push_back(f);
    }
    for (const auto& args : tries) {
      auto parsed = parse(args);
      const auto* exit = std::get_if<Exit>(&parsed.outcome);
      // Other refusals are let through, because "v" does not suit every option: `stop
      // --expected-pid v` ends in the PID message and `revoke --socket v` in the demand for a
      // session. Just the two texts about options count as failures.
      EXPECT_TRUE(!exit || (exit->err.find("unknown option") == std::string::npos &&
                            exit->err.find("needs a value") == std::string::npos))
          << args[0] << " " << args.back() << ": " << exit->err;
    }
  }
}

// Covers the readers apart from parse_command, including edge cases that a full parse would hide
// behind a refusal.
TEST(Options, WordsValuesAndTheCommandsName) {
  // The mix matters: "s" is the value of `--socket` and is dropped, `--pid-file=p` carries its
  // value and takes no neighbour with it, "-" begins with a dash and is no word, and the empty
  // argument is one.
  const Args args{"--socket", "s", "status", "--pid-file=p", "--json", "-", "", "extra"};
  EXPECT_EQ(positional_args(args), (std::vector<std::string>{"status", "", "extra"}));
  // A name in last place has no value, which is told apart from the joined form with nothing after
  // '=', two lines down, which gives an empty string and does not reach for "x".
  EXPECT_EQ(option_value({"--socket"}, "--socket"), std::nullopt);
  EXPECT_EQ(option_value(args, "--pid-file"), "p");
  EXPECT_EQ(option_value({"--socket=", "x"}, "--socket"), "");
  // A longer name that merely begins with the one asked for does not match.
  EXPECT_EQ(option_value({"--sockets", "x"}, "--socket"), std::nullopt);
  EXPECT_EQ(classify_cli_command({"serve"}), std::nullopt);
  EXPECT_EQ(classify_cli_command({"status", "--help"}), std::nullopt);
  EXPECT_EQ(classify_cli_command({"status"}), "status");
  // A tool's name and `cursor motion` are both reported as "call", so the name typed does not
  // appear in the result.
  EXPECT_EQ(classify_cli_command({"click", "{}"}), "call");
  EXPECT_EQ(classify_cli_command({"cursor", "motion", "--session", "s"}), "call");
  // The first "list-tools" is the value of `--socket`; the second is the command, reported with an
  // underscore in place of the dash.
  EXPECT_EQ(classify_cli_command({"--socket", "list-tools", "list-tools"}), "list_tools");
  EXPECT_EQ(classify_cli_command({"mcp-config", "--client", "codex"}), "mcp_config");
  EXPECT_EQ(classify_cli_command({"kwin-capture"}), "kwin_capture");
  // One leading plus is accepted, while a minus sign or a fraction gives none and not a partly
  // read number.
  EXPECT_EQ(parse_duration_ms("+1500"), 1500u);
  EXPECT_EQ(parse_duration_ms("-1"), std::nullopt);
  EXPECT_EQ(parse_duration_ms("1.5"), std::nullopt);
}

}  // namespace
}  // namespace quv::cli
