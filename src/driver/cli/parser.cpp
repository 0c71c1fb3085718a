/*
 * Turns the argument list into one filled command record or into an exit with its text, printing
 * nothing itself. The checks run in a fixed order: removed flags, version, help, the PID option,
 * the authorization flags that MCP refuses, and then the remaining options against the
 * documentation tree. After those the command word is looked up, or taken as a tool's name, and a
 * switch copies the values that command uses. The order decides which message wins when several
 * rules apply, so moving a check changes what users see. Words are found by position, so an
 * option's value is not mistaken for a command.
 */
#include "driver/cli/parser.hpp"

#include <algorithm>
#include <array>

#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "driver/cli/command_docs.hpp"
#include "driver/cli/cursor_motion.hpp"
#include "driver/authorization/risk.hpp"
#include "driver/contract/catalogue.hpp"

namespace quv::cli {

using boost::json::value;

namespace {

// Adds the line end, so the texts passed in carry none. Usage refusals share status 64; a JSON
// argument that does not parse exits with 2 through its own function.
Exit refuse(std::string text, int status = 64) { return Exit{status, "", std::move(text) + "\n"}; }

// Matches a whole argument wherever it stands, even in the place of an option's value: `--socket
// --version` prints the version. A joined form such as `--json=1` does not match.
bool has(const Args& args, std::string_view word) { return std::find(args.begin(), args.end(), word) != args.end(); }

// Also finds the joined form `--name=value`. The size test guards the index, and the test for '='
// keeps longer names apart: `--session-policyx` is not `--session-policy`.
bool has_option(const Args& args, std::string_view name) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return a == name || (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=');
  });
}

// Gives the first object in the list whose "name" equals `name`, skipping items of another shape,
// and null when there is none or `list` is no array. The pointer leads into `list`, which must
// outlive it.
const boost::json::object* entry_named(const value& list, std::string_view name) {
  if (!list.is_array()) return nullptr;
  for (const auto& e : list.get_array()) {
    const auto* o = e.if_object();
    const value* n = o ? o->if_contains("name") : nullptr;
    if (n && n->is_string() && n->get_string() == name) return o;
  }
  return nullptr;
}

// Appends and never clears, so calling it for a command and then for its subcommand adds the two
// sets together. The tree holds names without dashes: a flag named pretty with the short name p
// becomes `--pretty` and `-p`, both taking no value.
void allow_entry(const boost::json::object& entry, std::vector<AllowedOption>& allowed) {
  for (auto [key, takes_value] : {std::pair{"options", true}, std::pair{"flags", false}}) {
    const value* list = entry.if_contains(key);
    if (!list || !list->is_array()) continue;
    for (const auto& item : list->get_array()) {
      const auto* o = item.if_object();
      if (!o) continue;
      if (const value* n = o->if_contains("name"); n && n->is_string()) {
        allowed.push_back({"--" + std::string(n->get_string()), takes_value});
      }
      if (const value* s = o->if_contains("short_name"); s && s->is_string()) {
        allowed.push_back({"-" + std::string(s->get_string()), takes_value});
      }
    }
  }
}

