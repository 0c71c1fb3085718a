// The Usage view's actions on the root model: opening it, its window of
// time and the controls' choices, and the hosts' usage and proxy replies.

#include <algorithm>
#include <array>

#include "desktop/app/usage_time.hpp"
#include "desktop/app/host_routes.hpp"
#include "desktop/app/velmoran.hpp"
#include "service/forge/record.hpp"

namespace velmoran::desktop::app {

std::pair<std::int64_t, std::int64_t> preset_window(UsageRange range, std::int64_t now) {
  static constexpr std::array<std::int64_t, 3> kBucket{1'800'000, 10'800'000, 43'200'000};
  static constexpr std::array<std::int64_t, 3> kLength{86'400'000, 604'800'000, 2'592'000'000};
  const auto i = std::min<std::size_t>(static_cast<std::size_t>(range), 2);
  const std::int64_t offset = std::int64_t{to_local_time(now).offset_s} * 1000;
  const std::int64_t end = kBucket[i] * floor_div(now + offset, kBucket[i]) + kBucket[i] - offset;
  return {end - kLength[i], end};
}

std::vector<services::Slot> hourly_slots(const std::vector<protocol::UsageBucket>& buckets) {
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

void Velmoran::open_usage_view(ui::Context<Velmoran>& cx) {
  close_menu(cx);
  shared_.modal = Modal::Usage;
  if (usage_.follow && now_ms() >= usage_.end) set_usage_range(usage_.range);
  refresh_forge_account();
  request_usage(cx);
  if (usage_.tab == UsageTab::leaderboard) spawn_board_request(usage_.board.board_range, ++usage_.board.board_seq, cx);
}


void Velmoran::refresh_forge_account() {
  update_forge_status();
  const auto& status = forge_.status;
  usage_.forge_account.reset();
  if (status.state == service::forge::ForgeStatus::State::signed_in) usage_.forge_account = status.account.sub;
}

void Velmoran::set_usage_range(UsageRange range) {
  usage_.range = range;
  if (range == UsageRange::custom) return;
  std::tie(usage_.start, usage_.end) = preset_window(range, now_ms());
  usage_.follow = true;
  forget_usage_rows();
}

void Velmoran::forget_usage_rows() {
  usage_.buckets.clear();
  for (auto& [host, proxy] : usage_.proxies) proxy.samples.clear();
}

void Velmoran::request_usage(ui::Context<Velmoran>& cx) {
  const std::uint64_t id = next_request_id();
  usage_.pending = id;
  const std::int64_t width = bucket_width(saturating_sub(usage_.end, usage_.start));
  for (const auto& host : shared_.hosts) {
    send_to_host(host.name, protocol::request::ListUsage{id, usage_.start, usage_.end, width});
  }
  if (usage_.tab == UsageTab::proxy) request_proxy_series(cx);
  cx.notify();
}

void Velmoran::request_proxy_series(ui::Context<Velmoran>& cx) {
  const std::uint64_t id = next_request_id();
  usage_.proxy_pending = id;
  std::erase_if(usage_.proxies, [&](const auto& entry) {
    const HostEntry* h = find_host(entry.first);
    return h == nullptr || !h->connected();
  });
  const std::int64_t width = bucket_width(saturating_sub(usage_.end, usage_.start));
  for (const auto& host : shared_.hosts) {
    send_to_host(host.name, protocol::request::ListProxy{id, usage_.start, usage_.end, width});
  }
  cx.notify();
}

void Velmoran::select_usage_range(UsageRange range, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (range != UsageRange::custom) {
    set_usage_range(range);
    return request_usage(cx);
  }
  const auto fill = [&](const std::optional<ui::Entity<input::TextInput>>& in, std::string text) {
    if (in) cx.app().update(*in, [&](input::TextInput& t, ui::Context<input::TextInput>& c) { t.set_input_text(std::move(text), window, c); });
  };
  fill(usage_.from_input, date_label(usage_.start));
  fill(usage_.to_input, date_label(usage_.end - 1));
  usage_.range = UsageRange::custom;
  if (window != nullptr && usage_.from_input) cx.app().read(*usage_.from_input).focus_handle().focus(*window);
  cx.notify();
}

void Velmoran::shift_usage_window(int direction) {
  const std::int64_t now = now_ms();
  if (direction > 0 && now < usage_.end) return;
  const std::int64_t length = saturating_sub(usage_.end, usage_.start);
  const std::int64_t by = direction > 0 ? length : -length;
  usage_.start = saturating_add(usage_.start, by);
  usage_.end = saturating_add(usage_.end, by);
  usage_.follow = false;
  forget_usage_rows();
  if (now < usage_.end) set_usage_range(usage_.range);
}

void Velmoran::set_custom_range(CivilDate from, CivilDate to) {
  const CivilDate first = std::min(from, to), last = std::max(from, to);
  usage_.range = UsageRange::custom;
  usage_.follow = false;
  usage_.start = local_day_start_ms(first);
  usage_.end = local_day_start_ms(next_day(last));
  forget_usage_rows();
}

void Velmoran::make_usage_inputs(ui::Context<Velmoran>& cx) {
  // The placeholders show a date's form by example.
  for (auto [in, example] : {std::pair{&usage_.from_input, "2026-01-01"}, std::pair{&usage_.to_input, "2026-01-31"}}) {
    *in = cx.app().new_entity<input::TextInput>(
        [example](ui::Context<input::TextInput>& c) { return input::TextInput::make(example, true, c); });
    usage_subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
        **in, [](Velmoran& v, const auto&, const input::SubmitEvent&, ui::Context<Velmoran>& c) {
          v.apply_custom_range(c);
        }));
  }
}

void Velmoran::apply_custom_range(ui::Context<Velmoran>& cx) {
  if (!usage_.from_input || !usage_.to_input) return;
  const std::string from = cx.app().read(*usage_.from_input).text(), to = cx.app().read(*usage_.to_input).text();
  const auto a = parse_date(from), b = parse_date(to);
  if (!a || !b) return push_toast("Dates as YYYY-MM-DD", std::nullopt, cx);
  set_custom_range(*a, *b);
  request_usage(cx);
}

void Velmoran::select_grouping(UsageGrouping grouping, ui::Context<Velmoran>& cx) {
  usage_.grouping = grouping;
  shared_.menus.close();
  cx.notify();
}

void Velmoran::select_metric(UsageMetric metric, ui::Context<Velmoran>& cx) {
  usage_.current_options().metric = metric;
  shared_.menus.close();
  cx.notify();
}

void Velmoran::set_cumulative(bool cumulative, ui::Context<Velmoran>& cx) {
  usage_.current_options().cumulative = cumulative;
  cx.notify();
}

void Velmoran::toggle_series(const std::string& key, ui::Context<Velmoran>& cx) {
  auto& hidden = usage_.current_options().hidden;
  if (!hidden.erase(key)) hidden.insert(key);
  cx.notify();
}

void Velmoran::select_limit(std::string name, ui::Context<Velmoran>& cx) {
  usage_.selected_limit = std::move(name);
  usage_.hover.reset();
  cx.notify();
}

void Velmoran::set_usage_hover(std::optional<ui::Point> at, ui::Context<Velmoran>& cx) {
  if (usage_.hover == at) return;
  usage_.hover = at;
  cx.notify();
}

void Velmoran::choose_usage_tab(UsageTab tab, ui::Context<Velmoran>& cx) {
  usage_.tab = tab;
  usage_.hover.reset();
  close_menu(cx);
  if (tab == UsageTab::leaderboard) spawn_board_request(usage_.board.board_range, ++usage_.board.board_seq, cx);
  if (tab == UsageTab::proxy) request_proxy_series(cx);
  cx.notify();
}

void Velmoran::usage_tick(ui::Context<Velmoran>& cx) {
  if (shared_.modal != Modal::Usage) return;
  const std::int64_t now = now_ms();
  if (usage_.follow && now >= usage_.end) set_usage_range(usage_.range);
  switch (usage_.tab) {
    case UsageTab::leaderboard: spawn_board_request(usage_.board.board_range, ++usage_.board.board_seq, cx); break;
    case UsageTab::proxy: request_proxy_series(cx); break;
    case UsageTab::yours:
      if (usage_.end > now) request_usage(cx);
      break;
  }
}

void Velmoran::show_settings_from_usage(SettingsTab tab, std::optional<std::string> host, ui::Context<Velmoran>& cx) {
  if (host && *host != settings_host_) select_settings_host(std::move(*host), cx);
  usage_.hover.reset();
  open_settings_tab(static_cast<std::uint8_t>(tab), nullptr, cx);
  cx.notify();
}

bool Velmoran::on_usage_reply(const std::string& host, std::uint64_t reply_to, std::vector<protocol::UsageBucket> rows) {
  if (usage_.pending != reply_to) return false;
  usage_.buckets[host] = std::move(rows);
  return true;
}

bool Velmoran::on_proxy_series(const std::string& host, std::uint64_t reply_to, const protocol::Proxy& proxy) {
  if (usage_.proxy_pending != reply_to) return false;
  usage_.proxies[host] = proxy;
  return true;
}

void UsageRoute::on(Velmoran& v, const std::string& host, Msg::Hello&, RootCx&) { v.request_host_upload(host); }

void UsageRoute::on(Velmoran& v, const std::string& host, Msg::Proxy& m, RootCx&) {
  v.on_proxy_series(host, m.reply_to, m.proxy);
}

// The view's latest request, else the leaderboard's, when this host was asked.
void UsageRoute::on(Velmoran& v, const std::string& host, Msg::Usage& m, RootCx& cx) {
  if (v.usage_.pending != m.reply_to) v.on_leaderboard_usage(host, m.reply_to, m.buckets, cx);
  else v.on_usage_reply(host, m.reply_to, std::move(m.buckets));
}

}  // namespace velmoran::desktop::app
