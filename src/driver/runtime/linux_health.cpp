#include "driver/runtime/linux_health.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/version.hpp"
#include "driver/engine/desktop_probe.hpp"

namespace quv::runtime {

namespace {

using mcp::CheckData;
using mcp::CheckResult;
using mcp::CheckStatus;

CheckResult binary_version() {
  std::string message = "quv-driver " + std::string(velmoran::kDriverVersion);
  if (const auto commit = velmoran::build_commit(); !commit.empty()) {
    message += " (" + std::string(commit.substr(0, 12)) + ")";
  }
  static const std::optional<std::string> executable = [] {
    std::error_code ec;
    const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    return ec ? std::nullopt : std::optional<std::string>(exe.string());
  }();
  CheckData data;
  data.executable_path = executable;
  return {"binary_version", CheckStatus::pass, message, std::nullopt, data};
}

CheckResult platform_supported() {
  utsname u{};
  if (::uname(&u) != 0) {
    CheckData data;
    data.error_detail = std::strerror(errno);
    return {"platform_supported", CheckStatus::fail, "The operating system could not be identified.",
            "Run quv-driver on Linux (x86_64).", data};
  }
  CheckData data;
  data.os_version = u.release;
  data.architecture = u.machine;
  const bool supported = std::strcmp(u.sysname, "Linux") == 0 && std::strcmp(u.machine, "x86_64") == 0;
  std::string message = std::string(u.sysname) + " " + u.release + " (" + u.machine + ")";
  if (supported) return {"platform_supported", CheckStatus::pass, message, std::nullopt, data};
  return {"platform_supported", CheckStatus::fail, message + " is not supported.", "Run quv-driver on Linux (x86_64).",
          data};
}

// 0 when a Unix socket of this path accepts a connection, else the errno.
int connect_unix(const std::string& path, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof address.sun_path) {
    ::close(fd);
    return ENAMETOOLONG;
  }
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  const int err = errno;
  ::close(fd);
  return rc == 0 ? 0 : err;
}

// Why the session bus (which carries the accessibility bus's address) does
// not answer, or none.
std::optional<std::string> session_bus_unreachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string text = address ? address : "";
  if (text.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return "DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are unset";
    text = "unix:path=" + std::string(runtime) + "/bus";
  }
  for (std::string_view rest = text; !rest.empty();) {
    const auto semicolon = rest.find(';');
    std::string_view entry = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    for (auto [key, abstract] : {std::pair{"unix:path=", false}, std::pair{"unix:abstract=", true}}) {
      if (!entry.starts_with(key)) continue;
      std::string_view path = entry.substr(std::strlen(key));
      path = path.substr(0, path.find(','));
      if (connect_unix(std::string(path), abstract) == 0) return std::nullopt;
    }
  }
  return "no session bus accepts connections at " + text;
}

}  // namespace

DesktopHealthProbe least_desktop_health_probe() {
  return [](std::string name) -> boost::asio::awaitable<CheckResult> {
    if (name == "session_active") co_return CheckResult{name, CheckStatus::pass, "MCP session is active.", {}, {}};
    if (name == "ax_capability") {
      if (auto why = session_bus_unreachable()) {
        CheckData data;
        data.error_detail = *why;
        co_return CheckResult{name, CheckStatus::fail, "AT-SPI accessibility bus is not reachable.",
                              "Run inside a desktop session with D-Bus and at-spi2-core.", data};
      }
      co_return CheckResult{name, CheckStatus::pass, "AT-SPI accessibility bus is reachable.", {}, {}};
    }
    if (name == "screen_capture_capability") {
      const char* display = std::getenv("DISPLAY");
      auto why = display && *display ? engine::x_display_unreachable_reason(display)
                                     : std::optional<std::string>("DISPLAY is unset");
      if (why) {
        CheckData data;
        data.error_detail = *why;
        co_return CheckResult{name, CheckStatus::fail, "X11 screen capture is unavailable.",
                              "Run inside an X11 session and set DISPLAY.", data};
      }
      co_return CheckResult{name, CheckStatus::pass, "X11 display " + std::string(display) + " accepts connections.",
                            {}, {}};
    }
    co_return CheckResult{name, CheckStatus::skip, "Unknown check name (not implemented on this platform).", {}, {}};
  };
}

namespace {

class LinuxHealth final : public mcp::HealthPlatform {
 public:
  explicit LinuxHealth(DesktopHealthProbe desktop) : desktop_(std::move(desktop)) {}
  [[nodiscard]] std::string_view platform_name() const override { return "linux"; }
  [[nodiscard]] const std::vector<std::string>& check_names() const override {
    static const std::vector<std::string> names{"binary_version", "platform_supported", "session_active",
                                                "ax_capability", "screen_capture_capability"};
    return names;
  }
  boost::asio::awaitable<CheckResult> run_check(std::string name) override {
    if (name == "binary_version") co_return binary_version();
    if (name == "platform_supported") co_return platform_supported();
    co_return co_await desktop_(std::move(name));
  }

 private:
  DesktopHealthProbe desktop_;
};

}  // namespace

std::shared_ptr<mcp::HealthPlatform> linux_health_platform(DesktopHealthProbe desktop) {
  return std::make_shared<LinuxHealth>(std::move(desktop));
}

}  // namespace quv::runtime
