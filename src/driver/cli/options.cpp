/*
 * Reads options and words from a raw argument list without building a parsed command. The lookups
 * each scan the list afresh and keep no state, so they can be called in any order. Finding the
 * positional words depends on one table of options that take a value, and naming the command
 * depends on those words, so a gap in the table can change which command a line is taken for.
 * Checking for unknown options is separate: it uses the list its caller passes in, not that table.
 */
#include "driver/cli/options.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.hpp"

namespace quv::cli {

namespace text = velmoran::text;

namespace {

// An option that is missing here has its separate value counted as a positional word. With
// `--socket` listed, `--socket s status` has the single word `status`; without it, `s` would come
// first and be read as a tool name.
constexpr std::string_view kValueOptions[] = {
    "--cursor-theme", "--cursor-reduced-motion", "--glide-ms", "--dwell-ms", "--idle-hide-ms",
    "--screenshot-out-file", "--client", "--socket", "--permission-mode", "--grant",
    "--capability-manifest", "--pid-file", "--expected-pid", "--type", "--host-bundle-id",
    "--pid", "--strategy", "--window-id", "--session", "--profile-mode",
    "--profile-name", "--archive", "--image", "--capture", "--experimental-pip-geometry",
    "--style", "--timing", "--effects", "--server", "--label"};

// The exact match leaves out `--socket=s`, which is right for the positional scan: that form
// carries its value and must not swallow the next word.
bool is_value_option(std::string_view arg) {
  for (auto o : kValueOptions) {
    if (arg == o) return true;
  }
  return false;
}

// A number, negative ones included, is a value and never an option.
bool is_number(std::string_view s) {
  if (s.empty()) return false;
  // `strtod` needs a terminated string, which a view does not promise, hence the copy. The text is
  // a number only if parsing stops at its very end: "-5" passes, "-5x" does not.
  const std::string t(s);
  char* end = nullptr;
  std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size();
}

// "-psn_<digits>_<digits>", which a desktop launcher may add.
bool is_process_serial(std::string_view s) {
  if (!s.starts_with("-psn_")) return false;
  s.remove_prefix(5);
  const auto under = s.find('_');
  // Both digit groups must be non-empty, and this has to be tested here because `all_of` is true
  // for an empty range.
  if (under == std::string_view::npos || under == 0 || under + 1 == s.size()) return false;
  const auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(s.substr(0, under)) && digits(s.substr(under + 1));
}

}  // namespace

// The first occurrence decides. The word after the name is taken whatever it looks like, so
// `--client --json` gives "--json", and a name at the very end gives none.
std::optional<std::string> option_value(const Args& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    // The length test comes first so that the index stays inside the string. The `=` test keeps
    // `--clients=x` from matching `--client`, and `--client=` gives an empty string, not none.
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') return a.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Collects every occurrence in order, for options that may be repeated.
std::vector<std::string> option_values(const Args& args, std::string_view name) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == name) {
      // The step past the value keeps it from being read again as an option: `--grant --grant`
      // gives one value, "--grant".
      if (i + 1 < args.size()) out.push_back(args[++i]);
    } else if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      out.push_back(a.substr(name.size() + 1));
    }
  }
  return out;
}

std::vector<std::size_t> positional_indices(const Args& args) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_value_option(args[i])) {
      // May step past the end when the option comes last; the loop condition then ends the scan.
      ++i;
    } else if (!(args[i].size() && args[i][0] == '-')) {
      out.push_back(i);
    }
  }
  return out;
}

std::vector<std::string> positional_args(const Args& args) {
  std::vector<std::string> out;
  for (const std::size_t i : positional_indices(args)) out.push_back(args[i]);
  return out;
}

