// velmoran: the host's API keys and forge sign-in from a terminal, through
// the same commands as the service program's; any other words start the
// desktop program beside it with the same folders.

#include <spawn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "service/commands/commands.hpp"
#include "service/commands/dirs.hpp"

extern char** environ;

namespace velmoran::cli {
namespace {

namespace commands = service::commands;

std::string usage_text() {
  return fmt::format(
      "usage: velmoran [options] [command | words for the desktop]\n"
      "With no command it starts velmoran_desktop beside it, with the same options and the words.\n{}\n{}\n",
      commands::options_text(), commands::commands_text());
}

// Starts the desktop program and leaves it running: it keeps our streams,
// folder and environment.
Result<void> start_desktop(const std::vector<std::string>& words) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  const auto desktop = self.parent_path() / "velmoran_desktop";
  std::vector<std::string> args{desktop.string()};
  for (auto& arg : commands::dir_args()) args.push_back(std::move(arg));
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, desktop.c_str(), nullptr, nullptr, argv.data(), environ); err != 0) {
    return std::unexpected(system_error("start " + desktop.string(), err));
  }
  return {};
}

Result<void> run_cli(const std::vector<std::string>& args) {
  std::error_code ec;
  auto parsed = commands::parse_args(args, std::filesystem::current_path(ec));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->help) {
    std::fputs(usage_text().c_str(), stdout);
    return {};
  }
  commands::record_dir_overrides(parsed->dirs);
  if (commands::is_command(parsed->words)) return commands::run_command(parsed->words);
  return start_desktop(parsed->words);
}

}  // namespace
}  // namespace velmoran::cli

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto done = velmoran::cli::run_cli(args);
  std::fflush(stdout);
  if (!done) {
    std::fputs(velmoran::service::commands::error_report(done.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
