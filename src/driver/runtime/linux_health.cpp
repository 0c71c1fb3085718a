#include "driver/runtime/linux_health.hpp"

#include <sys/utsname.h>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <mutex>

#include "base/async.hpp"
#include "base/loops.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "driver/desktop/health.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"

namespace quv::runtime {

namespace {

using mcp::CheckData;
using mcp::CheckResult;
using mcp::CheckStatus;

// The build's commit is the report's own `git_sha`.
CheckResult binary_version() {
  return {"binary_version", CheckStatus::pass, "quv-driver " + std::string(velmoran::kDriverVersion), std::nullopt,
          std::nullopt};
}

// The check names the kernel the driver runs on and always passes: a
// kernel that cannot be named is reported as "unknown", not as a fault.
CheckResult platform_supported() {
  utsname u{};
  std::string version = ::uname(&u) == 0 ? std::string(velmoran::text::trim(u.release)) : std::string();
  if (version.empty()) version = "unknown";
  CheckData data;
  data.os_version = version;
  data.architecture = std::string(velmoran::platform::kBuildArchitecture);
  return {"platform_supported", CheckStatus::pass, fmt::format("Linux {} ({})", version, *data.architecture),
          std::nullopt, data};
}

// The desktop of the process, made on the first check: connecting to the
// display and redirecting its windows waits until something asks.
class X11Probes {
 public:
  static boost::asio::awaitable<CheckResult> run(std::shared_ptr<X11Probes> self, std::string name) {
    auto pool = self->probes_.get_executor();
    auto* desktop = co_await velmoran::async::run_blocking(pool, [&self] { return &self->services(); });
    co_return co_await desktop::run_platform_health_check(*desktop, pool, std::move(name));
  }

 private:
  desktop::DesktopServices& services() {
    std::call_once(made_, [this] {
      services_.emplace(desktop::x11::X11Desktop::connect(), velmoran::time::steady_clock(timers_.next()));
    });
    return *services_;
  }

  // The probes block on the X server and the accessibility bus, so they run
  // on threads of their own; a probe past its deadline is let go on a timer
  // of the timers' loop, which no probe ever blocks.
  velmoran::async::LoopPool timers_{1};
  boost::asio::thread_pool probes_{2};
  std::once_flag made_;
  std::optional<desktop::DesktopServices> services_;
};

}  // namespace

DesktopHealthProbe x11_desktop_health_probe() {
  auto probes = std::make_shared<X11Probes>();
  return [probes](std::string name) { return X11Probes::run(probes, std::move(name)); };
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
