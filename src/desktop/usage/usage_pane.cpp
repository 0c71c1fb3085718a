// The Usage view's model: its window and choices, its requests to every
// host and their replies, and opening it.

#include "desktop/usage/usage_pane.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include "base/log.hpp"
#include "base/text.hpp"

namespace velmoran::desktop::usage {

using shell::HostEntry;
using shell::Modal;

// The end is the first local bucket boundary strictly after now, so a moment exactly on a boundary
// still gets a whole bucket ahead of it. With index 0, offset 0 and now 1'734'000'000'000, the
// half-hour began at 1'733'999'400'000, so the window ends at 1'734'001'200'000 and starts
// 86'400'000 earlier. The offset is added before the floor and taken off after it, which aligns
// the end to local time, not UTC.
std::pair<std::int64_t, std::int64_t> preset_window(UsageRange range, std::int64_t now) {
  static constexpr std::array<std::int64_t, 3> kBucket{1'800'000, 10'800'000, 43'200'000};
  static constexpr std::array<std::int64_t, 3> kLength{86'400'000, 604'800'000, 2'592'000'000};
  const auto i = std::min<std::size_t>(static_cast<std::size_t>(range), 2);
  const std::int64_t offset = std::int64_t{to_local_time(now).offset_s} * 1000;
  const std::int64_t end = kBucket[i] * floor_div(now + offset, kBucket[i]) + kBucket[i] - offset;
  return {end - kLength[i], end};
}

// Rows that share a start, whatever their model or provider, add into one slot. The ordered map
// returns the slots by ascending start, and a start without rows gets no slot.
std::vector<services::Slot> sum_usage_by_start(const std::vector<protocol::UsageBucket>& buckets) {
  std::map<std::int64_t, services::Slot> by_start;
  for (const auto& b : buckets) {
    services::Slot& s = by_start[b.start];
    s.start = b.start;
    s.input += b.input;
    s.output += b.output;
    s.cache_read += b.cache_read;
    s.cache_write += b.cache_write;
    s.cost += b.cost;
    s.messages += b.messages;
  }
  std::vector<services::Slot> out;
  out.reserve(by_start.size());
  for (auto& [start, slot] : by_start) out.push_back(slot);
  return out;
}

void UsagePane::set_usage_range(UsageRange range, std::int64_t now) {
  state_.range = range;
  // The custom choice leaves the window, the follow flag and the rows alone; set_custom_range
  // moves them once there are dates.
  if (range == UsageRange::custom) return;
  std::tie(state_.start, state_.end) = preset_window(range, now);
  state_.follow = true;
  forget_rows();
}

void UsagePane::forget_rows() {
  state_.buckets.clear();
  // Samples belong to the old window, but accounts and their limits describe the present, so they
  // stay until the next reply replaces them.
  for (auto& [host, proxy] : state_.proxies) proxy.samples.clear();
}

void UsagePane::request_usage(ui::Context<UsagePane>& cx) {
  // One id covers all the hosts, and take_usage compares replies with it, so a newer request makes
  // late answers to an older window count for nothing. It is not cleared by a reply, since other
  // hosts may still answer.
  const std::uint64_t id = shared_->next_request_id();
  state_.pending = id;
  const auto width = static_cast<std::int64_t>(shell::usage_bucket_ms(state_.start, state_.end));
  for (const auto& host : shared_->hosts) {
    shared_->send_to_host(host.name, protocol::request::ListUsage{id, state_.start, state_.end, width});
  }
  if (state_.tab == UsageTab::proxy) request_proxy_samples(cx);
  cx.notify();
}

void UsagePane::request_proxy_samples(ui::Context<UsagePane>& cx) {
  const std::uint64_t id = shared_->next_request_id();
  state_.proxy_pending = id;
  // Hosts that are gone or disconnected lose their entry here. Connected ones keep theirs until
  // they answer, so the chart does not empty at each refresh.
  std::erase_if(state_.proxies, [&](const auto& entry) {
    const HostEntry* h = shared_->find_host(entry.first);
    return h == nullptr || !h->connected();
  });
  const auto width = static_cast<std::int64_t>(shell::usage_bucket_ms(state_.start, state_.end));
  for (const auto& host : shared_->hosts) {
    shared_->send_to_host(host.name, protocol::request::ListProxy{id, state_.start, state_.end, width});
  }
  cx.notify();
}

void UsagePane::shift_usage_window(int direction, std::int64_t now) {
  // A window that still holds the present cannot go further on.
  if (direction > 0 && now < state_.end) return;
  const std::int64_t length = saturating_sub(state_.end, state_.start);
  const std::int64_t by = direction > 0 ? length : -length;
  state_.start = saturating_add(state_.start, by);
  state_.end = saturating_add(state_.end, by);
  state_.follow = false;
  forget_rows();
  // Reaching the present turns a preset back into a following window. A day ending 20 minutes
  // ahead, moved back once, ends 23 h 40 min ago and stops following; moved on again it ends after
  // now and is set afresh. A custom window keeps its shifted bounds.
  if (now < state_.end) set_usage_range(state_.range, now);
}

void UsagePane::set_custom_range(CivilDate from, CivilDate to) {
  const CivilDate first = std::min(from, to), last = std::max(from, to);
  state_.range = UsageRange::custom;
  state_.follow = false;
  state_.start = local_day_start_ms(first);
  // The end is exclusive, so the later date counts as a whole day, and the same date twice gives
  // one day.
  state_.end = local_day_start_ms(next_day(last));
  forget_rows();
}

void UsagePane::set_usage_grouping(UsageGrouping grouping, ui::Context<UsagePane>& cx) {
  state_.grouping = grouping;
  shared_->menus.close();
  cx.notify();
}

void UsagePane::set_usage_metric(UsageMetric metric, ui::Context<UsagePane>& cx) {
  state_.current_options().metric = metric;
  shared_->menus.close();
  cx.notify();
}

void UsagePane::set_cumulative(bool cumulative, ui::Context<UsagePane>& cx) {
  state_.current_options().cumulative = cumulative;
  cx.notify();
}

void UsagePane::toggle_usage_key(const std::string& key, ui::Context<UsagePane>& cx) {
  auto& hidden = state_.current_options().hidden;
  // erase returns 0 when the key was not hidden, and then the key is added.
  if (!hidden.erase(key)) hidden.insert(key);
  cx.notify();
}

void UsagePane::select_limit(std::string name, ui::Context<UsagePane>& cx) {
  state_.selected_limit = std::move(name);
  state_.hover.reset();
  cx.notify();
}

void UsagePane::set_hover(std::optional<ui::Point> at, ui::Context<UsagePane>& cx) {
  // Pointer moves that change nothing cause no redraw.
  if (state_.hover == at) return;
  state_.hover = at;
  cx.notify();
}

bool UsagePane::take_usage(const std::string& host, std::uint64_t reply_to, std::vector<protocol::UsageBucket> rows) {
  if (state_.pending != reply_to) return false;
  state_.buckets[host] = std::move(rows);
  return true;
}

bool UsagePane::take_proxy(const std::string& host, std::uint64_t reply_to, const protocol::Proxy& proxy) {
  if (state_.proxy_pending != reply_to) return false;
  state_.proxies[host] = proxy;
  return true;
}

bool UsagePane::take_proxy_failure(const std::string& host, std::uint64_t reply_to, std::string_view message) {
  if (state_.proxy_pending != reply_to) return false;
  log::info("velmoran_desktop::app", "no proxy: " + std::string(message), {{"host", host}});
  // The empty entry replaces whatever accounts the host showed before.
  state_.proxies[host] = protocol::Proxy{};
  return true;
}

void UsagePane::make_inputs(ui::Context<UsagePane>& cx) {
  // The placeholders show a date's form by example.
  for (auto [in, example] : {std::pair{&state_.from_input, "2026-01-01"}, std::pair{&state_.to_input, "2026-01-31"}}) {
    *in = cx.app().new_entity<input::TextInput>(
        [example](ui::Context<input::TextInput>& c) { return input::TextInput::make(example, true, c); });
    // Either field submits both dates, so the handler ignores which one sent the event. The
    // subscription is kept in the pane so that it lasts as long as the pane does.
    subscriptions_.push_back(
        cx.subscribe<input::SubmitEvent>(**in, [](UsagePane& usage, const auto&, const input::SubmitEvent&,
                                                  ui::Context<UsagePane>& c) { usage.apply_custom_dates(c); }));
  }
}

void UsagePane::open(ui::Context<UsagePane>& cx) {
  shared_->close_menu(cx);
  shared_->modal = Modal::Usage;
  // A followed window that has run out is moved on before request_usage, which reads its bounds.
  if (state_.follow && shared_->now_ms() >= state_.end) set_usage_range(state_.range, shared_->now_ms());
  refresh_forge_account();
  request_usage(cx);
  if (state_.tab == UsageTab::leaderboard) spawn_board_request(cx);
}

void UsagePane::choose_usage_range(UsageRange range, ui::Window* window, ui::Context<UsagePane>& cx) {
  if (range != UsageRange::custom) {
    set_usage_range(range, shared_->now_ms());
    return request_usage(cx);
  }
  const auto fill = [&](const std::optional<ui::Entity<input::TextInput>>& in, std::string text) {
    if (in) cx.app().update(*in, [&](input::TextInput& t, ui::Context<input::TextInput>& c) { t.set_input_text(std::move(text), window, c); });
  };
  fill(state_.from_input, date_label(state_.start));
  // One millisecond before the exclusive end lies in the last day shown; the end itself may be the
  // next day's midnight.
  fill(state_.to_input, date_label(state_.end - 1));
  state_.range = UsageRange::custom;
  if (window != nullptr && state_.from_input) cx.app().read(*state_.from_input).focus_handle().focus(*window);
  cx.notify();
}

void UsagePane::apply_custom_dates(ui::Context<UsagePane>& cx) {
  if (!state_.from_input || !state_.to_input) return;
  const std::string from = cx.app().read(*state_.from_input).text(), to = cx.app().read(*state_.to_input).text();
  const auto a = parse_date(text::trim(from)), b = parse_date(text::trim(to));
  // Both dates must parse before anything changes, so one bad date leaves the window and its rows
  // in force.
  if (!a || !b) return shared_->push_toast("Dates as YYYY-MM-DD", std::nullopt, cx);
  set_custom_range(*a, *b);
  request_usage(cx);
}

void UsagePane::choose_usage_tab(UsageTab tab, ui::Context<UsagePane>& cx) {
  state_.tab = tab;
  state_.hover.reset();
  shared_->close_menu(cx);
  if (tab == UsageTab::leaderboard) spawn_board_request(cx);
  // The tab is stored first. Switching to "yours" asks nothing and shows the rows already held.
  if (tab == UsageTab::proxy) request_proxy_samples(cx);
  cx.notify();
}

void UsagePane::tick(ui::Context<UsagePane>& cx) {
  if (shared_->modal != Modal::Usage) return;
  const std::int64_t now = shared_->now_ms();
  if (state_.follow && now >= state_.end) set_usage_range(state_.range, now);
  switch (state_.tab) {
    case UsageTab::leaderboard: spawn_board_request(cx); break;
    case UsageTab::proxy: request_proxy_samples(cx); break;
    case UsageTab::yours:
      // A window that has ended is not asked for again on this tab, while one that reaches past
      // now still gains rows.
      if (state_.end > now) request_usage(cx);
      break;
  }
}

}  // namespace velmoran::desktop::usage
