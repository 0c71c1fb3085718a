#pragma once

// The Usage view's model: its window of time, the controls' choices and
// the series the hosts answer with, asked of every host through the
// shared state; the leaderboard client (its web calls on the UI layer's
// background pool, their results back on the UI thread) and the hourly
// uploads; and its view. The forge account is Settings', read through
// the ForgeAccount handle it is made with; what reaches past the pane it
// asks for with a UsageAsk, which the root routes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/shell/forge_account.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/usage/usage_state.hpp"
#include "desktop/usage/usage_time.hpp"
#include "ui/app.hpp"
#include "ui/element.hpp"
#include "ui/geometry.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::usage {

// What the view asks of the root.
namespace ask {
// A press on the modal's backdrop.
struct Backdrop {
  ui::Window* window = nullptr;
};
// Settings opened on a tab, on that Settings host when one is given.
struct Settings {
  shell::SettingsTab tab;
  std::optional<std::string> host;
};
}  // namespace ask
using UsageAsk = std::variant<ask::Backdrop, ask::Settings>;

class UsagePane {
 public:
  // The shared state it asks every host through, and the forge sign-in it reads.
  UsagePane(shell::SharedHandle shared, std::shared_ptr<shell::ForgeAccount> forge)
      : shared_(std::move(shared)), forge_(std::move(forge)) {}

  [[nodiscard]] const UsageState& state() const { return state_; }
  UsageState& state() { return state_; }
  // The custom range's two inputs, Enter in either applying it; once, as the pane is made.
  void make_inputs(ui::Context<UsagePane>& cx);

  // The modal opens on the window in force, asking for its rows.
  void open(ui::Context<UsagePane>& cx);
  // A preset asks again; "custom" fills the two date inputs and focuses the first.
  void choose_usage_range(UsageRange range, ui::Window* window, ui::Context<UsagePane>& cx);
  // The two date inputs as a custom range, or the toast "Dates as YYYY-MM-DD".
  void apply_custom_dates(ui::Context<UsagePane>& cx);
  void choose_usage_tab(UsageTab tab, ui::Context<UsagePane>& cx);
  // The 30-second refresh of the open tab.
  void tick(ui::Context<UsagePane>& cx);
  // The current tab's series, as the view draws it this frame.
  [[nodiscard]] std::shared_ptr<const UsageSeries> build_usage_series(std::int64_t now) const;

  // A preset's window ending with the present, its rows forgotten; "custom" keeps the window.
  void set_usage_range(UsageRange range, std::int64_t now);
  void forget_rows();
  // One list_usage to every host, and list_proxy as well on the proxy tab.
  void request_usage(ui::Context<UsagePane>& cx);
  void request_proxy_samples(ui::Context<UsagePane>& cx);
  // One window's length back or on; never on past the present.
  void shift_usage_window(int direction, std::int64_t now);
  // From the first instant of the earlier date to the first of the day after the later one.
  void set_custom_range(CivilDate from, CivilDate to);
  void set_usage_grouping(UsageGrouping grouping, ui::Context<UsagePane>& cx);
  void set_usage_metric(UsageMetric metric, ui::Context<UsagePane>& cx);
  void set_cumulative(bool cumulative, ui::Context<UsagePane>& cx);
  void toggle_usage_key(const std::string& key, ui::Context<UsagePane>& cx);
  void select_limit(std::string name, ui::Context<UsagePane>& cx);
  void set_hover(std::optional<ui::Point> at, ui::Context<UsagePane>& cx);
  // A host gone: its upload request will not be answered.
  void forget_upload_request(const std::string& host) { state_.board.usage_requests.erase(host); }

  // Replies to the view's latest requests; whether the reply was one.
  bool take_usage(const std::string& host, std::uint64_t reply_to, std::vector<protocol::UsageBucket> rows);
  bool take_proxy(const std::string& host, std::uint64_t reply_to, const protocol::Proxy& proxy);
  // A host without a proxy refuses the proxy tab's request: it shows as a
  // host without accounts, and nothing is raised.
  bool take_proxy_failure(const std::string& host, std::uint64_t reply_to, std::string_view message);

  // The leaderboard (leaderboard.cpp). The forge account signed in here,
  // as forge.json says now.
  void refresh_forge_account();
  [[nodiscard]] bool joined_as_forge_account() const;
  // The board of the chosen range asked for again; a later request's answer wins.
  void spawn_board_request(ui::Context<UsagePane>& cx);
  void choose_board_range(services::BoardRange range, ui::Context<UsagePane>& cx);
  // A signed-in forge account's requests again: its picture, and the board when shown.
  void refresh_board_account(ui::Context<UsagePane>& cx);
  // Joining as the signed-in forge account; false when none is signed in.
  bool begin_join(ui::Context<UsagePane>& cx);
  void begin_leave(ui::Context<UsagePane>& cx);
  // One host's hourly totals to the board, while joined as the signed-in forge account.
  void send_usage_upload(std::string service, std::vector<services::Slot> hours, ui::Context<UsagePane>& cx);
  // The pictures the board, the player and the forge account name, a few at a time.
  void fetch_pictures(ui::Context<UsagePane>& cx);

  // Leaderboard usage (leaderboard_usage.cpp): a joined player's hourly
  // usage of a host, asked for and uploaded under the host's service id.
  void request_leaderboard_usage(const std::string& name);
  void upload_all_hosts();
  void on_leaderboard_usage(const std::string& host, std::uint64_t reply_to,
                            const std::vector<protocol::UsageBucket>& buckets, ui::Context<UsagePane>& cx);

  // The modal (usage_view.cpp).
  ui::AnyElement render(ui::WeakEntity<UsagePane> self) const;

 private:
  void board_loaded(services::WebResult<services::Board> result, std::uint64_t number, ui::Context<UsagePane>& cx);
  void join_done(services::WebResult<services::Account> result, ui::Context<UsagePane>& cx);
  void leave_done(services::WebResult<void> result, ui::Context<UsagePane>& cx);
  void upload_done(services::WebResult<void> result, const std::string& service, ui::Context<UsagePane>& cx);
  void picture_loaded(const std::string& address, std::shared_ptr<ui::RenderImage> image,
                      ui::Context<UsagePane>& cx);
  void forget_account();

  UsageState state_;
  shell::SharedHandle shared_;
  std::shared_ptr<shell::ForgeAccount> forge_;
  std::vector<ui::Subscription> subscriptions_;
};

// The saved leaderboard account, when it reads.
LeaderboardState new_leaderboard_state(services::SharedCache& cache);
// A player's picture when it is a drawable format of at most 2048 × 2048.
std::shared_ptr<ui::RenderImage> decode_picture(const std::string& bytes);

}  // namespace velmoran::desktop::usage
