#pragma once

// The Usage view's model: its window of time, the controls' choices and
// the series the hosts answer with, asked of every host through the
// shared state; the leaderboard client (its web calls on the UI layer's
// background pool, their results back on the UI thread) and the hourly
// uploads; and its view. The forge account is Settings', read through
// ForgeAccount where it is needed; what reaches past the pane goes
// through its hooks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/host_routes.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/usage/forge_account.hpp"
#include "desktop/usage/usage_state.hpp"
#include "desktop/usage/usage_time.hpp"
#include "ui/element.hpp"
#include "ui/geometry.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::usage {

class UsagePane;

// What the pane's handlers reach in the root they update.
struct UsageParts {
  UsagePane& pane;
  shell::SharedState& shared;
  ForgeAccount& forge;
};

// What the view's controls and the leaderboard's answers ask of the root
// and Settings. Each runs inside the root's update, so it takes the root
// as its caller holds it.
struct UsageHooks {
  std::function<UsageParts(app::Velmoran&)> parts;
  // A release on the modal's backdrop.
  std::function<void(app::Velmoran&, ui::Window*, shell::RootCx&)> backdrop_press;
  // Settings opened on a tab, on that Settings host when one is given.
  std::function<void(app::Velmoran&, shell::SettingsTab, std::optional<std::string> host, shell::RootCx&)> show_settings;
};

class UsagePane {
 public:
  [[nodiscard]] const UsageState& state() const { return state_; }
  UsageState& state() { return state_; }
  [[nodiscard]] const std::shared_ptr<const UsageHooks>& hooks() const { return hooks_; }
  // The custom range's two inputs, Enter in either applying it; once, as the root is made.
  void make_inputs(UsageHooks hooks, shell::RootCx& cx);

  // The modal opens on the window in force, asking for its rows.
  void open(shell::SharedState& shared, ForgeAccount& forge, shell::RootCx& cx);
  // A preset asks again; "custom" fills the two date inputs and focuses the first.
  void select_range(shell::SharedState& shared, UsageRange range, ui::Window* window, shell::RootCx& cx);
  // The two date inputs as a custom range, or the toast "Dates as YYYY-MM-DD".
  void apply_custom_range(shell::SharedState& shared, shell::RootCx& cx);
  void choose_tab(shell::SharedState& shared, UsageTab tab, shell::RootCx& cx);
  // The 30-second refresh of the open tab.
  void tick(shell::SharedState& shared, shell::RootCx& cx);
  // The current tab's series, as the view draws it this frame.
  [[nodiscard]] std::shared_ptr<const UsageSeries> build_series(std::int64_t now) const;

  // A preset's window ending with the present, its rows forgotten; "custom" keeps the window.
  void set_range(UsageRange range, std::int64_t now);
  void forget_rows();
  // One list_usage to every host, and list_proxy as well on the proxy tab.
  void request(shell::SharedState& shared, shell::RootCx& cx);
  void request_proxy_series(shell::SharedState& shared, shell::RootCx& cx);
  // One window's length back or on; never on past the present.
  void shift_window(int direction, std::int64_t now);
  // From the first instant of the earlier date to the first of the day after the later one.
  void set_custom_range(CivilDate from, CivilDate to);
  void select_grouping(UsageGrouping grouping, shell::SharedState& shared, shell::RootCx& cx);
  void select_metric(UsageMetric metric, shell::SharedState& shared, shell::RootCx& cx);
  void set_cumulative(bool cumulative, shell::RootCx& cx);
  void toggle_series(const std::string& key, shell::RootCx& cx);
  void select_limit(std::string name, shell::RootCx& cx);
  void set_hover(std::optional<ui::Point> at, shell::RootCx& cx);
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
  void refresh_forge_account(ForgeAccount& forge);
  [[nodiscard]] bool joined_as_forge_account() const;
  // The board of the chosen range asked for again; a later request's answer wins.
  void request_board(shell::RootCx& cx);
  void choose_board_range(services::BoardRange range, shell::RootCx& cx);
  // A signed-in forge account's requests again: its picture, and the board when shown.
  void refresh_board_account(shell::SharedState& shared, const ForgeAccount& forge, shell::RootCx& cx);
  // Joining as the signed-in forge account; false when none is signed in.
  bool begin_join(shell::SharedState& shared, ForgeAccount& forge, shell::RootCx& cx);
  void begin_leave(shell::SharedState& shared, ForgeAccount& forge, shell::RootCx& cx);
  // One host's hourly totals to the board, while joined as the signed-in forge account.
  void send_usage_upload(ForgeAccount& forge, std::string service, std::vector<services::Slot> hours, shell::RootCx& cx);
  // The pictures the board, the player and the forge account name, a few at a time.
  void fetch_pictures(const ForgeAccount& forge, shell::RootCx& cx);

  // Leaderboard usage (leaderboard_usage.cpp): a joined player's hourly
  // usage of a host, asked for and uploaded under the host's service id.
  void request_host_upload(shell::SharedState& shared, ForgeAccount& forge, const std::string& name);
  void upload_all_hosts(shell::SharedState& shared, ForgeAccount& forge);
  void on_leaderboard_usage(ForgeAccount& forge, const std::string& host, std::uint64_t reply_to,
                            const std::vector<protocol::UsageBucket>& buckets, shell::RootCx& cx);

  // The modal (usage_view.cpp).
  ui::AnyElement render(shell::SharedState& shared, shell::RootCx& cx) const;

 private:
  void board_loaded(services::WebResult<services::Board> result, std::uint64_t number, const ForgeAccount& forge,
                    shell::RootCx& cx);
  void join_done(shell::SharedState& shared, ForgeAccount& forge, services::WebResult<services::Account> result, shell::RootCx& cx);
  void leave_done(shell::SharedState& shared, services::WebResult<void> result, shell::RootCx& cx);
  void upload_done(shell::SharedState& shared, services::WebResult<void> result, const std::string& service, shell::RootCx& cx);
  void picture_loaded(const ForgeAccount& forge, const std::string& address, std::shared_ptr<ui::RenderImage> image,
                      shell::RootCx& cx);
  void forget_account(shell::SharedState& shared);

  UsageState state_;
  std::shared_ptr<const UsageHooks> hooks_;
  std::vector<ui::Subscription> subscriptions_;
};

// The saved leaderboard account, when it reads.
LeaderboardState new_leaderboard_state(services::SharedCache& cache);
// A player's picture when it is a drawable format of at most 2048 × 2048.
std::shared_ptr<ui::RenderImage> decode_picture(const std::string& bytes);
// A person `size` px across: the picture cut to a circle, or the name's
// first letter on a disc of `colour` (a leaderboard row, the forge account).
ui::AnyElement avatar(const std::shared_ptr<ui::RenderImage>& picture, std::string_view name, ui::Rgba colour,
                      float size);

}  // namespace velmoran::desktop::usage
