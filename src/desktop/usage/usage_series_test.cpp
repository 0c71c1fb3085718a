/*
 * Checks the pure functions behind the Usage charts by building rows, boards and proxy maps in
 * memory and comparing the resulting series and texts with exact numbers. The series tests follow
 * rows through bucketing, grouping, sorting, colouring and totalling, then proxy accounts through
 * their quota levels and resets. The last test covers the text helpers that turn those numbers
 * into labels. Several tests change one input step by step and rebuild the series, so the later
 * expectations in them depend on the earlier edits.
 */
#include "desktop/usage/usage_series.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop/usage/usage_text.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::usage {
namespace {

// Milliseconds, like the timestamps passed to the series functions.
constexpr std::int64_t kHour = 3'600'000, kDay = 86'400'000;

// Packs a theme colour as 0xRRGGBBAA, the layout of UsageGroup::colour. Widening the channels
// first keeps the shifts unsigned, so a red of 0x80 or more cannot reach an int's sign bit.
std::uint32_t packed(ui::Rgba c) {
  return (std::uint32_t{c.r} << 24) | (std::uint32_t{c.g} << 16) | (std::uint32_t{c.b} << 8) | c.a;
}

// Output, cache read and cache write are fixed at 10, 5 and 1, so a row adds input + 6 to
// tokens_in.
protocol::UsageBucket row(std::int64_t start, std::string provider, std::string model, std::uint64_t input,
                          double cost, std::uint64_t messages = 1) {
  return {start, std::move(provider), std::move(model), input, 10, 5, 1, cost, messages};
}

TEST(UsageSeries, BucketCountsAndIndices) {
  const SeriesOptions options;
  // The width grows with the window: 48 buckets of 30 minutes for a day, 56 of 3 hours for a week,
  // 60 of 12 hours for 30 days.
  const std::pair<std::int64_t, std::size_t> counts[] = {{kDay, 48}, {7 * kDay, 56}, {30 * kDay, 60}};
  for (auto [span, buckets] : counts) EXPECT_EQ(your_usage_series(1000, 1000 + span, {}, {}, options).buckets, buckets);
  EXPECT_EQ(bucket_of(-1, 0, 10, 5), 0u);
  EXPECT_EQ(bucket_of(49, 0, 10, 5), 4u);
  // The distance from start to instant does not fit in 64 bits here. It has to saturate and clamp
  // to the last bucket; a wrapped difference would turn negative and land in bucket 0.
  EXPECT_EQ(bucket_of(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 10, 5), 4u);
}

TEST(UsageSeries, HostsMergePerGroupInMetricOrder) {
  const std::int64_t start = 0, end = kDay;
  // The anthropic/opus rows are split over both hosts, so only merging by group key gives the 312
  // input tokens and the cost of 3.0 that put it first. One openai row starts a day before the
  // window.
  const std::map<std::string, std::vector<protocol::UsageBucket>> hosts{
      {"a", {row(0, "anthropic", "opus", 100, 1.0), row(2 * kHour, "openai", "gpt", 50, 0.5)}},
      {"b", {row(kHour, "anthropic", "opus", 200, 2.0), row(-kDay, "openai", "mini", 10, 0.5)}},
  };
  SeriesOptions options;
  auto s = your_usage_series(start, end, hosts, UsageGrouping::by_model, options);
  ASSERT_EQ(s.groups.size(), 3u);
  EXPECT_EQ(s.groups[0].key, "anthropic/opus");
  EXPECT_EQ(s.groups[0].label, "opus");
  EXPECT_EQ(s.groups[0].detail, "anthropic");
  EXPECT_EQ(s.groups[0].tokens_in, 300u + 2 * (5 + 1));
  // A day has 30-minute buckets, so host a's row at 0 falls in bucket 0 and host b's row at one
  // hour in bucket 2.
  EXPECT_EQ(s.groups[0].points[0].messages + s.groups[0].points[2].messages, 2u);
  // Equal totals: by key, so "openai/gpt" before "openai/mini"; a row before the window lands in bucket 0.
  EXPECT_EQ(s.groups[1].key, "openai/gpt");
  EXPECT_EQ(s.groups[2].key, "openai/mini");
  EXPECT_EQ(s.groups[2].points[0].cost, 0.5);
  const auto theme = widgets::current_theme();
  // Palette colours go out in sorted order, so a group's colour depends on its rank.
  EXPECT_EQ(s.groups[0].colour, packed(theme.accent_ink));
  EXPECT_EQ(s.groups[1].colour, packed(theme.done));
  EXPECT_EQ(s.groups[2].colour, packed(theme.warn));
  EXPECT_DOUBLE_EQ(s.cost, 4.0);
  EXPECT_EQ(s.end, end);

  EXPECT_EQ(your_usage_series(start, end, hosts, UsageGrouping::by_provider, options).groups.size(), 2u);
  auto all = your_usage_series(start, end, hosts, UsageGrouping::everything, options);
  ASSERT_EQ(all.groups.size(), 1u);
  EXPECT_EQ(all.groups[0].key, "all");
  EXPECT_EQ(all.groups[0].label, "everything");

  // Messages order differently; hiding keeps the colour and the place but leaves the totals.
  options.metric = UsageMetric::messages;
  options.hidden = {"anthropic/opus"};
  options.cumulative = true;
  s = your_usage_series(start, end, hosts, UsageGrouping::by_model, options);
  EXPECT_EQ(s.groups[0].key, "anthropic/opus");
  EXPECT_TRUE(s.groups[0].hidden);
  EXPECT_EQ(s.groups[0].colour, packed(theme.accent_ink));
  // Of the 4.0 in total, the hidden group's 3.0 is left out, and its two messages likewise.
  EXPECT_DOUBLE_EQ(s.cost, 1.0);
  EXPECT_EQ(s.messages, 2u);
  // In a cumulative series the last point carries the running sum, so it must equal the group's
  // own total, which a hidden group still has.
  EXPECT_EQ(s.groups[0].points.back().messages, s.groups[0].messages);
  EXPECT_EQ(s.groups[0].points.back().tokens_in, s.groups[0].tokens_in);
}

TEST(UsageSeries, LeaderboardPlayersAndBoardsThatCannotBeCharted) {
  const auto empty = leaderboard_series(nullptr, 10 * kDay, {}, std::nullopt, {});
  EXPECT_EQ(empty.buckets, 24u);
  EXPECT_EQ(empty.start, 9 * kDay);
  EXPECT_EQ(empty.end, 10 * kDay);
  EXPECT_TRUE(empty.end_labels);

  // The window and slot width come from the board: one day in hourly slots makes 24 buckets, and
  // the present passed below as 0 does not shift them.
  services::Board board{kDay, 2 * kDay, kHour, {}};
  board.players.push_back({"p1", "early", "", 0, {{kDay + kHour, 1, 2, 3, 4, 0.5, 1}}});
  // This player joined after the window ended, so first_bucket clamps to 23. The slot from before
  // joining still counts: its 0.75 is what ranks p2 above p1's 0.5.
  board.players.push_back({"p2", "late", "https://p/2.png", 5 * kDay, {{kDay, 1, 2, 3, 4, 0.75, 1}}});
  const auto s = leaderboard_series(&board, 0, {}, std::string("p1"), {});
  ASSERT_EQ(s.groups.size(), 2u);
  EXPECT_EQ(s.buckets, 24u);
  EXPECT_EQ(s.groups[0].key, "p2");
  EXPECT_EQ(s.groups[0].first_bucket, 23u);
  EXPECT_EQ(s.groups[1].first_bucket, 0u);
  EXPECT_TRUE(s.groups[1].is_me);
  EXPECT_FALSE(s.groups[0].is_me);
  EXPECT_EQ(s.groups[1].points[1].tokens_in, 1u + 3 + 4);

  EXPECT_FALSE(board_fault(board));
  // One slot over kMaxBoardSlots.
  services::Board huge{0, 10'001 * kHour, kHour, {}};
  EXPECT_EQ(board_fault(huge).value_or(""), "leaderboard: the board's window holds more than 10000 slots");
  // A slot width of 0 must be refused before anything divides by it.
  services::Board tiny{0, kDay, 0, {}};
  EXPECT_TRUE(board_fault(tiny));
  // The length of this window overflows a signed 64-bit integer, so the slot count cannot come
  // from a plain end - start.
  services::Board wide{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), kHour, {}};
  EXPECT_TRUE(board_fault(wide));
  // A refused board is charted like a missing one, as 24 hourly buckets.
  EXPECT_EQ(leaderboard_series(&huge, kDay, {}, std::nullopt, {}).buckets, 24u);
}

// What begins with "http", byte for byte, and is not in the map yet.
TEST(UsageSeries, AddressesBeginningWithHttpNotYetInTheMapAreFetched) {
  PictureMap pictures;
  // A null picture still counts as an entry: it was requested already and must not be fetched
  // again.
  pictures.emplace("https://p/known.png", nullptr);
  const auto fetch = unrequested_picture_urls(
      {"", "htt", "http", "httpx://p/0.png", "ftp://p/1.png", "HTTP://p/2.png", "https://p/known.png",
       "https://p/3.png", "https://p/3.png", "http://p/4.png"},
      pictures);
  EXPECT_EQ(fetch, (std::set<std::string>{"http", "http://p/4.png", "httpx://p/0.png", "https://p/3.png"}));
}

protocol::ProxyAccount account(std::string id, std::string provider, double used, std::optional<std::int64_t> resets) {
  return {id, std::move(provider), id + "@x", false, false, std::nullopt, {{"5h", used, resets}}};
}

TEST(UsageSeries, ProxyProvidersSumTheirAccountsAndProjectResets) {
  const std::int64_t start = 0, end = kDay, now = 12 * kHour;
  ProxyMap proxies;
  // Accounts a and b share a provider and only a has a reset ahead. Account c has no provider name
  // and a reset that has just passed.
  proxies["h"].accounts = {account("a", "claude", 0.6, now + kHour), account("b", "claude", 0.6, std::nullopt),
                           account("c", "", 0.2, now - 1)};
  // The first two samples fall in the same bucket, 2, where the later 0.7 wins. The 1.4 is clamped
  // to 1.0.
  proxies["h"].samples = {{kHour, "a", "5h", 0.3}, {kHour + 1, "a", "5h", 0.7}, {2 * kHour, "b", "5h", 1.4}};
  // No account has a limit called "none", so the choice falls back to one that exists, here "5h".
  auto s = proxy_series(start, end, now, proxies, "none", {});
  EXPECT_EQ(s.metric, UsageMetric::used);
  // Noon is in bucket 24 of the day's 48 half-hours, and the buckets after it are dropped, leaving
  // 25.
  EXPECT_EQ(s.buckets, 25u);  // up to the bucket holding the present
  ASSERT_EQ(s.groups.size(), 2u);
  const UsageGroup& claude = s.groups[1];
  EXPECT_EQ(claude.key, "claude");
  EXPECT_EQ(claude.quota.tag, QuotaState::Tag::live);
  // Each account adds 1 to the capacity. The level sums what the accounts report now, 0.6 + 0.6,
  // not their samples; a's reset then takes its 0.6 away.
  EXPECT_DOUBLE_EQ(claude.quota.capacity, 2);
  EXPECT_DOUBLE_EQ(claude.quota.level, 1.2);
  ASSERT_EQ(claude.quota.resets.size(), 1u);
  EXPECT_EQ(claude.quota.resets[0].at, now + kHour);
  EXPECT_DOUBLE_EQ(claude.quota.resets[0].level, 0.6);
  EXPECT_EQ(claude.colour, 0xD97757FFu);
  ASSERT_EQ(s.members.size(), 3u);
  EXPECT_EQ(s.members[0].key, "h/a");
  EXPECT_EQ(s.members[0].first_bucket, 2u);
  EXPECT_DOUBLE_EQ(s.members[0].points[0].level, 0.7);  // before the first sample, the first sample
  EXPECT_DOUBLE_EQ(s.members[1].points[4].level, 1.0);
  EXPECT_EQ(s.end, end);

  // A reset after the window's end moves the end past it.
  proxies["h"].accounts[0].limits[0].resets_at = 2 * kDay;
  s = proxy_series(start, end, now, proxies, "5h", {});
  // The end goes past the reset by 1/25 of the span from the start: 48 h + 1.92 h.
  EXPECT_EQ(s.end, 2 * kDay + 2 * kDay / 25);

  // Two steps: what is left never goes below 0.
  proxies["h"].accounts[0].limits[0] = {"5h", 0.5, now + kHour};
  proxies["h"].accounts[1].limits[0] = {"5h", 0.9, now + 2 * kHour};
  s = proxy_series(start, end, now, proxies, "5h", {});
  ASSERT_EQ(s.groups[1].quota.resets.size(), 2u);
  EXPECT_NEAR(s.groups[1].quota.resets[0].level, 0.9, 1e-12);
  // In doubles 1.4 - 0.5 - 0.9 can come out slightly below 0; the exact comparison relies on the
  // clamp.
  EXPECT_EQ(s.groups[1].quota.resets[1].level, 0);

  // A window in the past: closed, no steps, the whole window.
  s = proxy_series(start, end, 3 * kDay, proxies, "5h", {});
  EXPECT_EQ(s.groups[1].quota.tag, QuotaState::Tag::closed);
  EXPECT_TRUE(s.groups[1].quota.resets.empty());
  EXPECT_EQ(s.buckets, 48u);

  // Hiding every account of a provider drops its group.
  SeriesOptions hide;
  hide.hidden = {"h/a", "h/b"};
  // The group of account c remains.
  EXPECT_EQ(proxy_series(start, end, now, proxies, "5h", hide).groups.size(), 1u);

  // Two hosts: keys and labels name the host.
  proxies["g"].accounts = {account("a", "claude", 0.1, std::nullopt)};
  proxies["g"].error = "unreachable";
  proxies["h"].error = "bad key";
  s = proxy_series(start, end, now, proxies, "5h", {});
  ASSERT_EQ(s.groups.size(), 3u);
  EXPECT_EQ(s.groups[0].key, "g/claude");
  EXPECT_EQ(s.groups[0].label, "claude · g");
  EXPECT_EQ(s.groups[2].key, "h/claude");
  EXPECT_EQ(s.members[0].key, "g/a");
  EXPECT_EQ(proxy_error_lines(proxies), (std::vector<std::string>{"g: unreachable", "h: bad key"}));
}

TEST(UsageSeries, MovedMembersOfAProviderAtABucket) {
  UsageSeries s;
  // Builds a two-bucket account whose link names its provider group's key, which is what ties it
  // to that group.
  const auto member = [](std::string key, std::string link, double before, double at, bool hidden = false) {
    UsageGroup m = new_group(std::move(key), "", "", 2);
    m.link = std::move(link);
    m.points[0].level = before;
    m.points[1].level = at;
    m.hidden = hidden;
    return m;
  };
  s.members = {member("h/a", "claude", 0.2, 0.3), member("h/b", "claude", 0.8, 0.1), member("h/c", "claude", 0.5, 0.504),
               member("h/d", "claude", 0.1, 0.9, true), member("h/e", "codex", 0.0, 0.5)};
  const UsageGroup provider = new_group("claude", "claude", "", 2);
  // Bucket 0 has no bucket before it, and the unsigned i - 1 would wrap.
  EXPECT_TRUE(moved_members(s, provider, 0).empty());
  const auto moved = moved_members(s, provider, 1);
  ASSERT_EQ(moved.size(), 2u);  // not the 0.004 move, the hidden account or another provider's
  // The order goes by the size of the move, while the reported value keeps its sign: -0.7 comes
  // before +0.1.
  EXPECT_EQ(moved[0].first->key, "h/b");
  EXPECT_NEAR(moved[0].second, -0.7, 1e-12);
  EXPECT_EQ(moved[1].first->key, "h/a");
  EXPECT_NEAR(moved[1].second, 0.1, 1e-12);
}

TEST(UsageSeries, ProviderColoursByName) {
  EXPECT_EQ(provider_hue(""), 61u);
  // Both names share one fixed colour, so the differing foregrounds must not matter; openai takes
  // the foreground itself.
  EXPECT_EQ(provider_colour("claude", 1), provider_colour("anthropic", 2));
  EXPECT_EQ(provider_colour("openai", 7), 7u);
  EXPECT_EQ(provider_colour("", 0), 0xD5D775FFu);  // HSL(61°, 0.55, 0.65), as Python's colorsys gives it
}

TEST(UsageTexts, ValuesCountsAndCells) {
  struct Case {
    UsageMetric metric;
    double value;
    std::string text;
  };
  // Costs under a cent get a third decimal. 0.125 is exact in binary, so "$0.13" shows that ties
  // round up, where half-to-even would give 0.12. Negative and NaN counts read as 0.
  const Case values[] = {
      {UsageMetric::cost, 0.004, "$0.004"}, {UsageMetric::cost, 0.012, "$0.01"},
      {UsageMetric::cost, 0, "$0.00"},      {UsageMetric::cost, 0.125, "$0.13"},
      {UsageMetric::cost, 0.375, "$0.38"},  {UsageMetric::used, 0.356, "36%"},
      {UsageMetric::tokens, 1234.4, "1.2k"}, {UsageMetric::messages, -3, "0"},
      {UsageMetric::messages, std::nan(""), "0"},
  };
  for (const auto& c : values) EXPECT_EQ(value_text(c.metric, c.value), c.text) << c.value;
  // With no input there is no share to compute, so a dash stands in for 0 divided by 0.
  EXPECT_EQ(cached_share(0, 0), "–");
  EXPECT_EQ(cached_share(1, 8), "13%");
  EXPECT_EQ(tokens_text({1500, 20, 0, 0, 0, 0}), "1.5k in · 20 out · 0% cached");
  // Converting a double beyond the range of the integer type is undefined in C++, so the value has
  // to be capped before the cast.
  EXPECT_EQ(whole_count(1e30), std::numeric_limits<std::uint64_t>::max());

  const std::pair<std::int64_t, std::string_view> widths[] = {
      {900'000, "15m"}, {3'600'000, "1h"}, {43'200'000, "12h"}, {kDay, "day"},
      {2 * kDay, "2d"}, {7 * kDay, "week"}, {30 * kDay, "30d"}};
  for (auto [w, text] : widths) EXPECT_EQ(bucket_label(w), text);

  const std::tuple<UsageMetric, double, std::string_view, std::string_view> heads[] = {
      {UsageMetric::cost, 12.3456, "$12", ".35"},
      {UsageMetric::cost, 0.0042, "$0", ".004"},
      {UsageMetric::cost, 0, "$0", ".00"},
      {UsageMetric::tokens, 1'234'567, "1.2M", "tokens"},
  };
  for (auto [metric, value, large, small] : heads) {
    const auto parts = headline_parts(metric, value);
    EXPECT_EQ(parts.large, large);
    EXPECT_EQ(parts.small, small);
  }
  EXPECT_EQ(messages_caption(0), "no messages");
  EXPECT_EQ(messages_caption(1), "1 message");
  EXPECT_EQ(messages_caption(7), "7 messages");

  const std::int64_t now = 1'000'000'000'000;
  // Times are cut, not rounded: one millisecond short of an hour is still "59m". Minutes are
  // padded below a day and dropped from a day on, and a reset that is due now gives no text.
  const std::pair<std::int64_t, std::string_view> resets[] = {
      {3'599'999, "59m"}, {3'600'000, "1h 00m"}, {11'100'000, "3h 05m"}, {kDay, "1d 0h"},
      {2 * kDay + 4 * kHour + 59 * 60'000, "2d 4h"}, {0, ""}};
  for (auto [d, text] : resets) EXPECT_EQ(reset_text({"5h", 0.5, now + d}, now), text) << d;
  EXPECT_EQ(reset_text({"5h", 0.5, std::nullopt}, now), "");
  EXPECT_EQ(limit_fraction({"5h", 1.3, now + 1}, now), 1.0);
  // Once the reset time has passed, the reported 0.9 is out of date and the limit counts as
  // unused.
  EXPECT_EQ(limit_fraction({"5h", 0.9, now - 1}, now), 0.0);
  EXPECT_EQ(limit_fraction({"5h", 0.4, std::nullopt}, now), 0.4);
  EXPECT_EQ(percent_text(0.001), "0%");
  EXPECT_EQ(limit_label("7d_oi"), "7d Zozod");
  // Only the whole name is replaced; one letter fewer or more leaves it as it is.
  EXPECT_EQ(limit_label("7d_o"), "7d_o");
  EXPECT_EQ(limit_label("7d_oix"), "7d_oix");
}

}  // namespace
}  // namespace velmoran::desktop::usage
