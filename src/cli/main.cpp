// velmoran: the host's API keys and forge sign-in from a terminal, through
// the service's own commands; any other words start the desktop program
// beside it with the same folders.

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/proc.hpp"
#include "service/forge/sign_in.hpp"
#include "service/startup/dirs.hpp"
#include "service/startup/entry.hpp"
#include "service/startup/key_command.hpp"

namespace velmoran::cli {
namespace {

namespace startup = service::startup;

std::string usage_text() {
  return fmt::format(
      "usage: velmoran [options] [command | words for the desktop]\n"
      "With no command it starts velmoran_desktop beside it, with the same options and the words.\n\n"
      "commands:\n"
      "  {:<46} API keys of clients of the [public] listener\n"
      "  {:<46} this host's forge sign-in\n"
      "  {:<46} this text\n\n{}",
      startup::kKeySummary, service::forge::kForgeWords, "help | -h | --help", startup::help_details());
}

// Starts the desktop program and leaves it running: it keeps our streams,
// folder, environment and process group.
Result<void> start_desktop(const std::vector<std::string>& words) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  const auto desktop = self.parent_path() / "velmoran_desktop";
  if (!std::filesystem::exists(desktop, ec)) {
    return fail(fmt::format("there is no desktop program beside velmoran yet ({}): velmoran does its commands alone\n\n{}",
                            desktop.string(), usage_text()));
  }
  std::vector<std::string> args{desktop.string()};
  for (auto& arg : startup::dir_args()) args.push_back(std::move(arg));
  args.insert(args.end(), words.begin(), words.end());
  auto started = proc::spawn_detached(args, {.keep_standard_streams = true, .keep_process_group = true});
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

Result<void> run_cli(const std::vector<std::string>& args) {
  std::error_code ec;
  auto parsed = startup::parse_args(args, std::filesystem::current_path(ec));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->help || (parsed->words.size() == 1 && (parsed->words[0] == "help" || parsed->words[0] == "-h"))) {
    std::fputs(usage_text().c_str(), stdout);
    return {};
  }
  startup::record_dir_overrides(parsed->dirs);
  const auto& words = parsed->words;
  const bool forge_word = words.size() == 1 && (words[0] == "login" || words[0] == "logout" || words[0] == "whoami");
  if ((!words.empty() && words[0] == "key") || forge_word) {
    // The key and forge commands use the data folder alone.
    auto data_dir = startup::default_data_dir();
    if (!data_dir) return std::unexpected(std::move(data_dir.error()));
    if (forge_word) return service::forge::forge_login(words[0], *data_dir);
    return startup::key_command(std::span(words).subspan(1), *data_dir, stdout, stderr);
  }
  return start_desktop(words);
}

}  // namespace
}  // namespace velmoran::cli

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto done = velmoran::cli::run_cli(args);
  std::fflush(stdout);
  if (!done) {
    std::fputs(velmoran::service::startup::error_report(done.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
