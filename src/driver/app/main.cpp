// quv-driver-full: the computer-use driver's full program, which the
// launcher `quv-driver` hands every command line it does not run itself to:
// the per-user daemon (`serve`), the stdio MCP server (`mcp`, also a bare
// invocation) and the other commands.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "driver/app/agent_setup_commands.hpp"
#include "driver/app/autostart.hpp"
#include "driver/app/commands.hpp"
#include "driver/app/config_command.hpp"
#include "driver/app/cursor_theme.hpp"
#include "driver/app/daemon_control.hpp"
#include "driver/app/diagnose.hpp"
#include "driver/app/doctor.hpp"
#include "driver/app/listing.hpp"
#include "driver/app/perception_parse.hpp"
#include "driver/app/permissions_command.hpp"
#include "driver/app/recording_command.hpp"
#include "driver/app/selftest.hpp"
#include "driver/apps/launcher.hpp"
#include "driver/cli/call_command.hpp"
#include "driver/cli/daemon_client.hpp"
#include "driver/cli/launcher.hpp"
#include "driver/daemon/private_worker.hpp"
#include "driver/extensions/cli.hpp"
#include "driver/extensions/runtime.hpp"
#include "driver/history/purge.hpp"
#include "driver/pipe/endpoint.hpp"
#include "driver/telemetry/command.hpp"
#include "driver/telemetry/delivery.hpp"
#include "driver/telemetry/events.hpp"
#include "driver/telemetry/sessions.hpp"
#include "driver/update/channel.hpp"
#include "driver/update/check.hpp"
#include "driver/update/commands.hpp"
#include "driver/vnc/command.hpp"

