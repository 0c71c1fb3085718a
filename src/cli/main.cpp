// velmoran: the host's API keys and forge sign-in from a terminal, through
// the service's own commands; any other words start the desktop program
// beside it with the same folders.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/proc.hpp"
#include "service/commands/commands.hpp"
#include "service/commands/dirs.hpp"

namespace velmoran::cli {
namespace {

namespace commands = service::commands;

std::string usage_text() {
  return fmt::format(
      "usage: velmoran [options] [command | words for the desktop]\n"
      "With no command it starts velmoran_desktop beside it, with the same options and the words.\n\n"
      "commands:\n{}"
      "  {:<46} this text\n\n{}",
      commands::command_lines(), "help | -h | --help", commands::help_details());
}

// A program of ours in the folder of this one.
Result<std::filesystem::path> beside_us(const char* name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return self.parent_path() / name;
}

// The program with our folder options and the words.
std::vector<std::string> program_args(const std::filesystem::path& program, const std::vector<std::string>& words) {
  std::vector<std::string> args{program.string()};
  for (auto& arg : commands::dir_args()) args.push_back(std::move(arg));
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

// The key words and `recover` work on service.db, which the service program
// owns, so they run in velmoran_service beside us (and we link no SQLite).
// It writes to our streams and reports its own failure; its exit status is
// ours.
Result<int> run_in_service(const std::vector<std::string>& words) {
  auto service = beside_us("velmoran_service");
  if (!service) return std::unexpected(std::move(service.error()));
  std::error_code ec;
  if (!std::filesystem::exists(*service, ec)) {
    return fail(fmt::format("there is no velmoran_service beside velmoran ({}): the key commands and recover run in it",
                            service->string()));
  }
  auto child = proc::Child::spawn(program_args(*service, words),
                                  {.output_fd = STDOUT_FILENO, .error_fd = STDERR_FILENO});
  if (!child) return std::unexpected(std::move(child.error()));
  return child->wait();
}

// Starts the desktop program and leaves it running once its window is open:
// it keeps our streams, folder, environment and process group. One that ends
// before (it cannot show, or a running desktop took the launch) has said why
// on our standard error: its exit status is ours.
Result<int> start_desktop(const std::vector<std::string>& words) {
  auto desktop = beside_us("velmoran_desktop");
  if (!desktop) return std::unexpected(std::move(desktop.error()));
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::unexpected(system_error("create a socket pair", errno));
  }
  proc::Fd opened(ends[0]);
  proc::Fd passed(ends[1]);
  const std::string variable = fmt::format("{}=", commands::kDesktopOpenFd);
  auto env = proc::current_environment();
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(variable); });
  env.push_back(variable + "3");
  auto started = proc::spawn_detached(program_args(*desktop, words),
                                      {.keep_standard_streams = true, .keep_process_group = true, .env = std::move(env),
                                       .pass_fd = passed.get(), .caller_reaps = true});
  if (!started) return std::unexpected(std::move(started.error()));
  passed.reset();
  char byte = 0;
  ssize_t got;
  do {
    got = ::read(opened.get(), &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1) return 0;
  return proc::wait_for_exit(*started);
}

// The exit status; a failure is ours to report.
Result<int> run_cli(const std::vector<std::string>& args) {
  std::error_code ec;
  auto parsed = commands::parse_args(args, std::filesystem::current_path(ec), commands::HelpOption::usage);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->help || (parsed->words.size() == 1 && (parsed->words[0] == "help" || parsed->words[0] == "-h"))) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  commands::record_dir_overrides(parsed->dirs);
  const auto& words = parsed->words;
  if (commands::is_store_command(words)) return run_in_service(words);
  if (!commands::is_command(words)) return start_desktop(words);
  if (auto done = commands::run_command(words); !done) return std::unexpected(std::move(done.error()));
  return 0;
}

}  // namespace
}  // namespace velmoran::cli

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto status = velmoran::cli::run_cli(args);
  std::fflush(stdout);
  if (!status) {
    std::fputs(velmoran::service::commands::error_report(status.error()).c_str(), stderr);
    return 1;
  }
  return *status;
}
