// The Usage view's actions that reach past its model: opening it, the
// custom range's inputs, its tabs, the refresh on the clock, and its route.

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
  if (usage_.state().follow && now_ms() >= usage_.state().end) usage_.set_range(usage_.state().range, now_ms());
  refresh_forge_account();
  usage_.request(shared_, cx);
  if (usage_.state().tab == UsageTab::leaderboard) spawn_board_request(usage_.state().board.board_range, ++usage_.state().board.board_seq, cx);
}


void Velmoran::refresh_forge_account() { usage_.state().forge_account = settings_.forge().read_account(); }

void Velmoran::refresh_leaderboard_account(ui::Context<Velmoran>& cx) {
  if (settings_.forge().status().state != service::forge::ForgeStatus::State::signed_in) return;
  fetch_pictures(cx);
  if (shared_.modal == Modal::Usage && usage_.state().tab == UsageTab::leaderboard) {
    spawn_board_request(usage_.state().board.board_range, ++usage_.state().board.board_seq, cx);
  }
}

void Velmoran::select_usage_range(UsageRange range, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (range != UsageRange::custom) {
    usage_.set_range(range, now_ms());
    return usage_.request(shared_, cx);
  }
  const auto fill = [&](const std::optional<ui::Entity<input::TextInput>>& in, std::string text) {
    if (in) cx.app().update(*in, [&](input::TextInput& t, ui::Context<input::TextInput>& c) { t.set_input_text(std::move(text), window, c); });
  };
  fill(usage_.state().from_input, date_label(usage_.state().start));
  fill(usage_.state().to_input, date_label(usage_.state().end - 1));
  usage_.state().range = UsageRange::custom;
  if (window != nullptr && usage_.state().from_input) cx.app().read(*usage_.state().from_input).focus_handle().focus(*window);
  cx.notify();
}

void Velmoran::make_usage_inputs(ui::Context<Velmoran>& cx) {
  // The placeholders show a date's form by example.
  for (auto [in, example] : {std::pair{&usage_.state().from_input, "2026-01-01"}, std::pair{&usage_.state().to_input, "2026-01-31"}}) {
    *in = cx.app().new_entity<input::TextInput>(
        [example](ui::Context<input::TextInput>& c) { return input::TextInput::make(example, true, c); });
    usage_subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
        **in, [](Velmoran& v, const auto&, const input::SubmitEvent&, ui::Context<Velmoran>& c) {
          v.apply_custom_range(c);
        }));
  }
}

void Velmoran::apply_custom_range(ui::Context<Velmoran>& cx) {
  if (!usage_.state().from_input || !usage_.state().to_input) return;
  const std::string from = cx.app().read(*usage_.state().from_input).text(), to = cx.app().read(*usage_.state().to_input).text();
  const auto a = parse_date(from), b = parse_date(to);
  if (!a || !b) return shared_.push_toast("Dates as YYYY-MM-DD", std::nullopt, cx);
  usage_.set_custom_range(*a, *b);
  usage_.request(shared_, cx);
}

void Velmoran::choose_usage_tab(UsageTab tab, ui::Context<Velmoran>& cx) {
  usage_.state().tab = tab;
  usage_.state().hover.reset();
  close_menu(cx);
  if (tab == UsageTab::leaderboard) spawn_board_request(usage_.state().board.board_range, ++usage_.state().board.board_seq, cx);
  if (tab == UsageTab::proxy) usage_.request_proxy_series(shared_, cx);
  cx.notify();
}

void Velmoran::usage_tick(ui::Context<Velmoran>& cx) {
  if (shared_.modal != Modal::Usage) return;
  const std::int64_t now = now_ms();
  if (usage_.state().follow && now >= usage_.state().end) usage_.set_range(usage_.state().range, now_ms());
  switch (usage_.state().tab) {
    case UsageTab::leaderboard: spawn_board_request(usage_.state().board.board_range, ++usage_.state().board.board_seq, cx); break;
    case UsageTab::proxy: usage_.request_proxy_series(shared_, cx); break;
    case UsageTab::yours:
      if (usage_.state().end > now) usage_.request(shared_, cx);
      break;
  }
}

void Velmoran::show_settings_from_usage(SettingsTab tab, std::optional<std::string> host, ui::Context<Velmoran>& cx) {
  if (host && *host != settings_.settings_host()) settings_.select_settings_host(shared_, std::move(*host), cx);
  usage_.state().hover.reset();
  open_settings_tab(static_cast<std::uint8_t>(tab), nullptr, cx);
  cx.notify();
}

void UsageRoute::on(Velmoran& v, const std::string& host, Msg::Hello&, RootCx&) { v.request_host_upload(host); }

void UsageRoute::on(Velmoran& v, const std::string& host, Msg::Proxy& m, RootCx&) {
  v.usage_.take_proxy(host, m.reply_to, m.proxy);
}

// The view's latest request, else the leaderboard's, when this host was asked.
void UsageRoute::on(Velmoran& v, const std::string& host, Msg::Usage& m, RootCx& cx) {
  if (v.usage_.state().pending != m.reply_to) v.on_leaderboard_usage(host, m.reply_to, m.buckets, cx);
  else v.usage_.take_usage(host, m.reply_to, std::move(m.buckets));
}

}  // namespace velmoran::desktop::app
