#pragma once

// The Usage view's model: its window of time, the controls' choices and
// the series the hosts answer with, asked of every host through the
// shared state. The root keeps its view, the leaderboard's web calls and
// what reaches other panes (Settings, the forge account).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/host_routes.hpp"
#include "desktop/app/shared_state.hpp"
#include "desktop/app/usage_state.hpp"
#include "desktop/app/usage_time.hpp"
#include "ui/geometry.hpp"

namespace velmoran::desktop::app {

class UsagePane {
 public:
  [[nodiscard]] const UsageState& state() const { return state_; }
  UsageState& state() { return state_; }

  // A preset's window ending with the present, its rows forgotten; "custom" keeps the window.
  void set_range(UsageRange range, std::int64_t now);
  void forget_rows();
  // One list_usage to every host, and list_proxy as well on the proxy tab.
  void request(SharedState& shared, RootCx& cx);
  void request_proxy_series(SharedState& shared, RootCx& cx);
  // One window's length back or on; never on past the present.
  void shift_window(int direction, std::int64_t now);
  // From the first instant of the earlier date to the first of the day after the later one.
  void set_custom_range(CivilDate from, CivilDate to);
  void select_grouping(UsageGrouping grouping, SharedState& shared, RootCx& cx);
  void select_metric(UsageMetric metric, SharedState& shared, RootCx& cx);
  void set_cumulative(bool cumulative, RootCx& cx);
  void toggle_series(const std::string& key, RootCx& cx);
  void select_limit(std::string name, RootCx& cx);
  void set_hover(std::optional<ui::Point> at, RootCx& cx);
  // A host gone: its upload request will not be answered.
  void forget_upload_request(const std::string& host) { state_.board.usage_requests.erase(host); }

  // Replies to the view's latest requests; whether the reply was one.
  bool take_usage(const std::string& host, std::uint64_t reply_to, std::vector<protocol::UsageBucket> rows);
  bool take_proxy(const std::string& host, std::uint64_t reply_to, const protocol::Proxy& proxy);

 private:
  UsageState state_;
};

}  // namespace velmoran::desktop::app
