#include "driver/snapshots/window_target.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "base/async.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/snapshots/resolve.hpp"

namespace quv::snapshots {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;

std::vector<WindowCandidate> list_eligible_windows(desktop::DesktopPort& port, std::uint64_t pid) {
  if (pid > std::numeric_limits<std::uint32_t>::max()) return {};
  std::vector<WindowCandidate> out;
  for (auto& w : desktop::list_windows_of_process(port, static_cast<std::uint32_t>(pid))) {
    out.push_back({w.window, std::move(w.title), !w.is_minimized});
  }
  return out;
}

WindowTargetTool::WindowTargetTool(std::unique_ptr<engine::DriverTool> inner, Lister lister,
                                   std::shared_ptr<SnapshotStore> store, boost::asio::any_io_executor blocking)
    : DecoratedTool(std::move(inner)), lister_(std::move(lister)), store_(std::move(store)),
      blocking_(std::move(blocking)) {}

namespace {

bool present(const object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && !v->is_null();
}

ToolResult target_refusal(std::string_view code, std::string message, std::int64_t pid,
                          const std::vector<WindowCandidate>* candidates) {
  // Keys in ascending order, as every refusal object prints.
  object structured;
  if (candidates) {
    array list;
    for (const auto& c : *candidates) {
      list.push_back(object{{"is_on_screen", c.is_on_screen}, {"title", c.title}, {"window_id", c.window_id}});
    }
    structured["candidates"] = std::move(list);
  }
  structured["code"] = code;
  structured["effect"] = "refused";
  structured["pid"] = pid;
  ToolResult r;
  r.content.push_back(engine::ContentItem::of_text(std::move(message)));
  r.structured = std::move(structured);
  r.is_error = true;
  return r;
}

}  // namespace

boost::asio::awaitable<ToolResult> WindowTargetTool::invoke(const engine::CallScope& scope, value arguments) const {
  auto* o = arguments.if_object();
  if (!o) co_return co_await inner().invoke(scope, std::move(arguments));
  if (!present(*o, "pid") && present(*o, "element_token")) {
    auto named = store_->element_token_pid(arguments, session_label(scope));
    if (!named.pid || !named.live) co_return stale_element_token_refusal(named.current, named.pid);
    (*o)["pid"] = *named.pid;
  }
  const auto* scope_value = o->if_contains("scope");
  const bool desktop = scope_value && scope_value->is_string() && scope_value->get_string() == "desktop";
  const auto* pid_value = o->if_contains("pid");
  const bool pid_is_integer = pid_value && (pid_value->is_int64() || pid_value->is_uint64());
  if ((desktop && !present(*o, "pid")) || present(*o, "window_id") || present(*o, "element_token") ||
      !pid_is_integer || (pid_value->is_uint64() && pid_value->get_uint64() >
                                                         static_cast<std::uint64_t>(
                                                             std::numeric_limits<std::int64_t>::max()))) {
    co_return co_await inner().invoke(scope, std::move(arguments));
  }
  const std::int64_t pid = pid_value->is_int64() ? pid_value->get_int64()
                                                 : static_cast<std::int64_t>(pid_value->get_uint64());
  const auto bits = static_cast<std::uint64_t>(pid);
  auto list = [this, bits] { return lister_(bits); };
  auto listed = co_await velmoran::async::run_blocking_checked(blocking_, "the window listing failed", list);
  if (!listed) {
    co_return target_refusal("window_target_resolution_failed",
                             fmt::format("Could not enumerate eligible windows for pid {}: {}", pid,
                                         listed.error().message),
                             pid, nullptr);
  }
  std::vector<WindowCandidate> candidates;
  std::set<std::uint64_t> seen;
  for (auto& c : *listed) {
    if (seen.insert(c.window_id).second) candidates.push_back(std::move(c));
  }
  if (candidates.empty()) {
    co_return target_refusal("window_target_not_found",
                             fmt::format("No eligible top-level windows found for pid {}.", pid), pid, &candidates);
  }
  if (candidates.size() == 1) {
    (*o)["window_id"] = candidates.front().window_id;
    co_return co_await inner().invoke(scope, std::move(arguments));
  }
  std::string entries;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i) entries += "; ";
    entries += fmt::format("\nwindow_id {} \"{}\" (top-level{})", candidates[i].window_id, candidates[i].title,
                           candidates[i].is_on_screen ? "" : ", off-screen");
  }
  co_return target_refusal(
      "ambiguous_window_target",
      fmt::format("pid {} owns more than one eligible top-level window: {}. Provide window_id (an open dialog "
                  "receives keys and window-local x/y; pass its window_id to act on it), or pass desktop-frame x/y "
                  "over the window you mean.",
                  pid, entries),
      pid, &candidates);
}

}  // namespace quv::snapshots