// The options the command path allows, checked over every argument.
std::optional<std::string> check_options(const Args& args, const std::vector<std::string>& positionals) {
  // No command word means the MCP server, so a bare invocation is held to the options of `mcp`.
  const std::string first = positionals.empty() ? "mcp" : positionals[0];
  if (first == "extension" || first == "perception" || first == "cursor-theme") {
    const auto at = std::find(args.begin(), args.end(), first);
    // Looks just at the arguments before the word and allows no option there; what follows is left
    // for the command to judge. So `--json extension list` is refused here while `extension list
    // --json` passes.
    return reject_unknown_options(args, static_cast<std::size_t>(at - args.begin()), {}, first, first);
  }
  // The words after `permissions vnc` are the VNC command's, which words
  // its own refusals of them.
  if (first == "permissions" && positionals.size() > 1 && positionals[1] == "vnc") {
    // The inner search starts the hunt for "vnc" at "permissions", so the count covers whatever
    // stands before "vnc". In `permissions --json vnc` the count is 2 and `--json` is refused.
    const auto at = std::find(std::find(args.begin(), args.end(), first), args.end(), "vnc");
    return reject_unknown_options(args, static_cast<std::size_t>(at - args.begin()), {}, "permissions", "permissions");
  }
  // This local value owns the tree that `commands`, `entry` and `sub` point into, so it has to
  // live until the walk is done.
  const value model = complete_cli_docs();
  const value& commands = model.get_object().at("commands");
  const auto* entry = entry_named(commands, first);
  std::string display = first;
  // A word without an entry of its own, such as a tool's name, is held to the options of `call`.
  // If that entry is absent too, no option is checked.
  if (!entry) entry = entry_named(commands, "call");
  if (!entry) return std::nullopt;
  const bool fallback = entry_named(commands, first) == nullptr;
  std::vector<AllowedOption> allowed;
  allow_entry(*entry, allowed);
  std::string path(entry->at("name").get_string());
  bool matched_sub = false;
  // Goes down as long as the next word names a subcommand, gathering options on the way. For
  // `history --yes delete x` it takes in `delete`, stops at `x`, and checks `--yes` against both
  // levels with the path "history delete".
  for (std::size_t i = 1; i < positionals.size(); ++i) {
    const value* subs = entry->if_contains("subcommands");
    const auto* sub = subs ? entry_named(*subs, positionals[i]) : nullptr;
    if (!sub) break;
    entry = sub;
    matched_sub = true;
    allow_entry(*entry, allowed);
    path += " " + positionals[i];
  }
  // With no subcommand matched, the default one's options are accepted as well. The path stays as
  // it was, so a refusal still names the command without a subcommand the user did not type.
  if (!matched_sub) {
    if (const value* d = entry->if_contains("default_subcommand"); d && d->is_string()) {
      const value* subs = entry->if_contains("subcommands");
      if (const auto* sub = subs ? entry_named(*subs, d->get_string()) : nullptr) allow_entry(*sub, allowed);
    }
  }
  // These are accepted whether or not the documentation tree lists them.
  if (first == "serve") {
    allowed.push_back({"--parent-liveness-stdio", false});
    allowed.push_back({"--experimental-pip", false});
    allowed.push_back({"--experimental-pip-geometry", true});
  } else if (first == "permissions") {
    allowed.push_back({"--socket", true});
  } else if (first == "mcp") {
    allowed.push_back({"--no-overlay", false});
    for (auto o : {"--glide-ms", "--dwell-ms", "--idle-hide-ms"}) allowed.push_back({o, true});
  }
  // A tool keeps the typed word in the message while the help path stays "call": `click --bogus`
  // is refused as `quv-driver click` and points to `quv-driver call --help`.
  if (!fallback) display = path;
  return reject_unknown_options(args, args.size(), allowed, display, path);
}

// `word` is the tool's name and `call` tells how it was typed. `call click {bad` blames
// 'quv-driver call' but suggests piping into `quv-driver call click`; `click {bad` uses
// `quv-driver click` in both places.
Exit json_argument_refusal(std::string_view word, bool call, const std::string& received, const std::string& why) {
  const std::string cmd = call ? "call" : std::string(word);
  std::string err = "error: positional JSON arg to 'quv-driver " + cmd + "' did not parse: " + why + "\n";
  err += "       received: " + received + "\n\n";
  err += "hint: PowerShell 5.1 strips quotes around JSON field names in\n";
  err += "      multi-field args. Pipe the JSON via stdin instead:\n";
  err += "        '{\"pid\":1234,\"window_id\":5678}' | quv-driver " +
         (call ? "call " + std::string(word) : std::string(word)) + "\n\n";
  err += "      Or use PowerShell 7+ (pwsh) which preserves the quotes.\n";
  return Exit{2, "", std::move(err)};
}

// Ends with its own newline, because it goes into the exit directly and not through refuse.
constexpr std::string_view kBareHint =
    "quv-driver: bare invocation defaults to the MCP server, which reads\n"
    "JSON-RPC from stdin. From a terminal that looks like a hang.\n"
    "\n"
    "You probably meant one of:\n"
    "  quv-driver list-tools                           # available tools\n"
    "  quv-driver status                               # check the daemon\n"
    "  quv-driver connect                              # connect your agents\n"
    "  quv-driver --help                               # everything else\n"
    "\n"
    "To run the MCP server explicitly (and pipe JSON-RPC by hand):\n"
    "  quv-driver mcp\n";

