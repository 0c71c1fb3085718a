/*
 * Takes a command line from its raw words to a decision: run it here, answer and exit, or let the
 * full program take over the process. The choice of program rests on the words alone, before any
 * real parsing, so a command that is handed on costs little here. For one that stays, the words
 * are first boiled down to the few fixed names the completion event carries, and then parsed, with
 * standard input given to the parser as a function to call. The logger, the SIGPIPE handler and
 * the environment are process-wide, so their setup comes before the work that relies on them.
 */
#include "driver/cli/launcher.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "base/json_tree.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/proc_copy.hpp"
#include "base/text.hpp"
#include "driver/cli/daemon_client.hpp"
#include "driver/telemetry/tool_calls.hpp"

namespace quv::cli {

namespace {

// Matches whole words only: `--apply` is found, `--apply=1` is not.
bool has(const Args& args, std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); }

}  // namespace

void install_logging() {
  const char* directives = std::getenv("QUV_LOG");
  velmoran::log::Outputs outputs;
  outputs.colour = !velmoran::log::no_color() && velmoran::platform::is_terminal(STDERR_FILENO);
  // `getenv` gives null for an unset variable, which a `std::string` must not be built from, hence
  // the empty fallback. Unset gives "warn,", and QUV_LOG=debug gives "warn,debug".
  auto filter = velmoran::log::Filter::parse("warn," + std::string(directives ? directives : ""));
  if (!velmoran::log::install(std::make_unique<velmoran::log::Logger>(std::move(filter), std::move(outputs)))) {
    print_err("Unable to install global subscriber\n");
    std::exit(1);
  }
}

void exit_on_broken_pipe(const Args& args) {
  // These flags count wherever they stand, so `serve --help` is a command that prints although its
  // first word is `serve`.
  const bool asks = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "-h" || a == "-V" || a == "--help" || a == "--version";
  });
  const auto words = positional_args(args);
  // The first positional word is not always the first argument: in `--socket s mcp` it is `mcp`,
  // because the value of `--socket` is skipped. With no words at all and no help flag the signal
  // is left as it was.
  const bool prints = !words.empty() && words[0] != "serve" && words[0] != "mcp";
  if (!asks && !prints) return;
  struct sigaction on_pipe {};
  // 141 is 128 plus 13, the number of SIGPIPE. `_exit` may be called from a signal handler, while
  // `exit` may not: it would run exit handlers and flush streams into the pipe that has just
  // closed. A caught signal goes back to its default on exec, so this handler does not carry over
  // to a program that takes over the process.
  on_pipe.sa_handler = [](int) { ::_exit(141); };
  sigemptyset(&on_pipe.sa_mask);
  ::sigaction(SIGPIPE, &on_pipe, nullptr);
}