namespace {

using quv::cli::Command;

int error_exit(const std::string& why) {
  quv::cli::print_err("Error: " + why + "\n");
  return 1;
}

bool has(const quv::cli::Args& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// Everything after the wrapper: parsing the command line and running the
// command, in the wrapper's child or in this process.
int run_command(const quv::cli::Args& args, const std::string& program) {
  auto read = quv::cli::read_command_line(args);
  if (const int* status = std::get_if<int>(&read)) return *status;
  const auto& command = std::get<quv::cli::CliCommand>(read);
  if (command.command == Command::serve || command.command == Command::mcp) {
    // A reader gone is an error of the write, not a signal that ends the daemon or the server.
    std::signal(SIGPIPE, SIG_IGN);
  }
  switch (command.command) {
    case Command::serve: {
      const int status = quv::app::run_serve_command(command);
      quv::telemetry::drain_pending_telemetry();
      // The background check may still be on the network: the process ends
      // without tearing down what that thread uses.
      std::fflush(nullptr);
      std::_Exit(status);
    }
    case Command::mcp: {
      quv::update::start_background_update_check();
      const int status = quv::app::run_mcp_command(command);
      quv::telemetry::drain_pending_telemetry();
      // What the server abandoned (a forwarded call) ends with the process.
      std::fflush(nullptr);
      std::_Exit(status);
    }
    case Command::check_update:
      return quv::update::print_update_check(command.json, has(args, "--no-cache"), std::cout, std::cerr);
    case Command::update:
      return quv::update::run_check_update(
          {.apply = has(args, "--apply"), .json = command.json,
           .daemon_running = [] { return quv::pipe::pipe_exists(quv::pipe::default_socket_path()); }},
          std::cout, std::cerr);
    case Command::channel: {
      const auto words = quv::cli::positional_args(args);
      const auto value = words.size() > 2 ? std::optional<std::string_view>(words[2]) : std::nullopt;
      return quv::update::run_channel_command(command.action, value, command.json, std::cout, std::cerr);
    }
    case Command::telemetry: {
      const auto words = quv::cli::positional_args(args);
      return quv::telemetry::run_telemetry_command(command.action, words.size() > 2 ? words[2] : "", command.json,
                                                   std::cout, std::cerr);
    }
    case Command::permissions_vnc: {
      // The words after `permissions vnc` are the VNC command's own.
      auto vnc = std::find(std::find(args.begin(), args.end(), "permissions"), args.end(), "vnc");
      const std::vector<std::string> words(vnc == args.end() ? vnc : std::next(vnc), args.end());
      return quv::vnc::run_vnc_command(words, quv::vnc::process_environment(), std::cout, std::cerr);
    }
    case Command::sessions:
      return quv::app::sessions_command(command);
    case Command::connect:
      return quv::app::run_connect_command(command.rest, program);
    case Command::mcp_config:
      return quv::app::run_mcp_config_command(command.rest);
    case Command::skills:
      return quv::app::run_skills_command(command.action, command.rest);
    case Command::history:
      return quv::app::run_history_command(command);
    case Command::call:
      return quv::cli::run_call_command(command);
    case Command::status:
      return quv::cli::run_status(command);
    case Command::stop: {
      const std::string socket = quv::cli::command_socket(command);
      return command.expected_pid ? quv::cli::run_stop_expected_pid(socket, *command.expected_pid)
                                  : quv::cli::run_stop(socket);
    }
    case Command::revoke:
      return quv::cli::run_revoke(command);
    case Command::recording:
      return quv::app::run_recording_command(command.action, command.rest, command.socket);
    case Command::perception: {
      // Every word after the first "perception" is the command's own.
      auto at = std::find(args.begin(), args.end(), "perception");
      return quv::app::run_perception_parse(std::vector<std::string>(at == args.end() ? at : std::next(at), args.end()),
                                            std::cout);
    }
    case Command::config: {
      const auto words = quv::cli::positional_args(args);
      const auto word = [&](std::size_t i) { return words.size() > i ? std::optional(words[i]) : std::nullopt; };
      return quv::app::run_config_command(word(1), word(2), word(3), command.socket);
    }
    case Command::autostart:
      return quv::app::run_autostart(command.action);
    case Command::extension: {
      // The words after `extension` are the command's own.
      auto at = std::find(args.begin(), args.end(), "extension");
      return quv::extensions::run_extension_cli(std::vector<std::string>(at == args.end() ? at : std::next(at), args.end()),
                                                std::cout, std::cerr);
    }
    case Command::cursor_theme: {
      // Every word after "cursor-theme" is the sidecar's.
      auto at = std::find(args.begin(), args.end(), "cursor-theme");
      return quv::app::run_cursor_theme_compiler(
          std::vector<std::string>(at == args.end() ? at : std::next(at), args.end()));
    }
    case Command::list_tools:
      return quv::app::run_list_tools_command();
    case Command::describe:
      return quv::app::run_describe_command(command.tool);
    case Command::manifest:
      return quv::app::run_manifest_command(args);
    case Command::dump_docs:
      return quv::app::run_dump_docs(args);
    case Command::doctor: {
      if (!command.json) quv::update::start_background_update_check();
      const int status = quv::app::run_doctor(command.json, program);
      // The background check may still be on the network.
      std::fflush(nullptr);
      std::_Exit(status);
    }
    case Command::diagnose:
      return quv::app::run_diagnose();
    case Command::permissions:
      return quv::app::run_permissions(command.action, command.json);
    case Command::test:
      return quv::app::run_selftest(command.json);
    case Command::kwin_capture:
      quv::cli::print_err("kwin-capture applies to KDE Plasma on Linux only.\n");
      return 1;
  }
  // Every command has its case above; a new one without one is a compile warning.
  std::unreachable();
}

}  // namespace

int main(int argc, char** argv) {
  // Only this executable understands the launch helper's hidden flag; the
  // helper does its one launch before any other start-up work.
  quv::apps::standard_user_helper_available.store(true);
  if (argc > 1 && std::string_view(argv[1]) == quv::apps::kStandardUserLaunchFlag) {
    const std::vector<std::string> rest(argv + 2, argv + argc);
    return quv::apps::run_standard_user_shell_launch_helper(rest);
  }
  quv::cli::Args args(argv + 1, argv + argc);
  // Exactly these three words: with no daemon running, before logging or
  // telemetry open anything under the history's home.
  if (args == quv::cli::Args{"history", "purge-offline", "--yes"}) {
    return quv::history::run_offline_history_purge(std::cout, std::cerr);
  }
  if (!args.empty() && args[0] == "__private-worker") {
    if (args.size() < 3 || args[1] != "--generation" || !quv::daemon::valid_worker_generation(args[2])) {
      return error_exit("private worker requires one valid --generation value");
    }
    // The channel owns standard output: the log writes to standard error.
    quv::cli::install_logging();
    quv::perception::set_perception_extension_source(quv::extensions::installed_perception_provider());
    std::signal(SIGPIPE, SIG_IGN);
    auto served = quv::daemon::run_private_worker(args[2]);
    if (!served) return error_exit(served.error().message);
    return 0;
  }
  quv::cli::install_logging();
  quv::perception::set_perception_extension_source(quv::extensions::installed_perception_provider());
  quv::telemetry::register_agent_session_sink(quv::telemetry::make_agent_session_telemetry());
  if (auto worked = quv::telemetry::run_worker_mode()) return *worked;
  quv::cli::exit_on_broken_pipe(args);
  const std::string program = argc > 0 ? argv[0] : "";
  const auto run = [&] { return run_command(args, program); };
  if (!quv::telemetry::is_wrapper_child()) {
    if (auto command = quv::cli::classify_cli_command(args)) {
      if (auto status = quv::telemetry::run_cli_wrapper(args, quv::cli::cli_completion(*command, args), run)) return *status;
    }
  }
  return run();
}