struct Word {
  std::string_view word;
  Command command;
};
// Serves both the lookup of the first word and the suggestions for a mistyped one. Two things are
// missing from it on purpose of the code below: `cursor`, which has its own branch, and
// permissions_vnc, which is chosen by the second word of `permissions`.
constexpr std::array kWords{
    Word{"mcp", Command::mcp}, Word{"list-tools", Command::list_tools}, Word{"describe", Command::describe},
    Word{"call", Command::call}, Word{"connect", Command::connect}, Word{"mcp-config", Command::mcp_config},
    Word{"serve", Command::serve}, Word{"stop", Command::stop}, Word{"revoke", Command::revoke},
    Word{"status", Command::status}, Word{"sessions", Command::sessions}, Word{"recording", Command::recording},
    Word{"history", Command::history}, Word{"dump-docs", Command::dump_docs}, Word{"update", Command::update},
    Word{"check-update", Command::check_update}, Word{"channel", Command::channel}, Word{"doctor", Command::doctor},
    Word{"diagnose", Command::diagnose}, Word{"test", Command::test}, Word{"permissions", Command::permissions},
    Word{"config", Command::config}, Word{"telemetry", Command::telemetry}, Word{"autostart", Command::autostart},
    Word{"kwin-capture", Command::kwin_capture}, Word{"manifest", Command::manifest}, Word{"skills", Command::skills},
    Word{"extension", Command::extension}, Word{"perception", Command::perception},
    Word{"cursor-theme", Command::cursor_theme}};

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn `a` into `b`.
std::size_t edits_between(std::string_view a, std::string_view b) {
  // d[i][j] holds the edits that turn the first i characters of `a` into the first j of `b`, so
  // the answer stands in the last corner. The extra row and column stand for empty prefixes, which
  // cost one edit per character.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Counts a swap of neighbours as one edit: "lsit" to "list" costs 1, from d[1][1] + 1 at i =
      // 3, j = 3, where two substitutions would cost 2. The tests i > 1 and j > 1 keep the
      // unsigned indices from wrapping.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// A first word that is neither a command nor a tool: a slip of the keyboard,
// which the daemon would only answer with whether it runs. Names the
// command or tool nearest to it, when one is near enough to be meant.
std::optional<Exit> unknown_word(const std::string& word) {
  // Nothing returned means the word is a tool's name and may go on as a call.
  if (authorization::is_reviewed_tool(word)) return std::nullopt;
  std::optional<std::string_view> nearest;
  // The number of edits still taken for a slip. Two edits could change half of a four-letter word,
  // so words under five characters get one.
  std::size_t best = word.size() < 5 ? 1 : 2;
  const auto consider = [&](std::string_view name) {
    // The first candidate may use up the whole allowance; a later one must be strictly nearer. On
    // a tie the earlier name stays, so commands, tried first, win over tools.
    if (const std::size_t n = edits_between(word, name); n <= best && (!nearest || n < best)) {
      nearest = name;
      best = n;
    }
  };
  for (const auto& w : kWords) consider(w.word);
  // Not in kWords, yet a slip like "curser" should still lead to it.
  consider("cursor");
  for (const auto& entry : contract::contract_tool_catalogue().entries) consider(entry.name);
  std::string text = "quv-driver: unknown command '" + word + "'";
  text += nearest ? "; did you mean `quv-driver " + std::string(*nearest) + "`?" : std::string(".");
  return refuse(text + " Run `quv-driver --help` for the commands, or `quv-driver list-tools` for the tools.");
}

// The fallback stands in for a missing word only; an empty word that was typed comes back empty.
std::string positional_or(const std::vector<std::string>& p, std::size_t i, std::string fallback) {
  return i < p.size() ? p[i] : std::move(fallback);
}

// The arguments without the first `words` command words, in order: a
// command that reads its own options takes them wherever they stand.
Args without_words(const Args& args, std::size_t words) {
  // Drops by position and not by text, since an option's value may equal the command word:
  // `--socket recording recording stop` loses positions 2 and 3 and keeps `--socket recording`.
  auto at = positional_indices(args);
  // May only shrink the list. Growing it would add zeros, and `--force skills` with two words to
  // drop would then lose position 0, the option.
  at.resize(std::min(words, at.size()));
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (std::find(at.begin(), at.end(), i) == at.end()) out.push_back(args[i]);
  }
  return out;
}

}  // namespace

