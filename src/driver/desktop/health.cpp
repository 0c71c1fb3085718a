#include "driver/desktop/health.hpp"

#include <chrono>

#include "base/async.hpp"
#include "driver/desktop/bounded_call.hpp"

namespace quv::desktop {

namespace asio = boost::asio;

Result<void> uia_health_probe(DesktopServices& desktop) {
  const DesktopWords& words = desktop.words();
  const std::string fallback = std::string(words.native_only) + " window tools";
  auto run = run_bounded_uia_call<Result<void>>(words, desktop.clock(), desktop.uia_provider_gate(),
                                            {"health probe", fallback, kProviderCallDeadline},
                                            [port = desktop.shared_port()](const FlightToken&) { return port->probe_accessibility(); });
  switch (run.outcome) {
    case BoundedOutcome::completed:
      return std::move(*run.value);
    case BoundedOutcome::skipped:
      return velmoran::fail(std::string(words.ax_long) +
                            " is busy with an earlier timed-out provider call; window tools are temporarily using " +
                            std::string(words.native_only) + " enumeration.");
    case BoundedOutcome::timed_out:
      return velmoran::fail(std::string(words.ax_long) + " desktop enumeration exceeded " +
                            std::to_string(kProviderCallDeadline.count()) + "ms; " + std::string(words.provider) +
                            " may be hung. Window tools will fall back to " + std::string(words.native_only) +
                            " enumeration until it recovers.");
    case BoundedOutcome::ended_without_result:
    case BoundedOutcome::spawn_failed:
      break;
  }
  return velmoran::fail(std::string(words.ax_long) + " health worker is unavailable");
}

Result<void> capture_device_probe(DesktopServices& desktop) { return desktop.port().probe_capture_device(); }

namespace {

struct ProbeTexts {
  std::string_view pass;
  std::string_view fail;
  std::string_view hint;
  std::string_view panicked;
};

CheckResult probe_check(std::string name, const ProbeTexts& texts, const Result<Result<void>>& job) {
  CheckResult check{std::move(name), CheckStatus::pass, std::string(texts.pass), std::nullopt, std::nullopt};
  if (job && *job) return check;
  check.status = CheckStatus::fail;
  check.message = texts.fail;
  check.hint = std::string(texts.hint);
  CheckData data;
  data.error_detail = job ? job->error().full() : std::string(texts.panicked);
  return attach_check_data(std::move(check), std::move(data));
}

}  // namespace

asio::awaitable<CheckResult> run_platform_health_check(DesktopServices& desktop, asio::any_io_executor blocking,
                                                       std::string name) {
  const DesktopWords& words = desktop.words();
  if (name == "ax_capability") {
    auto probe = [&desktop] { return uia_health_probe(desktop); };
    auto job = co_await velmoran::async::run_blocking_checked(blocking, "probe", std::move(probe));
    co_return probe_check(std::move(name), {words.ax_pass, words.ax_fail, words.ax_hint, words.ax_panicked}, job);
  }
  if (name == "screen_capture_capability") {
    auto probe = [&desktop] { return capture_device_probe(desktop); };
    auto job = co_await velmoran::async::run_blocking_checked(blocking, "probe", std::move(probe));
    co_return probe_check(std::move(name),
                          {words.capture_pass, words.capture_fail, words.capture_hint, words.capture_panicked}, job);
  }
  if (name == "session_active") {
    co_return CheckResult{std::move(name), CheckStatus::pass, "MCP session is active.", std::nullopt, std::nullopt};
  }
  if (name == "bundle_identity" || name == "tcc_accessibility" || name == "tcc_screen_recording") {
    co_return CheckResult{std::move(name), CheckStatus::skip, std::string(words.not_applicable), std::nullopt,
                          std::nullopt};
  }
  co_return CheckResult{std::move(name), CheckStatus::skip, "Unknown check name (not implemented on this platform).",
                        std::nullopt, std::nullopt};
}

std::optional<std::string> not_interactive_reason(Platform platform, const InteractiveDesktopProbe& probe) {
  if (platform == Platform::windows && probe.session_id == 0u) return "running in Windows Session 0";
  if (!probe.window_station_ok) return probe.window_station_error.value_or("no window station");
  if (probe.input_desktop_error) return probe.input_desktop_error;
  return std::nullopt;
}

std::optional<std::string> not_interactive_reason(DesktopPort& port) {
  return not_interactive_reason(port.platform(), port.probe_interactive_desktop());
}

}  // namespace quv::desktop
