// quv-driver: the computer-use driver's command line. It runs the daemon's
// clients itself and hands every other command line (the daemon `serve`, the
// stdio MCP server `mcp`, the commands that need the desktop) to the full
// program beside it, which becomes this process.

#include <cstdio>
#include <variant>

#include "driver/cli/call_command.hpp"
#include "driver/cli/daemon_client.hpp"
#include "driver/cli/launcher.hpp"
#include "driver/telemetry/delivery.hpp"

namespace {

int run_command(const quv::cli::Args& args, char** argv) {
  auto read = quv::cli::read_command_line(args);
  if (const int* status = std::get_if<int>(&read)) return *status;
  const auto& command = std::get<quv::cli::CliCommand>(read);
  switch (command.command) {
    case quv::cli::Command::call:
      return quv::cli::run_call_command(command);
    case quv::cli::Command::status:
      return quv::cli::run_status(command);
    case quv::cli::Command::stop: {
      const std::string socket = quv::cli::command_socket(command);
      return command.expected_pid ? quv::cli::run_stop_expected_pid(socket, *command.expected_pid)
                                  : quv::cli::run_stop(socket);
    }
    case quv::cli::Command::revoke:
      return quv::cli::run_revoke(command);
    default:
      std::fflush(nullptr);
      return quv::cli::hand_off(argv);
  }
}

}  // namespace

int main(int argc, char** argv) {
  quv::cli::Args args(argv + 1, argv + argc);
  quv::cli::install_logging();
  // The telemetry workers the wrapper starts run this program again.
  if (auto worked = quv::telemetry::run_worker_mode()) return *worked;
  quv::cli::exit_on_broken_pipe(args);
  if (!quv::cli::runs_in_launcher(args)) return quv::cli::hand_off(argv);
  const auto run = [&] { return run_command(args, argv); };
  if (!quv::telemetry::is_wrapper_child()) {
    if (auto command = quv::cli::classify_cli_command(args)) {
      if (auto status = quv::telemetry::run_cli_wrapper(args, quv::cli::cli_completion(*command, args), run)) {
        return *status;
      }
    }
  }
  return run();
}