// The steps up to check_options can each end the parse early. Later steps rely on them: the switch
// reads options without asking again whether the command takes them.
Parsed parse_command(const ParseInput& input) {
  const Args& args = input.args;
  Parsed parsed;
  // Returns a copy of `parsed`, so an exit decided late still carries the environment gathered
  // before it.
  auto exit_with = [&](Exit e) {
    parsed.outcome = std::move(e);
    return parsed;
  };

  static constexpr std::pair<std::string_view, std::string_view> kRemoved[] = {
      {"--session-policy", "use `quv-driver serve --capability-manifest <path>` instead"},
      {"--approve-session-policy", "use `quv-driver serve --approve-capability-manifest` instead"},
      {"--claude-code-computer-use-compat",
       "it had no effect on the tool surface. Remove it and register the server as plain `quv-driver mcp` (see "
       "\"Claude Code registration\" in the Quv Driver README, or run `quv-driver mcp-config --client claude`)"}};
  // Comes before version and help, so a removed flag is reported even beside `--version`.
  for (const auto& [flag, hint] : kRemoved) {
    if (has_option(args, flag)) return exit_with(refuse("quv-driver: " + std::string(flag) + " was removed; " + std::string(hint) + "."));
  }
  if (has(args, "-V") || has(args, "--version")) {
    return exit_with(Exit{0, "quv-driver " + std::string(velmoran::kDriverVersion) + "\n", ""});
  }
  // Help is answered before options are checked, so `serve --bogus --help` still shows the help.
  // When no text is rendered for these arguments, the general help takes its place.
  if (has(args, "-h") || has(args, "--help")) {
    auto help = render_cli_docs(args);
    return exit_with(Exit{0, help ? *help : general_help(), ""});
  }

  // Nothing is set here; the pairs travel back in the result for the caller to apply.
  if (has(args, "--embedded")) parsed.environment.emplace_back("QUV_DRIVER_EMBEDDED", "1");
  if (auto bundle = option_value(args, "--host-bundle-id")) parsed.environment.emplace_back("QUV_DRIVER_HOST_BUNDLE_ID", *bundle);
  if (has(args, "--parent-liveness-stdio")) parsed.environment.emplace_back("QUV_DRIVER_PARENT_LIVENESS_STDIN", "1");

  const auto positionals = positional_args(args);
  CliCommand c;
  // Checked ahead of check_options, so that another command gets this explanation and not a plain
  // "unknown option".
  if (auto pid = option_value(args, "--expected-pid")) {
    if (positionals.empty() || positionals[0] != "stop") {
      return exit_with(refuse("--expected-pid is valid only with `quv-driver stop`"));
    }
    auto n = velmoran::text::plus_decimal(*pid);
    // Accepts 1 to 4294967295, the range that the cast to 32 bits below keeps intact; 0 and
    // 4294967296 are refused.
    if (!n || *n == 0 || *n > 4294967295ULL) return exit_with(refuse("--expected-pid requires a positive integer PID"));
    c.expected_pid = static_cast<std::uint32_t>(*n);
  }
  if (positionals.empty() || positionals[0] == "mcp") {
    // Runs before check_options so that the user learns where these flags belong. With several
    // present, the one earliest in this list is named, not the one typed first.
    for (std::string_view flag : {"--permission-mode", "--capability-manifest", "--approve-capability-manifest",
                                  "--dangerously-bypass-approvals", "--no-permissions-gate", "--no-automation-prompts"}) {
      if (!has_option(args, flag)) continue;
      std::string err = "quv-driver mcp does not accept " + std::string(flag) +
                        "; authorization flags belong to `quv-driver serve`.\n";
      if (flag == "--no-automation-prompts") {
        err += "Start `quv-driver serve --no-automation-prompts` before connecting MCP; an auto-started daemon does "
               "not enable this protection.\n";
      }
      err += "For direct MCP authorization, use QUV_DRIVER_PERMISSION_MODE and the related QUV_DRIVER_* environment "
             "variables.\n";
      err += "Otherwise start a configured daemon and connect with `quv-driver mcp --socket <path>`.\n";
      return exit_with(Exit{64, "", std::move(err)});
    }
  }
  if (auto refused = check_options(args, positionals)) return exit_with(refuse(*refused));

  c.grants = option_values(args, "--grant");
  c.socket = option_value(args, "--socket");
  c.json = has(args, "--json");
  if (positionals.empty()) {
    // Reached after the option checks, so options without a command word on a terminal also end in
    // the hint. It goes to standard error with status 0.
    if (input.stdin_is_terminal) return exit_with(Exit{0, "", std::string(kBareHint)});
    c.command = Command::mcp;
    c.word = "mcp";
    c.direct = has(args, "--direct");
    parsed.outcome = std::move(c);
    return parsed;
  }
  c.word = positionals[0];
  const auto known = std::find_if(kWords.begin(), kWords.end(), [&](const Word& w) { return w.word == c.word; });
  // A JSON word wins over standard input, which is then not read. c.tool must be set before the
  // call, since the refusal quotes it. With neither source, c.arguments stays empty.
  const auto read_arguments = [&](std::size_t at, bool call) -> std::optional<Exit> {
    if (at < positionals.size()) {
      auto parsed_json = velmoran::json::parse_tree(positionals[at]);
      if (!parsed_json) return json_argument_refusal(c.tool, call, positionals[at], parsed_json.error().message);
      c.arguments = std::move(*parsed_json);
    } else if (input.read_stdin_json) {
      c.arguments = input.read_stdin_json();
    }
    return std::nullopt;
  };
  // `cursor motion` is another spelling of one tool call: its options become the JSON arguments,
  // so neither a JSON word nor standard input is read.
  if (c.word == "cursor") {
    if (positionals.size() < 2 || positionals[1] != "motion") return exit_with(refuse(std::string(kCursorMotionUsage)));
    c.command = Command::call;
    c.tool = "set_agent_cursor_motion";
    auto motion = cursor_motion_arguments(args);
    if (!motion) return exit_with(refuse("error: " + motion.error().message + "\n" + std::string(kCursorMotionUsage)));
    c.arguments = std::move(*motion);
  } else if (known == kWords.end()) {
    // Refuses a mistyped word before read_arguments, which might otherwise read standard input for
    // a tool that does not exist.
    if (auto refused = unknown_word(c.word)) return exit_with(std::move(*refused));
    c.command = Command::call;
    c.tool = c.word;
    if (auto refused = read_arguments(1, false)) return exit_with(std::move(*refused));
  } else {
    c.command = known->command;
  }
  switch (c.command) {
    case Command::mcp:
      c.direct = has(args, "--direct");
      break;
    case Command::call:
      c.text = has(args, "--text");
      c.screenshot_out_file = option_value(args, "--screenshot-out-file");
      // A tool named directly, and `cursor`, already have their tool and arguments. Reading again
      // for them would look for JSON at the wrong word.
      if (c.word == "call") {
        c.tool = positional_or(positionals, 1, "");
        if (auto refused = read_arguments(2, true)) return exit_with(std::move(*refused));
      }
      break;
    case Command::describe:
      c.tool = positional_or(positionals, 1, "");
      break;
    case Command::serve:
      c.pid_file = option_value(args, "--pid-file");
      c.permission_mode = option_value(args, "--permission-mode");
      c.capability_manifest = option_value(args, "--capability-manifest");
      c.dangerously_bypass_approvals = has(args, "--dangerously-bypass-approvals");
      c.approve_capability_manifest = has(args, "--approve-capability-manifest");
      c.no_permissions_gate = has(args, "--no-permissions-gate");
      c.no_automation_prompts = has(args, "--no-automation-prompts");
      c.experimental_history = has(args, "--experimental-history");
      break;
    case Command::status:
      c.pid_file = option_value(args, "--pid-file");
      break;
    case Command::revoke:
      // The two tests are equal when both options are given or when neither is, which are the two
      // cases to refuse.
      if (option_value(args, "--session").has_value() == has(args, "--all")) {
        return exit_with(refuse("revoke requires exactly one of --session <id> or --all"));
      }
      c.session = option_value(args, "--session");
      c.all = has(args, "--all");
      break;
    case Command::sessions:
      if (positionals.size() > 1 && positionals[1] != "list") {
        return exit_with(refuse("Unknown sessions subcommand '" + positionals[1] + "'. Valid: list"));
      }
      break;
    case Command::channel: {
      c.action = positional_or(positionals, 1, "status");
      if (c.action == "set" && positionals.size() < 3) return exit_with(refuse("Usage: quv-driver channel set <stable|nightly>"));
      if (c.action != "set" && c.action != "status") {
        return exit_with(refuse("Unknown channel subcommand '" + c.action + "'. Valid: status, set"));
      }
      break;
    }
    case Command::telemetry: {
      c.action = positional_or(positionals, 1, "");
      static constexpr std::string_view kActions[] = {"install-event", "enable", "disable", "status", "reset-id", "inspect"};
      // There is no default action: a bare `telemetry` leaves the action empty, which is not in
      // the list and so gets the usage text.
      if (std::find(std::begin(kActions), std::end(kActions), c.action) == std::end(kActions)) {
        return exit_with(refuse("Usage: quv-driver telemetry {enable|disable|status [--json]|reset-id|inspect <event> --json}"));
      }
      if (c.action == "inspect" && positionals.size() < 3) return exit_with(refuse("Usage: quv-driver telemetry inspect <event> --json"));
      break;
    }
    case Command::history: {
      c.action = positional_or(positionals, 1, "status");
      static constexpr std::string_view kActions[] = {"status", "enable", "disable", "pause", "resume",
                                                      "flush",  "list",   "show",    "delete"};
      if (std::find(std::begin(kActions), std::end(kActions), c.action) == std::end(kActions)) {
        return exit_with(refuse("Unknown history subcommand '" + c.action +
                                "'. Valid: enable, disable, pause, resume, status, flush, list, show <sequence>, delete --yes"));
      }
      // Guards the step of two, which would run past the end for a bare `history`. These are words
      // without options: `history --yes delete x` leaves just `x`.
      c.rest.assign(positionals.size() > 2 ? positionals.begin() + 2 : positionals.end(), positionals.end());
      c.yes = has(args, "--yes");
      break;
    }
    case Command::connect:
    case Command::mcp_config:
      // Unlike history, this keeps the options along with the words, because the command reads
      // them itself.
      c.rest = without_words(args, 1);
      break;
    case Command::skills:
      c.action = positional_or(positionals, 1, "status");
      c.rest = without_words(args, 2);
      break;
    case Command::autostart:
      c.action = positional_or(positionals, 1, "");
      // Tests just that a word is there; which word it is does not matter at this point.
      if (c.action.empty()) return exit_with(refuse("Usage: quv-driver autostart {enable|disable|status|kick}"));
      break;
    case Command::kwin_capture:
      c.action = positional_or(positionals, 1, "status");
      if (c.action != "status" && c.action != "on" && c.action != "off") {
        return exit_with(refuse("Usage: quv-driver kwin-capture {status|on [--override-portal-deny]|off}"));
      }
      break;
    case Command::recording:
      c.action = positional_or(positionals, 1, "status");
      c.rest = without_words(args, 2);
      break;
    case Command::permissions:
      // Changes the command to one that has no word of its own in kWords; the action is still
      // "vnc".
      if (positional_or(positionals, 1, "") == "vnc") c.command = Command::permissions_vnc;
      c.action = positional_or(positionals, 1, "status");
      break;
    // Commands without a case of their own get their second word, or an empty action, without a
    // check here.
    default:
      c.action = positional_or(positionals, 1, "");
      break;
  }
  parsed.outcome = std::move(c);
  return parsed;
}

}  // namespace quv::cli