// Returns the message for the first bad option, or none when all pass. `count` limits which
// arguments are checked, but the value of the last checked option may lie beyond it.
std::optional<std::string> reject_unknown_options(const Args& args, std::size_t count,
                                                  const std::vector<AllowedOption>& allowed,
                                                  std::string_view display_name, std::string_view help_path) {
  const auto unknown = [&](const std::string& arg) {
    return "quv-driver " + std::string(display_name) + ": unknown option '" + arg + "'. Run `quv-driver " +
           std::string(help_path) + " --help` for the options it takes.";
  };
  for (std::size_t i = 0; i < count && i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-", a process serial and a negative number are not options, so they pass without a
    // look at `allowed`.
    if (a.size() <= 1 || a[0] != '-' || is_process_serial(a) || is_number(a)) continue;
    std::string name = a;
    bool inline_value = false;
    if (a.starts_with("--")) {
      if (const auto eq = a.find('='); eq != std::string::npos && eq >= 2) {
        name = a.substr(0, eq);
        inline_value = true;
      }
    }
    const auto it = std::find_if(allowed.begin(), allowed.end(), [&](const AllowedOption& o) { return o.form == name; });
    if (it == allowed.end()) return unknown(a);
    if (!it->takes_value) {
      // A flag given a value, such as `--json=1`, is reported as unknown with the text as typed.
      if (inline_value) return unknown(a);
      continue;
    }
    if (inline_value) continue;
    // A following word that looks like an option is not taken as the value, but a number is:
    // `--glide-ms -5` passes, while `--glide-ms --json` needs a value.
    const bool next_is_value = i + 1 < args.size() &&
                               !(args[i + 1].size() > 1 && args[i + 1][0] == '-' && !is_number(args[i + 1]));
    if (!next_is_value) {
      return "quv-driver " + std::string(display_name) + ": option '" + a + "' needs a value.";
    }
    // Skips the value so that it is not itself checked as an option.
    ++i;
  }
  return std::nullopt;
}

// None stands both for an unset variable and for a word in neither list, the empty one included,
// so the caller can apply its own default. Case is ignored: "TRUE" is true.
std::optional<bool> env_bool(const char* variable) {
  const char* v = std::getenv(variable);
  if (!v) return std::nullopt;
  for (auto word : {"1", "true", "yes", "on"}) {
    if (text::ascii_iequals(v, word)) return true;
  }
  for (auto word : {"0", "false", "no", "off"}) {
    if (text::ascii_iequals(v, word)) return false;
  }
  return std::nullopt;
}

std::optional<std::string> classify_cli_command(const Args& args) {
  for (const auto& a : args) {
    // A help or version flag anywhere gives none, and `main` then runs the line without the
    // telemetry wrapper.
    if (a == "-h" || a == "--help" || a == "-V" || a == "--version") return std::nullopt;
  }
  const auto positionals = positional_args(args);
  if (positionals.empty()) return std::nullopt;
  const std::string& word = positionals[0];
  if (word == "serve" || word == "mcp" || word == "telemetry") return std::nullopt;
  // A command missing from this list is taken for a tool name, which makes it a "call" and also
  // lets `runs_in_launcher` keep it. A new command therefore has to be added here.
  static constexpr std::string_view kCommands[] = {
      "list-tools", "describe",  "call",     "connect", "mcp-config",   "stop",     "revoke",
      "status",     "sessions",  "recording", "history", "dump-docs",    "update",   "check-update",
      "channel",    "doctor",    "diagnose", "test",    "permissions",  "config",   "autostart",
      "kwin-capture", "manifest", "skills",  "extension", "perception", "cursor-theme"};
  for (auto c : kCommands) {
    if (word != c) continue;
    // The names telemetry knows are spelled with "_".
    std::string name = word;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
  }
  // `cursor` is set_agent_cursor_motion called by another name, as any tool name is.
  return std::string("call");
}

std::optional<std::uint64_t> parse_duration_ms(std::string_view s) { return text::plus_decimal(s); }

std::string_view default_docs_type() { return "all"; }

std::string_view revocation_failure_text() { return "authorization revocation failed"; }

std::string_view default_operation_error() { return "operation failed"; }

}  // namespace quv::cli