std::optional<boost::json::value> read_stdin_json() {
  // Reading from a terminal would wait until the user ends the input by hand, so a terminal counts
  // as no input.
  if (velmoran::platform::is_terminal(STDIN_FILENO)) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (!velmoran::text::is_valid_utf8(text)) return std::nullopt;
  // `body` only points into `text`, so `text` has to live until the parse is done. White space
  // goes first so that a byte-order mark behind it is still found at the start.
  std::string_view body = velmoran::text::trim(text);
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto parsed = velmoran::json::parse_tree(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// `command` is the name from `classify_cli_command`, spelled with "_", while `words` holds what
// was typed, spelled with "-". Comparisons must use the right one: `mcp_config` is tested on
// `command`, `kwin-capture` on the first word. Words that no table knows become "other", except a
// call's tool, which is passed on as typed.
telemetry::CliCompletion cli_completion(const std::string& command, const Args& args) {
  const auto words = positional_args(args);
  telemetry::CliCompletion c;
  c.command = command;
  // Gives an empty string past the end, so the lookups below need no length checks of their own.
  const auto word = [&](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
  // A command's sub-command as the event names it: its default when none is
  // typed, "other" for a word it does not know.
  struct Operations {
    std::string_view command, fallback;
    std::vector<std::string_view> known;
  };
  // The names are distinct, so at most one row matches a command line. A new sub-command is
  // reported as "other" until it is added to its row.
  static const Operations kOperations[] = {
      {"config", "show", {"get", "set", "show", "reset"}},
      {"skills", "status", {"path", "update", "status", "install", "uninstall"}},
      {"history", "status", {"enable", "resume", "status", "delete", "list", "show", "pause", "flush", "disable"}},
      {"channel", "status", {"set", "status"}},
      {"sessions", "list", {"list"}},
      {"recording", "status", {"stop", "start", "status", "render"}},
      {"extension", "list", {"list", "info", "path", "status", "update", "install"}},
      {"autostart", "other", {"kick", "enable", "status", "disable"}},
      {"perception", "other", {"parse"}},
      {"permissions", "status", {"vnc", "grant", "status"}},
      {"kwin-capture", "status", {"on", "off", "status"}}};
  // Stays for a command without a row below, such as `list-tools`.
  c.operation = "not_applicable";
  if (command == "update") {
    c.operation = has(args, "--apply") ? "apply" : "check_only";
  } else {
    for (const auto& [name, fallback, known] : kOperations) {
      if (word(0) != name) continue;
      if (words.size() < 2) {
        c.operation = fallback;
      } else {
        // `config get cursor.style` gives "get" and `config wipe` gives "other", so an unknown
        // word is not itself recorded.
        c.operation = std::ranges::find(known, words[1]) != known.end() ? words[1] : "other";
      }
    }
  }
  if (command == "mcp_config") {
    static const std::pair<std::string_view, std::string_view> kClients[] = {
        {"pi", "pi"}, {"qwen", "qwen_code"}, {"qwen-code", "qwen_code"}, {"codex", "codex"},
        {"droid", "factory_droid"}, {"factory", "factory_droid"}, {"zcode", "zcode"}, {"claude", "claude_code"},
        {"claude-code", "claude_code"}, {"cursor", "cursor"}, {"hermes", "hermes"}, {"gemini", "antigravity"},
        {"antigravity", "antigravity"}, {"openclaw", "openclaw"}, {"opencode", "opencode"},
        {"prime-agent", "prime_agent"}, {"deepseek-harness", "deepseek_harness"}};
    const auto client = option_value(args, "--client");
    // Any named client starts as "other" and the table then narrows it: `--client gemini` ends as
    // "antigravity", `--client vim` stays "other". A missing or empty value means "generic".
    c.agent = client && !client->empty() ? "other" : "generic";
    for (const auto& [value, kind] : kClients) {
      if (client && *client == value) c.agent = kind;
    }
  }
  // The name "call" also covers `cursor` and bare tool names, so the tool has to be worked out
  // from the words.
  if (command == "call" && !words.empty()) {
    // A lone "call" names itself: there is no second word to name a tool.
    const bool named = word(0) == "call" && words.size() > 1;
    // `call click {}` has its tool in word 1 and its JSON in word 2; `click {}` has them in words
    // 0 and 1. For `cursor motion` the JSON position holds "motion", which does not parse, so the
    // classifier gets a null pointer.
    c.tool = named ? word(1) : word(0) == "cursor" ? "set_agent_cursor_motion" : word(0);
    // The call's JSON arguments decide what a browser call does; any other
    // text counts as none.
    const auto arguments = velmoran::json::parse_tree(word(named ? 2 : 1));
    c.computer_action = telemetry::is_computer_action(
        *c.tool, telemetry::classify_tool_operation(*c.tool, arguments ? &*arguments : nullptr));
  }
  return c;
}

std::variant<int, CliCommand> read_command_line(const Args& args) {
  // Standard input is passed as a function and not as a value, so it is read only if the parser
  // asks for it.
  ParseInput input{args, velmoran::platform::is_terminal(STDIN_FILENO), &read_stdin_json};
  auto parsed = parse_command(input);
  if (auto* exit = std::get_if<Exit>(&parsed.outcome)) {
    print_out(exit->out);
    print_err(exit->err);
    return exit->status;
  }
  // The variables are set, replacing existing values, before the lifecycle worker starts, so that
  // it begins with them in place. `setenv` is also not made to run beside other threads that read
  // the environment.
  for (const auto& [name, value] : parsed.environment) ::setenv(name.c_str(), value.c_str(), 1);
  auto& command = std::get<CliCommand>(parsed.outcome);
  if (!telemetry::is_wrapper_child() && command.command != Command::telemetry) telemetry::start_lifecycle_worker();
  // `command` is a reference into the local `parsed`, so without the move the whole command would
  // be copied.
  return std::move(command);
}

bool runs_in_launcher(const Args& args) {
  if (args.empty()) return false;
  const std::string& first = args[0];
  // Only the first argument is tested here. `--version` runs here, but `serve --version` belongs
  // to the full program.
  for (std::string_view flag : {"-V", "--version", "-h", "--help"}) {
    if (first == flag) return true;
  }
  // A leading option hands the line on even when a client command follows, as in `--socket s
  // status`.
  if (first.starts_with('-') || first.starts_with("__")) return false;
  for (std::string_view word : {"call", "cursor", "status", "stop", "revoke"}) {
    if (first == word) return true;
  }
  // A word that is no known command is classified as a tool call, so `click {}` runs here while
  // `doctor` does not. With a help flag behind it, as in `click --help`, the classifier gives none
  // and the line is handed on; `call --help` was already accepted above.
  return classify_cli_command(args) == "call";
}

// Output still held in stdio buffers is lost when another program takes over the process, so a
// caller that may have printed has to flush first, as `main` does after parsing.
int hand_off(char** argv) {
  std::filesystem::path full = velmoran::platform::program_path();
  // `+=` extends the file name itself, where `/=` would add a new path component.
  full += velmoran::platform::kFullProgramSuffix;
  // A successful replacement does not come back, so everything after this line handles a failure.
  const auto why = velmoran::proc::replace_process(full.c_str(), argv);
  print_err("Error: " + why.full() + "; install " + full.filename().string() + " beside " +
                        velmoran::platform::program_path().filename().string() + "\n");
  return 1;
}

}  // namespace quv::cli
