#include "service/commands/commands.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "service/commands/dirs.hpp"
#include "service/commands/key_command.hpp"
#include "service/forge/sign_in.hpp"

namespace velmoran::service::commands {
namespace {

bool forge_word(std::span<const std::string> words) {
  return words.size() == 1 && (words[0] == "login" || words[0] == "logout" || words[0] == "whoami");
}

}  // namespace

std::string commands_text() { return fmt::format("commands: {} | {}", kKeySummary, forge::kForgeWords); }

bool is_command(std::span<const std::string> words) {
  return (!words.empty() && words[0] == "key") || forge_word(words);
}

Result<void> run_command(std::span<const std::string> words) {
  if (!is_command(words)) {
    return fail(fmt::format("unknown argument {}\n{}\n{}", words.empty() ? "" : words.front(), options_text(),
                            commands_text()));
  }
  auto data_dir = default_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  if (forge_word(words)) return forge::forge_login(words[0], *data_dir);
  return key_command(words.subspan(1), *data_dir, stdout, stderr);
}

std::string error_report(const Error& error) {
  std::string out = "Error: " + error.message + "\n";
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    out += error.causes.size() == 1 ? fmt::format("    {}\n", error.causes[i])
                                    : fmt::format("    {}: {}\n", i, error.causes[i]);
  }
  return out;
}

}  // namespace velmoran::service::commands
