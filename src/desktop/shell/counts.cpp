/*
 * Shortens a count to a number with k, M or B, taking the largest unit that the count reaches.
 */
#include "desktop/shell/counts.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

namespace velmoran::desktop::shell {

std::string format_count(std::uint64_t count) {
  if (count < 1000) return std::to_string(count);
  constexpr std::pair<double, const char*> kUnits[] = {{1e9, "B"}, {1e6, "M"}, {1e3, "k"}};
  for (const auto& [unit, suffix] : kUnits) {
    const double scaled = static_cast<double>(count) / unit;
    if (scaled < 1) continue;
    char buf[32];
    // From 9.95 on, one decimal would round to "10.0", so 9949 gives "9.9k" and 9950 gives "10k".
    if (scaled < 9.95) {
      std::snprintf(buf, sizeof buf, "%.1f%s", scaled, suffix);
    } else {
      std::snprintf(buf, sizeof buf, "%.0f%s", std::round(scaled), suffix);
    }
    return buf;
  }
  return std::to_string(count);
}

}  // namespace velmoran::desktop::shell
