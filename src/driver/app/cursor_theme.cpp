#include "driver/app/cursor_theme.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "driver/cli/daemon_client.hpp"

namespace quv::app {

int run_cursor_theme_compiler(const std::vector<std::string>& arguments) {
  const auto program = velmoran::platform::program_path();
  if (program.empty()) {
    cli::print_err("quv-driver: cannot locate cursor-theme compiler: the kernel names no executable for this process\n");
    return 1;
  }
  const auto folder = program.has_parent_path() ? program.parent_path() : std::filesystem::path(".");
  const std::string compiler = (folder / "quv-cursor-theme").string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(compiler.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(compiler.c_str(), argv.data());
  const std::string why = std::error_code(errno, std::generic_category()).message();
  cli::print_err(fmt::format("quv-driver: cursor-theme compiler is unavailable at {}: {}\n", compiler, why));
  cli::print_err("Reinstall Quv Driver so the matching authoring sidecar is present.\n");
  return 1;
}

}  // namespace quv::app
