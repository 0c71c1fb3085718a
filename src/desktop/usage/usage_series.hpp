#pragma once

// What the Usage view charts: each tab's rows turned into one series of
// groups (a chart line and a table row each) with one point per time bucket.
// Rebuilt every frame, then shared read-only by the chart, table and card.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/services/leaderboard.hpp"
#include "desktop/shell/avatar.hpp"
#include "protocol/proxy.hpp"
#include "protocol/usage_bucket.hpp"
#include "ui/image.hpp"

namespace velmoran::desktop::usage {

enum class UsageTab : std::uint8_t { yours = 0, leaderboard = 1, proxy = 2 };
enum class UsageMetric : std::uint8_t { cost = 0, tokens = 1, output_tokens = 2, messages = 3, used = 4 };
enum class UsageGrouping : std::uint8_t { by_model = 0, by_provider = 1, everything = 2 };

std::string_view metric_name(UsageMetric metric);
std::string_view grouping_name(UsageGrouping grouping);

struct SeriesOptions {
  std::set<std::string, std::less<>> hidden;  // group keys switched off
  UsageMetric metric = UsageMetric::cost;
  bool cumulative = false;
};

struct UsagePoint {
  std::uint64_t tokens_in = 0;  // input + cache read + cache write
  std::uint64_t output = 0;
  std::uint64_t cached = 0;  // cache read, also in tokens_in
  double cost = 0;
  std::uint64_t messages = 0;
  double level = 0;  // quota fraction (proxy tab)
};

struct ResetStep {
  std::int64_t at = 0;
  double level = 0;  // left after the reset
};

struct QuotaState {
  enum class Tag : std::uint8_t { closed = 0, live = 1, none = 2 };
  Tag tag = Tag::none;
  std::int64_t now = 0;
  std::vector<ResetStep> resets;
  double capacity = 0;
  double level = 0;
};

struct UsageGroup {
  QuotaState quota;
  std::string key, label, detail;
  std::vector<UsagePoint> points;  // one per bucket
  std::optional<std::string> link;  // proxy accounts: their provider group
  std::uint64_t tokens_in = 0, output = 0, cached = 0;
  double cost = 0;
  std::uint64_t messages = 0;
  std::size_t first_bucket = 0;
  std::shared_ptr<ui::RenderImage> picture;
  std::uint32_t colour = 0;  // 0xRRGGBBAA; 0 until the palette gives one
  bool hidden = false;
  bool is_me = false;
};

struct UsageSeries {
  std::vector<UsageGroup> groups;
  std::vector<UsageGroup> members;  // proxy accounts behind the provider groups
  std::int64_t start = 0;
  std::int64_t bucket = 1;
  std::size_t buckets = 1;
  std::uint64_t tokens_in = 0, output = 0, cached = 0;
  double cost = 0;
  std::uint64_t messages = 0;
  std::int64_t end = 0;
  bool cumulative = false;
  bool end_labels = false;
  UsageMetric metric = UsageMetric::cost;
};

// The clamped bucket of an instant.
std::size_t bucket_of(std::int64_t t, std::int64_t start, std::int64_t width, std::size_t buckets);
UsageGroup new_group(std::string key, std::string label, std::string detail, std::size_t buckets);
double metric_value(const UsagePoint& point, UsageMetric metric);
double group_total(const UsageGroup& group, UsageMetric metric);
// a before b in IEEE total order, largest first.
bool total_order_greater(double a, double b);
// Largest metric total first, then key ascending; stable.
void sort_groups(std::vector<UsageGroup>& groups, UsageMetric metric);
UsageSeries finish_series(std::int64_t start, std::int64_t width, std::size_t buckets, std::vector<UsageGroup> groups,
                          const SeriesOptions& options, bool end_labels);

// "Your usage": every host's rows merged per group key.
UsageSeries your_usage_series(std::int64_t start, std::int64_t end,
                              const std::map<std::string, std::vector<protocol::UsageBucket>>& by_host,
                              UsageGrouping grouping, const SeriesOptions& options);

// Boards whose window would need more slots than this are refused.
inline constexpr std::int64_t kMaxBoardSlots = 10'000;
// Why a board cannot be charted; none when it can.
std::optional<std::string> board_fault(const services::Board& board);
using shell::PictureMap;
std::vector<UsageGroup> leaderboard_groups(const services::Board& board, std::int64_t width, std::size_t buckets,
                                           const PictureMap& pictures, const std::optional<std::string>& my_id);
// The candidates that still want fetching: web addresses the map has no
// entry for (an entry without a picture was requested already).
std::set<std::string> unrequested_picture_urls(std::vector<std::string> candidates, const PictureMap& pictures);
// With no board, 24 hourly buckets ending now.
UsageSeries leaderboard_series(const services::Board* board, std::int64_t now, const PictureMap& pictures,
                               const std::optional<std::string>& my_id, const SeriesOptions& options);

// The proxy tab: quota levels of the selected limit per provider, with the
// accounts behind them as members.
using ProxyMap = std::map<std::string, protocol::Proxy, std::less<>>;
std::vector<std::string> limit_names(const ProxyMap& proxies);
// The key of a proxy account's group: its host, "/" and its id.
std::string proxy_account_key(std::string_view host, std::string_view id);
// Every host's proxy accounts by that key; a host name may hold a "/" too.
std::map<std::string, const protocol::ProxyAccount*, std::less<>> proxy_account_index(const ProxyMap& proxies);
std::string chosen_limit(const ProxyMap& proxies, const std::string& selected);
UsageSeries proxy_series(std::int64_t start, std::int64_t end, std::int64_t now, const ProxyMap& proxies,
                         const std::string& selected_limit, const SeriesOptions& options);
std::vector<std::string> proxy_error_lines(const ProxyMap& proxies);
// An account's level now, and the reset that will lower it.
struct AccountLevel {
  double level = 0;  // 0 … 1
  bool resetting = false;
  std::int64_t resets_at = 0;
};
using AccountLevels = std::map<std::string, AccountLevel, std::less<>>;
// Each member's level, found by its key (every account has one).
std::vector<AccountLevel> member_levels(const std::vector<const UsageGroup*>& members, const AccountLevels& levels);
// The resets still to come in a live window, soonest first, each with the
// provider's summed level left after it (never below 0).
std::vector<ResetStep> pending_resets(const std::vector<AccountLevel>& levels, bool live);
// The visible accounts of a provider group whose level moved between bucket
// i − 1 and i by at least half a percent, largest move first.
std::vector<std::pair<const UsageGroup*, double>> moved_members(const UsageSeries& series, const UsageGroup& group,
                                                                std::size_t i);
std::uint32_t provider_colour(std::string_view provider, std::uint32_t fg);
std::uint32_t provider_hue(std::string_view provider);

// a - b, saturating.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace velmoran::desktop::usage
