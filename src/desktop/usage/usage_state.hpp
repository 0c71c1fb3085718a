#pragma once

// What the root model keeps for the Usage view: the tab, the window of time
// and its controls' choices, each host's usage rows and proxy status, the
// hover, and the leaderboard's membership, board and pictures.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/input/text_input.hpp"
#include "desktop/services/leaderboard.hpp"
#include "desktop/usage/usage_chart.hpp"
#include "desktop/usage/usage_series.hpp"
#include "protocol/proxy.hpp"
#include "protocol/usage_bucket.hpp"
#include "ui/geometry.hpp"

namespace velmoran::desktop::usage {

enum class UsageRange : std::uint8_t { day = 0, week = 1, month = 2, custom = 3 };

struct LeaderboardState {
  std::optional<services::Account> account;  // the joined player, as kv "leaderboard_account" keeps it
  std::optional<services::Board> board;
  std::optional<std::string> board_error;
  std::set<std::string, std::less<>> refused_services;  // answered 409: not uploaded again
  // Per host, the service id and the id of the list_usage asked for an upload.
  std::map<std::string, std::pair<std::string, std::uint64_t>> usage_requests;
  // Pictures by address: null while one downloads, and after it failed.
  PictureMap pictures;
  std::deque<std::string> pictures_waiting;
  std::size_t pictures_loading = 0;
  std::uint64_t board_seq = 0;
  bool joining = false;
  bool upload_failing = false;
  services::BoardRange board_range = services::BoardRange::month;
};

struct UsageState {
  UsageTab tab = UsageTab::yours;
  UsageGrouping grouping = UsageGrouping::by_model;
  std::array<SeriesOptions, 3> options{SeriesOptions{}, SeriesOptions{{}, UsageMetric::cost, true}, SeriesOptions{}};
  UsageRange range = UsageRange::week;
  bool follow = true;
  std::int64_t start = 0, end = 0;  // the window, end exclusive
  std::map<std::string, std::vector<protocol::UsageBucket>> buckets;  // per host
  std::optional<std::uint64_t> pending;                               // the latest list_usage
  ProxyMap proxies;                                                   // per host
  std::optional<std::uint64_t> proxy_pending;                         // the latest list_proxy
  std::string selected_limit = "7d";
  std::optional<ui::Point> hover;
  ChartBounds chart_bounds = std::make_shared<std::optional<ui::Bounds>>();
  // The custom range's dates, "YYYY-MM-DD"; Enter in either applies them.
  std::optional<ui::Entity<input::TextInput>> from_input, to_input;
  // The forge account signed in here, read when the view opens.
  std::optional<std::string> forge_account;
  std::filesystem::path data_dir;  // forge.json
  LeaderboardState board;

  [[nodiscard]] SeriesOptions& current_options() { return options[static_cast<std::size_t>(tab)]; }
};

// The window of a preset: it ends with the local-time bucket that holds the present.
std::pair<std::int64_t, std::int64_t> preset_window(UsageRange range, std::int64_t now);
// Each bucket start's totals over every provider and model, ascending.
std::vector<services::Slot> sum_usage_by_start(const std::vector<protocol::UsageBucket>& buckets);
// The whole hours a leaderboard upload covers: from the later of joining
// and 30 days back to the end of the present hour.
std::pair<std::int64_t, std::int64_t> upload_window(std::int64_t joined_at, std::int64_t now);

}  // namespace velmoran::desktop::usage
