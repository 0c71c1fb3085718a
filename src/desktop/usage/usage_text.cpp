/*
 * Turns the numbers behind the usage charts and the proxy limits into short display strings. The
 * functions keep no state, and the ones that print dates also depend on the machine's time zone
 * through format_local. Counts held as doubles go through whole_count before format_count, which
 * keeps the integer cast in range. Times and widths are in milliseconds.
 */
#include "desktop/usage/usage_text.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "desktop/shell/counts.hpp"
#include "desktop/shell/labels.hpp"
#include "desktop/usage/usage_time.hpp"

namespace velmoran::desktop::usage {

using shell::format_cost;
using shell::format_count;

namespace {
constexpr std::int64_t kDayMs = 86'400'000;
}

std::uint64_t whole_count(double value) {
  // Negated so that NaN, which fails every comparison, also ends here.
  if (!(value > 0)) return 0;
  const double rounded = std::round(value);
  // The literal has no exact double and becomes 2^64, the first value the cast below could not
  // hold.
  if (rounded >= 18'446'744'073'709'551'615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::string percent_text(double fraction) { return fmt::format("{}%", static_cast<std::int64_t>(std::round(fraction * 100))); }

std::string value_text(UsageMetric metric, double value) {
  switch (metric) {
    case UsageMetric::cost: {
      // Ticks of a cost scale fall on exact halves of a cent ($0.125 of a
      // $0.50 scale): halves round away from zero, not to even.
      const bool small = value > 0 && value < 0.01;
      // A third place keeps amounts under a cent visible: 0.004 × 1000 rounds to 4 and prints
      // "$0.004". Zero is not small and prints "$0.00".
      const double places = small ? 1000 : 100;
      return fmt::format("${:.{}f}", std::round(value * places) / places, small ? 3 : 2);
    }
    case UsageMetric::used: return percent_text(value);
    default: return format_count(whole_count(value));
  }
}

std::string cached_share(std::uint64_t cached, std::uint64_t tokens_in) {
  if (tokens_in == 0) return "–";
  return percent_text(static_cast<double>(cached) / static_cast<double>(tokens_in));
}

std::string tokens_text(const UsagePoint& p) {
  return format_count(p.tokens_in) + " in · " + format_count(p.output) + " out · " + cached_share(p.cached, p.tokens_in) +
         " cached";
}

std::string bucket_label(std::int64_t w) {
  // Tested before the day branch, which would call this width "7d".
  if (w == 604'800'000) return "week";
  if (w == kDayMs) return "day";
  if (w >= kDayMs) return std::to_string(w / kDayMs) + "d";
  if (w < 3'600'000) return std::to_string(w / 60'000) + "m";
  return std::to_string(w / 3'600'000) + "h";
}

std::string messages_caption(std::uint64_t messages) {
  if (messages == 1) return "1 message";
  if (messages == 0) return "no messages";
  return std::to_string(messages) + " messages";
}

HeadlineParts headline_parts(UsageMetric metric, double value) {
  if (metric == UsageMetric::cost) {
    const std::string text = format_cost(value);
    const auto dot = text.find('.');
    if (dot == std::string::npos) return {text, "", false};
    // The point stays with the second part: "$12.34" splits into "$12" and ".34".
    return {text.substr(0, dot), text.substr(dot), false};
  }
  return {format_count(whole_count(value)), std::string(metric_name(metric)), true};
}

std::string window_label(std::int64_t s, std::int64_t e) {
  // The limit is 30.5 days: a 30-day window still shows clock times, a longer one only dates.
  if (e - s < 2'635'200'000) {
    if (same_local_date(s, e)) return format_local(s, "%b %-d %H:%M") + " – " + format_local(e, "%H:%M");
    return format_local(s, "%b %-d %H:%M") + " – " + format_local(e, "%b %-d %H:%M");
  }
  // The end is exclusive, so e - 1 names the last day covered; a window ending at midnight would
  // otherwise name the day after.
  if (same_local_date(s, e - 1)) return format_local(s, "%b %-d");
  return format_local(s, "%b %-d") + " – " + format_local(e - 1, "%b %-d");
}

std::string hover_title(std::int64_t b, std::int64_t size, bool cumulative) {
  if (size < kDayMs) {
    if (cumulative) return "Through " + format_local(b + size, "%b %-d %H:%M");
    return format_local(b, "%b %-d %H:%M") + " – " + format_local(b + size, "%H:%M");
  }
  return (cumulative ? "Through " : "") + format_local(b, "%a, %b %-d");
}

double limit_fraction(const protocol::ProxyLimit& limit, std::int64_t now) {
  const double f = limit.resets_at && *limit.resets_at <= now ? 0.0 : limit.used;
  // Has to come before the clamp, which would hand NaN back unchanged.
  if (std::isnan(f)) return 0;
  return std::clamp(f, 0.0, 1.0);
}

std::string reset_text(const protocol::ProxyLimit& limit, std::int64_t now) {
  if (!limit.resets_at || *limit.resets_at <= now) return {};
  const std::int64_t d = *limit.resets_at - now;  // both are real instants: no overflow past the year 292 million
  // Whole minutes, rounded down. 187,200,000 ms are 3120 minutes: 2 days, then 3120 % 1440 = 240
  // minutes, shown as "2d 4h".
  const std::int64_t m = d / 60'000;
  if (d < 3'600'000) return fmt::format("{}m", m);
  if (d < kDayMs) return fmt::format("{}h {:02}m", d / 3'600'000, m % 60);
  return fmt::format("{}d {}h", d / kDayMs, (m % 1440) / 60);
}

std::string reset_tooltip(const protocol::ProxyLimit& limit, std::int64_t now) {
  if (!limit.resets_at || *limit.resets_at <= now) return {};
  const std::int64_t at = *limit.resets_at;
  return "Starts over " + format_local(at, same_local_date(at, now) ? "%H:%M" : "%a %H:%M");
}

std::string limit_label(std::string_view name) { return name == "7d_oi" ? "7d Zozod" : std::string(name); }

}  // namespace velmoran::desktop::usage
