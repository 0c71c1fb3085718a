/*
 * Stops an input call whose pid and window do not belong together before the wrapped tool can act
 * on it. guarded_input_tool nests two wrappers with the guard outermost, so the guard judges the
 * ids as the caller gave them. It first asks whether window input is refused altogether, then
 * compares the window's owner with the pid. Both lookups run on the blocking executor, and a
 * refusal returns without reaching the inner tool.
 */
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <limits>

#include "base/async.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/input/tools.hpp"
#include "driver/snapshots/window_target.hpp"

namespace quv::input {

namespace {

using boost::json::object;
using boost::json::value;

// JSON integers arrive signed or unsigned, so both forms are accepted. A negative number, a double
// such as 5.0 or a string counts as absent.
std::optional<std::uint64_t> non_negative(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

ToolResult target_refusal(std::string text, std::string_view code, std::uint64_t pid, std::uint64_t window,
                          std::optional<std::uint32_t> owner) {
  ToolResult r = engine::tool_error_result(std::move(text));
  object o{{"code", code}, {"effect", "refused"}};
  if (owner) o["owner_pid"] = *owner;
  o["pid"] = pid;
  o["window_id"] = window;
  r.structured = std::move(o);
  return r;
}

}  // namespace

// Zero is treated as no window and pid 0 as no owner, so neither can pass for a match in the
// guard.
std::optional<std::uint32_t> window_owner(desktop::DesktopPort& port, std::uint64_t window) {
  if (window == 0 || !port.window_exists(window)) return std::nullopt;
  const auto pid = port.window_pid(window);
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

WindowTargetGuard::WindowTargetGuard(std::unique_ptr<engine::DriverTool> inner, OwnerLookup owner,
                                     RefusalLookup refusal, WordsLookup words,
                                     boost::asio::any_io_executor blocking)
    : DecoratedTool(std::move(inner)),
      owner_(std::move(owner)),
      refusal_(std::move(refusal)),
      words_(std::move(words)),
      blocking_(std::move(blocking)) {}

boost::asio::awaitable<ToolResult> WindowTargetGuard::invoke(const engine::CallScope& scope, value arguments) const {
  if (engine::string_at(arguments, "scope") == "desktop") co_return co_await inner().invoke(scope, std::move(arguments));
  const auto pid = non_negative(engine::member(arguments, "pid"));
  const auto window = non_negative(engine::member(arguments, "window_id"));
  // One id is enough for this check. An id that was not given is reported as 0.
  if ((pid || window) && refusal_) {
    auto refused = co_await velmoran::async::run_blocking_checked(blocking_, "window input", refusal_);
    // Only an actual refusal text stops the call; if the check itself fails to run, the call goes
    // on.
    if (refused && *refused) {
      co_return target_refusal(**refused, "window_input_unavailable", pid.value_or(0), window.value_or(0),
                               std::nullopt);
    }
  }
  // With only one of the two ids there is nothing to compare, so the inner tool decides.
  if (!pid || !window) co_return co_await inner().invoke(scope, std::move(arguments));
  if (*pid > std::numeric_limits<std::uint32_t>::max()) {
    co_return target_refusal(std::string(words_().pid_out_of_range), "window_target_mismatch", *pid, *window,
                             std::nullopt);
  }
  auto lookup = [this, w = *window] { return owner_(w); };
  auto owner = co_await velmoran::async::run_blocking_checked(blocking_, "window owner", std::move(lookup));
  // Unlike the check above, a lookup that fails to run refuses the call, just as a window without
  // an owner does.
  if (!owner || !*owner) {
    co_return target_refusal(fmt::format("window_id {} is closed, stale, or invalid.", *window),
                             "window_target_not_found", *pid, *window, std::nullopt);
  }
  // Window 70 owned by pid 12 but sent with pid 15 is refused, and owner_pid 12 tells the caller
  // whose it is.
  if (**owner != *pid) {
    co_return target_refusal(fmt::format("window_id {} belongs to pid {}, not pid {}.", *window, **owner, *pid),
                             "window_target_mismatch", *pid, *window, **owner);
  }
  co_return co_await inner().invoke(scope, std::move(arguments));
}

std::unique_ptr<engine::DriverTool> guarded_input_tool(std::unique_ptr<engine::DriverTool> tool,
                                                       const InputServices& services) {
  auto desktop = services.desktop;
  auto resolved = std::make_unique<snapshots::WindowTargetTool>(
      std::move(tool),
      [desktop](std::uint64_t pid) { return snapshots::list_eligible_windows(desktop().port(), pid); },
      services.store, services.blocking);
  return std::make_unique<WindowTargetGuard>(
      std::move(resolved), [desktop](std::uint64_t window) { return window_owner(desktop().port(), window); },
      [desktop] { return desktop().port().window_input_refusal(); },
      [desktop]() -> const desktop::DesktopWords& { return desktop().words(); }, services.blocking);
}

}  // namespace quv::input
