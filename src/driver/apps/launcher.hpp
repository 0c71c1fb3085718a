#pragma once

// The launch executor: a program started detached (its own session,
// /dev/null streams, nothing of ours inherited, a startup id that asks the
// window manager not to activate it), a file handed to the desktop's opener,
// and, when the driver runs as root for another user (sudo, pkexec), the
// launch delegated to a short-lived copy of the driver that drops to that
// user first, in that user's environment, and reports the new process on a
// pipe.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace quv::apps {

// The hidden first argument of the helper mode (39 bytes).
inline constexpr std::string_view kStandardUserLaunchFlag = "--quv-driver-standard-user-shell-launch";

// Set by the driver's entry point before anything else: only its own
// executable understands the hidden argument.
extern std::atomic<bool> standard_user_helper_available;

// The user an elevated driver launches as.
using StandardUser = velmoran::platform::UserIds;

// None when the driver is not elevated (see `invoking_user`); an error
// when the user it acts for cannot be told.
velmoran::Result<std::optional<StandardUser>> prepare_standard_user();

struct LaunchRequest {
  // What runs: the file first, then its arguments; absent when only URLs
  // were given.
  std::optional<std::vector<std::string>> command;
  std::vector<std::string> urls;
  std::int32_t show_command = 4;
  std::optional<StandardUser> standard_user;
  // DESKTOP_STARTUP_ID of the launch.
  std::string startup_id;
};

// The main launch's pid (0 when the opener handed it on), then the URLs
// opened; a failed URL never fails the launch.
velmoran::Result<std::uint32_t> execute_launch(const LaunchRequest& request);

// A system error as the app tools word it: "No such process (errno 3)".
std::string errno_text(int err);

// "quv-<uuid>_TIME0": a launch that must not take the focus.
std::string new_startup_id();

// What the helper printed and how it ended, as the launch's result.
velmoran::Result<std::uint32_t> parse_helper_result(std::string_view output, std::uint32_t exit_code);
// The helper's argument vector after the program: flag, show, file,
// parameters.
std::vector<std::string> helper_arguments(std::int32_t show_command, std::string_view file,
                                          std::string_view parameters);
// Helper mode: the arguments after the flag; prints its one line and
// returns the exit code.
int run_standard_user_shell_launch_helper(std::span<const std::string> arguments);

}  // namespace quv::apps
