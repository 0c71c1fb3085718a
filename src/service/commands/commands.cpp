/*
 * Sorts command words into the forge sign-in words and those that work on service.db, runs the
 * former, and builds the help and error texts. The predicates build on one another, so a new word
 * added to `forge_word` or `is_store_command` is accepted by `is_command` as well. Running a
 * sign-in word first settles the data folder, with any recorded override applied, and then passes
 * word and folder on.
 */
#include "service/commands/commands.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "agent/proxy/client.hpp"
#include "service/commands/dirs.hpp"
#include "service/forge/settings.hpp"
#include "service/forge/sign_in.hpp"
#include "service/update/release.hpp"

namespace velmoran::service::commands {
namespace {

// The word must stand alone: `login x` does not match and so ends in the unknown-argument error.
bool forge_word(std::span<const std::string> words) {
  return words.size() == 1 && (words[0] == "login" || words[0] == "logout" || words[0] == "whoami");
}

}  // namespace

std::string commands_text() { return fmt::format("commands: {} | {}", kKeySummary, forge::kForgeWords); }

std::string command_lines() {
  // The key summary is 45 characters long, so a width of 46 keeps the three descriptions in one
  // column; a longer summary would push its own description to the right.
  return fmt::format(
      "  {:<46} API keys of clients of the [public] listener\n"
      "  {:<46} save what a damaged service.db still holds, keeping it aside\n"
      "  {:<46} this host's forge sign-in\n",
      kKeySummary, kRecoverWord, forge::kForgeWords);
}

// The three placeholders are filled in argument order: price list, release feed, forge. The forge
// address is asked for at each call, so the help shows the one in the current settings.
std::string help_details() {
  return fmt::format(
      "options:\n"
      "  --data-dir DIR    service.db, proxy.json (the model proxy), forge.json, workspaces, jobs, logs;\n"
      "                    default $XDG_DATA_HOME/velmoran, else ~/.local/share/velmoran\n"
      "  --config-dir DIR  service.toml (the [public] listener), agent.toml, hosts.toml, AGENTS.md, skills;\n"
      "                    default $XDG_CONFIG_HOME/velmoran, else ~/.config/velmoran\n"
      "  --help            this text\n\n"
      "settings:\n"
      "  VELMORAN_PORT        the local port (default 7777; 0 lets the system choose one)\n"
      "  VELMORAN_BIND        addresses to listen on, comma-separated (default 127.0.0.1 and the tailnet's)\n"
      "  VELMORAN_LOG         what to log, such as debug or velmoran_service::server=warn (default info)\n"
      "  VELMORAN_FORGE_URL   the forge to sign in to\n"
      "  VELMORAN_UPDATE_URL  the release feed; empty switches updates off\n"
      "  VELMORAN_PRICES_URL  the model price list; empty switches it off\n\n"
      "outside hosts called by default:\n"
      "  prices   {} with the proxy's model list, once a day (VELMORAN_PRICES_URL= switches it off)\n"
      "  updates  {} on check_update and install_update, only without --data-dir\n"
      "           and --config-dir (VELMORAN_UPDATE_URL= switches them off)\n"
      "  forge    {} only once signed in with login (logout stops it)\n",
      agent::proxy::kDefaultPriceUrl, update::kDefaultFeed, forge::forge_settings().address);
}

// Looks at the first word alone, so `key` with missing or wrong words after it still counts as a
// key command. The emptiness test must come first, as `words[0]` needs an element.
bool is_key_command(std::span<const std::string> words) { return !words.empty() && words[0] == "key"; }

// Unlike `key`, `recover` takes no further words: `recover x` is not a command at all.
bool is_store_command(std::span<const std::string> words) {
  return is_key_command(words) || (words.size() == 1 && words[0] == kRecoverWord);
}

bool is_command(std::span<const std::string> words) { return is_store_command(words) || forge_word(words); }

Result<void> run_command(std::span<const std::string> words) {
  // Past this check there is exactly one word, which is what makes `words[0]` below valid. An
  // empty list also lands here and gets an empty name in the message.
  if (!forge_word(words)) {
    return fail(fmt::format("unknown argument {}\n{}\n{}", words.empty() ? "" : words.front(), options_text(),
                            commands_text()));
  }
  auto data_dir = default_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  return forge::forge_login(words[0], *data_dir);
}

std::string error_report(const Error& error) {
  std::string out = "Error: " + error.message + "\n";
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  // A single cause is printed without a number; several are numbered from 0, starting with the one
  // nearest to the message.
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    out += error.causes.size() == 1 ? fmt::format("    {}\n", error.causes[i])
                                    : fmt::format("{:>5}: {}\n", i, error.causes[i]);
  }
  return out;
}

}  // namespace velmoran::service::commands
