#include "agent/computer/driver.hpp"

#include "agent/computer/private_screen.hpp"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/async.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace velmoran::agent::computer {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kVersionLimit{5};
constexpr std::size_t kErrorTail = 65536;

bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> path_entries() {
  std::vector<std::string> out;
  const auto path = env_value("PATH");
  if (!path) return out;
  std::string_view rest = *path;
  for (;;) {
    const auto colon = rest.find(':');
    out.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Runs the driver with "--version" for at most the limit: why it does not
// run, or nothing.
std::optional<std::string> version_failure(const std::filesystem::path& driver) {
  proc::SpawnOptions options;
  options.pipe_error = true;
  auto child = proc::Child::spawn({driver.string(), "--version"}, options);
  if (!child) return child.error().innermost();
  proc::Fd error = child->take_error();
  std::string stderr_text;
  const auto deadline = std::chrono::steady_clock::now() + kVersionLimit;
  bool exited = false;
  while (error || !exited) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->kill_group(SIGKILL);
      child->wait();
      return fmt::format("no answer in {} s", kVersionLimit.count());
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (error) fds[n++] = {error.get(), POLLIN, 0};
    if (!exited) fds[n++] = {child->pidfd(), POLLIN, 0};
    if (::poll(fds, n, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child->pidfd()) {
        exited = true;
        continue;
      }
      char buffer[4096];
      const auto got = ::read(error.get(), buffer, sizeof buffer);
      if (got > 0) {
        // Only its last line counts: a bounded tail keeps it.
        stderr_text.append(buffer, static_cast<std::size_t>(got));
        if (stderr_text.size() > kErrorTail) stderr_text.erase(0, stderr_text.size() - kErrorTail);
      } else if (got == 0 || errno != EINTR) {
        error.reset();
      }
    }
  }
  const int code = child->wait();
  if (code == 0) return std::nullopt;
  std::string_view lines = text::trim(stderr_text);
  std::string last(lines.substr(lines.rfind('\n') == std::string_view::npos ? 0 : lines.rfind('\n') + 1));
  const std::string status = code > 128 ? fmt::format("signal: {}", code - 128) : fmt::format("exit status: {}", code);
  return status + ": " + std::string(text::trim(text::lossy_utf8(last)));
}

}  // namespace

std::string_view kind_name(Where where) { return where == Where::private_screen ? "private" : "desktop"; }

