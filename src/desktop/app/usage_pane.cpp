/*
 * Keeps the Usage view's time window and chart choices, and collects the series the hosts send for
 * them. Changing the window only drops the old rows; request() has to follow, and the fresh id it
 * stores turns late usage replies for the old window away. Proxy series carry an id of their own,
 * so they can be asked for apart from the usage rows. Choosing a grouping, metric or hidden series
 * just redraws what is held.
 */
#include "desktop/app/usage_pane.hpp"

#include <algorithm>
#include <tuple>

namespace velmoran::desktop::app {

void UsagePane::set_range(UsageRange range, std::int64_t now) {
  state_.range = range;
  if (range == UsageRange::custom) return;
  std::tie(state_.start, state_.end) = preset_window(range, now);
  state_.follow = true;
  forget_rows();
}

void UsagePane::forget_rows() {
  state_.buckets.clear();
  // The proxies keep their entries, and with them accounts and limits; only the samples belong to
  // a window.
  for (auto& [host, proxy] : state_.proxies) proxy.samples.clear();
}

void UsagePane::request(SharedState& shared, RootCx& cx) {
  const std::uint64_t id = shared.next_request_id();
  state_.pending = id;
  const std::int64_t width = bucket_width(saturating_sub(state_.end, state_.start));
  for (const auto& host : shared.hosts) {
    shared.send_to_host(host.name, protocol::request::ListUsage{id, state_.start, state_.end, width});
  }
  if (state_.tab == UsageTab::proxy) request_proxy_series(shared, cx);
  cx.notify();
}

void UsagePane::request_proxy_series(SharedState& shared, RootCx& cx) {
  const std::uint64_t id = shared.next_request_id();
  state_.proxy_pending = id;
  // A connected host's entry stays until its new reply replaces it; one that is gone or offline
  // would otherwise go on showing its last.
  std::erase_if(state_.proxies, [&](const auto& entry) {
    const HostEntry* h = shared.find_host(entry.first);
    return h == nullptr || !h->connected();
  });
  const std::int64_t width = bucket_width(saturating_sub(state_.end, state_.start));
  for (const auto& host : shared.hosts) {
    shared.send_to_host(host.name, protocol::request::ListProxy{id, state_.start, state_.end, width});
  }
  cx.notify();
}

void UsagePane::shift_window(int direction, std::int64_t now) {
  if (direction > 0 && now < state_.end) return;
  const std::int64_t length = saturating_sub(state_.end, state_.start);
  const std::int64_t by = direction > 0 ? length : -length;
  state_.start = saturating_add(state_.start, by);
  state_.end = saturating_add(state_.end, by);
  state_.follow = false;
  forget_rows();
  // A day's window stepped back and then on again holds the present once more, so the preset is
  // laid out afresh and follows again.
  if (now < state_.end) set_range(state_.range, now);
}

void UsagePane::set_custom_range(CivilDate from, CivilDate to) {
  const CivilDate first = std::min(from, to), last = std::max(from, to);
  state_.range = UsageRange::custom;
  state_.follow = false;
  state_.start = local_day_start_ms(first);
  // Stepping the calendar date, not adding 24 hours, keeps the end at midnight after days of 23 or
  // 25 hours.
  state_.end = local_day_start_ms(next_day(last));
  forget_rows();
}

void UsagePane::select_grouping(UsageGrouping grouping, SharedState& shared, RootCx& cx) {
  state_.grouping = grouping;
  shared.menus.close();
  cx.notify();
}

void UsagePane::select_metric(UsageMetric metric, SharedState& shared, RootCx& cx) {
  state_.current_options().metric = metric;
  shared.menus.close();
  cx.notify();
}

void UsagePane::set_cumulative(bool cumulative, RootCx& cx) {
  state_.current_options().cumulative = cumulative;
  cx.notify();
}

void UsagePane::toggle_series(const std::string& key, RootCx& cx) {
  auto& hidden = state_.current_options().hidden;
  if (!hidden.erase(key)) hidden.insert(key);
  cx.notify();
}

void UsagePane::select_limit(std::string name, RootCx& cx) {
  state_.selected_limit = std::move(name);
  state_.hover.reset();
  cx.notify();
}

void UsagePane::set_hover(std::optional<ui::Point> at, RootCx& cx) {
  if (state_.hover == at) return;
  state_.hover = at;
  cx.notify();
}

bool UsagePane::take_usage(const std::string& host, std::uint64_t reply_to, std::vector<protocol::UsageBucket> rows) {
  if (state_.pending != reply_to) return false;
  // The id stays pending, as the other hosts answer the same one; a second reply from this host
  // replaces its rows.
  state_.buckets[host] = std::move(rows);
  return true;
}

bool UsagePane::take_proxy(const std::string& host, std::uint64_t reply_to, const protocol::Proxy& proxy) {
  if (state_.proxy_pending != reply_to) return false;
  state_.proxies[host] = proxy;
  return true;
}

}  // namespace velmoran::desktop::app
