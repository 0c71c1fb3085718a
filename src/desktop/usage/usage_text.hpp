#pragma once

// The texts of the Usage view: values, counts, bucket widths, window and
// hover titles, headline parts, and the proxy limit cells' texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/usage/usage_series.hpp"
#include "protocol/proxy.hpp"

namespace velmoran::desktop::usage {

// "$0.50", "$0.004"; "37%"; counts through format_count.
std::string value_text(UsageMetric metric, double value);
// ⌊cached ÷ tokens_in × 100⌉ "%", or "–" without input.
std::string cached_share(std::uint64_t cached, std::uint64_t tokens_in);
std::string tokens_text(const UsagePoint& point);
// Rounded to a whole count: negative and NaN give 0, too large the largest.
std::uint64_t whole_count(double value);
std::string bucket_label(std::int64_t width);
std::string messages_caption(std::uint64_t messages);

// The big number, cut at "." for cost; the unit after a count.
struct HeadlineParts {
  std::string large, small;
  bool unit = false;  // small is a unit (smaller type, spaced)
};
HeadlineParts headline_parts(UsageMetric metric, double value);

// Window [start, end) in local time.
std::string window_label(std::int64_t start, std::int64_t end);
std::string hover_title(std::int64_t bucket_start, std::int64_t bucket, bool cumulative);

// A limit cell: its fraction (0 once the reset passed), the time until it
// starts over ("7m", "3h 05m", "2d 4h"; empty when none) and its tooltip.
double limit_fraction(const protocol::ProxyLimit& limit, std::int64_t now);
std::string reset_text(const protocol::ProxyLimit& limit, std::int64_t now);
std::string reset_tooltip(const protocol::ProxyLimit& limit, std::int64_t now);
std::string percent_text(double fraction);  // round(f × 100) "%"
std::string limit_label(std::string_view name);
inline constexpr std::string_view kNoLimitsTooltip =
    "The proxy learns an account's limits from its replies, and has had none from this one since it started";

}  // namespace velmoran::desktop::usage