std::string_view server_name(Where where) {
  return where == Where::private_screen ? "private_screen" : "user_desktop";
}

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::optional<std::filesystem::path>& beside) {
  std::error_code ec;
  const auto own = beside ? *beside : std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (!ec) {
    auto candidate = own / name;
    if (regular_file(candidate)) return candidate;
  }
  for (const auto& entry : path_entries()) {
    if (entry.empty()) continue;
    auto candidate = std::filesystem::path(entry) / name;
    if (regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Holds nothing bound to an executor: it may outlive the pool (a service's
// last reference goes at exit, after its loops).
struct DriverCheck::State {
  asio::any_io_executor blocking;
  std::string quickstart;
  std::mutex mutex;    // over `found`
  std::mutex probing;  // held for a whole probe
  std::optional<std::filesystem::path> beside;
  std::optional<std::filesystem::path> found;
  State(asio::any_io_executor pool, std::string address, std::optional<std::filesystem::path> dir)
      : blocking(std::move(pool)), quickstart(std::move(address)), beside(std::move(dir)) {}
};

DriverCheck::DriverCheck(asio::any_io_executor blocking, std::string quickstart,
                         std::optional<std::filesystem::path> beside)
    : state_(std::make_shared<State>(std::move(blocking), std::move(quickstart), std::move(beside))) {}

asio::awaitable<Result<std::filesystem::path>> DriverCheck::check() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->found) co_return *state->found;
  }
  // One probe at a time: a check that comes while another probes waits for
  // its outcome on the pool, and probes itself only when that one failed.
  auto probe = [state]() -> Result<std::filesystem::path> {
    std::lock_guard probing(state->probing);
    {
      std::lock_guard lock(state->mutex);
      if (state->found) return *state->found;
    }
    auto driver = find_program("quv-driver", state->beside);
    if (!driver) {
      return fail("Quv Driver, which operates the screen, isn't installed on this machine (`quv-driver` is not on "
                  "PATH: " + state->quickstart + ")");
    }
    if (auto failure = version_failure(*driver)) {
      return fail("Quv Driver doesn't run on this machine (" + driver->string() + "): " + *failure);
    }
    std::lock_guard lock(state->mutex);
    state->found = *driver;
    return *driver;
  };
  co_return co_await async::run_blocking(state->blocking, probe);
}

std::string escape_dollars(const std::filesystem::path& path) {
  const std::string text = text::lossy_utf8(path.string());
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

mcp::Server driver_env(const std::filesystem::path& driver, Where where, const std::filesystem::path& home,
                       const std::optional<std::filesystem::path>& display,
                       const std::optional<platform::UserIds>& user) {
  mcp::Server server;
  server.command = text::lossy_utf8(driver.string());
  server.args = {"mcp", "--no-overlay"};
  auto& env = server.env;
  if (user) {
    // What it launches runs as that user too, with nothing of the service's folders as its own.
    auto words = run_as(*user);
    words.push_back(*server.command);
    words.insert(words.end(), server.args.begin(), server.args.end());
    server.command = words.front();
    server.args.assign(words.begin() + 1, words.end());
    server.cwd = text::lossy_utf8(home.string());
    env["HOME"] = escape_dollars(home);
    if (display) env["XDG_RUNTIME_DIR"] = escape_dollars(display->parent_path() / kScreenRun);
  }
  env["QUV_TELEMETRY_ENABLED"] = "0";
  env["QUV_DRIVER_RS_UPDATE_CHECK"] = "0";
  env["QUV_DRIVER_RS_HOME"] = escape_dollars(home);
  if (where == Where::private_screen && display) {
    env["WAYLAND_DISPLAY"] = escape_dollars(*display);
    env["SWAYSOCK"] = escape_dollars(display->parent_path() / "sway.sock");
    env["QUV_DRIVER_RS_ENABLE_WAYLAND"] = "1";
    env["XDG_SESSION_TYPE"] = "wayland";
    env["DISPLAY"] = "";
    env["HYPRLAND_INSTANCE_SIGNATURE"] = "";
    env["NIRI_SOCKET"] = "";
  } else {
    const auto wayland = env_value("WAYLAND_DISPLAY");
    if (wayland && !wayland->empty() && !env_value("QUV_DRIVER_RS_ENABLE_WAYLAND")) {
      env["QUV_DRIVER_RS_ENABLE_WAYLAND"] = "1";
    }
  }
  if (auto wtype = find_program("wtype")) {
    const auto dir = wtype->parent_path();
    const auto entries = path_entries();
    // Compared as paths: "/usr/bin/" names the folder "/usr/bin" does.
    const auto folder = [](std::filesystem::path p) {
      p = p.lexically_normal();
      if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
      return p;
    };
    const bool listed = std::ranges::any_of(
        entries, [&](const std::string& e) { return !e.empty() && folder(e) == folder(dir); });
    const bool joinable = dir.string().find(':') == std::string::npos;
    if (!listed && joinable) {
      std::string joined = dir.string();
      if (env_value("PATH")) {
        for (const auto& e : entries) joined += ":" + e;
      }
      env["PATH"] = escape_dollars(joined);
    }
  }
  server.description =
      where == Where::desktop
          ? "Operate the apps on the user's desktop: list and launch apps, read a window's accessibility tree and "
            "screenshot, click, type, scroll and press keys, in the background where the app allows."
          : "Operate the apps on this thread's private screen by its pixels: launch them, see the screen, click, "
            "type, scroll, drag and press keys.";
  server.enabled = true;
  return server;
}

}  // namespace velmoran::agent::computer
