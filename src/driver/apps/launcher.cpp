#include "driver/apps/launcher.hpp"

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "base/ids.hpp"
#include "base/platform.hpp"
#include "base/platform_user.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "driver/apps/launch_target.hpp"
#include "driver/desktop/url_opener.hpp"

namespace quv::apps {

namespace fs = std::filesystem;
namespace proc = velmoran::proc;
using velmoran::fail;
using velmoran::Result;

std::atomic<bool> standard_user_helper_available{false};

namespace {

constexpr int kHelperLimitMs = 12000;

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Our environment with the launch's startup id in place of any other.
std::vector<std::string> launch_environment(std::string_view startup_id) {
  auto env = proc::current_environment();
  if (startup_id.empty()) return env;
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DESKTOP_STARTUP_ID="); });
  env.push_back("DESKTOP_STARTUP_ID=" + std::string(startup_id));
  return env;
}

// The launch in this process, as this process's user. A program runs
// itself; any other file goes to the desktop's opener.
Result<std::uint32_t> launch_here(std::vector<std::string> command, std::string_view startup_id) {
  const std::string& file = command.front();
  std::optional<fs::path> program;
  if (file.find('/') != std::string::npos) {
    if (is_executable_file(file)) program = fs::path(file);
  } else {
    program = proc::find_on_path(file);
  }
  if (program) {
    command.front() = program->string();
  } else {
    std::error_code ec;
    if (!fs::exists(file, ec)) return fail(fmt::format("{} is neither a program on PATH nor a file", debug_string(file)));
    command = {"xdg-open", file};
  }
  proc::DetachedOptions options;
  options.env = launch_environment(startup_id);
  auto pid = proc::spawn_detached(command, options);
  if (!pid) return std::unexpected(pid.error());
  return static_cast<std::uint32_t>(*pid);
}

// Starts the helper as root (it drops to the user itself) and waits for
// its one line on a pipe that is all it inherits.
Result<std::uint32_t> launch_via_standard_user_shell(const LaunchRequest& request, const std::vector<std::string>& command) {
  if (!standard_user_helper_available.load()) {
    return fail(
        "The Driver is elevated and this process cannot start its standard-user shell launch helper, so no app was "
        "started. Run this host without elevation.");
  }
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("could not locate the Driver executable: " + errno_text(ec.value()));
  std::vector<std::string> argv{self.string()};
  const std::vector<std::string> rest(command.begin() + 1, command.end());
  for (auto& a : helper_arguments(request.show_command, command.front(), join_exec_arguments(rest))) {
    argv.push_back(std::move(a));
  }
  proc::SpawnOptions options;
  options.pipe_output = true;
  // The helper hands its environment on to the app: the user's home and
  // folders, never root's.
  options.env = velmoran::platform::environment_for_user(
      launch_environment(request.startup_id), {request.standard_user->uid, request.standard_user->gid});
  auto helper = proc::Child::spawn(argv, options);
  if (!helper) return fail("could not start the standard-user launch helper: " + helper.error().full());
  proc::Fd output = helper->take_output();
  pollfd exited{helper->pidfd(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&exited, 1, kHelperLimitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return fail("could not wait for the standard-user launch helper: " + errno_text(errno));
  if (ready == 0) {
    helper->kill_group(SIGKILL);
    helper->wait();
    return fail(fmt::format(
        "the standard-user launch helper did not finish within {}s; a blocking shell dialog likely appeared on the session desktop",
        kHelperLimitMs / 1000));
  }
  const int code = helper->wait();
  std::string line;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(output.get(), buffer, sizeof buffer)) > 0 && line.size() < 65536) {
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return parse_helper_result(line, static_cast<std::uint32_t>(code));
}

Result<std::uint32_t> launch_one(const LaunchRequest& request, const std::vector<std::string>& command) {
  if (command.empty() || command.front().empty()) return fail("nothing names a program or file to open");
  if (request.standard_user) return launch_via_standard_user_shell(request, command);
  return launch_here(command, request.startup_id);
}

}  // namespace

Result<std::optional<StandardUser>> prepare_standard_user() {
  auto user = velmoran::platform::invoking_user();
  if (!user) {
    return fail(
        "The Driver is elevated and could not prepare the standard user it launches apps as, so no app was started: " +
        user.error().message);
  }
  return *user;
}

Result<std::uint32_t> execute_launch(const LaunchRequest& request) {
  std::size_t next_url = 0;
  std::vector<std::string> main;
  if (request.command) {
    main = *request.command;
  } else if (!request.urls.empty()) {
    if (auto ok = desktop::check_openable_url(request.urls.front()); !ok) return std::unexpected(ok.error());
    main = {"xdg-open", request.urls.front()};
    next_url = 1;
  }
  auto pid = launch_one(request, main);
  if (!pid) return pid;
  for (std::size_t i = next_url; i < request.urls.size(); ++i) {
    if (!desktop::check_openable_url(request.urls[i])) continue;
    (void)launch_one(request, {"xdg-open", request.urls[i]});
  }
  return pid;
}

std::string errno_text(int err) { return fmt::format("{} (errno {})", std::generic_category().message(err), err); }

std::string new_startup_id() { return "quv-" + velmoran::ids::uuid_v4() + "_TIME0"; }

Result<std::uint32_t> parse_helper_result(std::string_view output, std::uint32_t exit_code) {
  const std::string_view line = velmoran::text::trim(output.substr(0, output.find('\n')));
  if (line.size() > 2 && line.starts_with("ok ")) {
    const std::string_view rest = velmoran::text::trim(line.substr(3));
    const auto pid = velmoran::text::plus_decimal(rest);
    if (pid && *pid <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*pid);
    return fail("the standard-user launch helper reported " + std::string(line));
  }
  if (line.size() > 5 && line.starts_with("error ")) return fail(std::string(velmoran::text::trim(line.substr(6))));
  return fail(fmt::format("the standard-user launch helper exited with code {:#x} without a result", exit_code));
}

std::vector<std::string> helper_arguments(std::int32_t show_command, std::string_view file,
                                          std::string_view parameters) {
  return {std::string(kStandardUserLaunchFlag), std::to_string(show_command), std::string(file),
          std::string(parameters)};
}

int run_standard_user_shell_launch_helper(std::span<const std::string> arguments) {
  const auto answer = [](const Result<std::uint32_t>& result) {
    const std::string line = result ? fmt::format("ok {}\n", *result) : "error " + result.error().full() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return result ? 0 : 1;
  };
  if (arguments.size() != 3) return answer(fail("the launch helper received malformed arguments"));
  std::int32_t show = 0;
  {
    std::string_view s = arguments[0];
    if (s.starts_with('+')) s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), show);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || s.starts_with("+") ||
        (arguments[0].starts_with('+') && s.starts_with('-'))) {
      return answer(fail("the launch helper received an invalid show state"));
    }
  }
  auto user = prepare_standard_user();
  if (!user) return answer(std::unexpected(user.error()));
  if (!*user) return answer(fail("the launch helper runs only for an elevated driver with a standard user to drop to"));
  // Groups first, then the group, then the user: after setresuid nothing
  // else may change.
  if (::setgroups(0, nullptr) != 0) return answer(fail("could not drop the supplementary groups: " + errno_text(errno)));
  if (::setresgid((*user)->gid, (*user)->gid, (*user)->gid) != 0) {
    return answer(fail("could not change to the user's group: " + errno_text(errno)));
  }
  if (::setresuid((*user)->uid, (*user)->uid, (*user)->uid) != 0) {
    return answer(fail("could not change to the user: " + errno_text(errno)));
  }
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 || ruid == 0 || euid == 0 ||
      suid == 0 || rgid == 0 || egid == 0 || sgid == 0 || ::setuid(0) == 0) {
    return answer(fail("the privilege drop did not hold, so no app was started"));
  }
  auto command = split_exec_arguments(arguments[2]);
  if (!command) return answer(std::unexpected(command.error()));
  command->insert(command->begin(), arguments[1]);
  return answer(launch_here(std::move(*command), ""));
}

}  // namespace quv::apps
