/*
 * Turns names, costs, durations, model ids and paths into the short texts shown in panes, without
 * shared state. Durations of a second or more go on to the long form, so both formatters agree
 * there. The functions that return a string_view point into their argument, whose text must
 * outlive the result.
 */
#include "desktop/shell/labels.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace velmoran::desktop::shell {

std::string thread_label(const std::optional<std::string>& name) {
  if (!name) return "Untitled";
  std::string out;
  out.reserve(name->size());
  // next_code_point moves i past what it read, so the bytes from..i are one code point and are
  // copied unchanged.
  for (std::size_t i = 0; i < name->size();) {
    const std::size_t from = i;
    const char32_t cp = text::next_code_point(*name, i);
    const bool bidi_control = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    if (!bidi_control) out.append(*name, from, i - from);
  }
  return out;
}

std::string isolated_thread_label(const std::optional<std::string>& name) {
  // Cleaning comes first: a pop control left in the name could close the isolate early.
  return "\u2068" + thread_label(name) + "\u2069";
}

std::string format_cost(double dollars) {
  if (dollars > 0 && dollars < 0.01) return fmt::format("${:.3f}", dollars);
  return fmt::format("${:.2f}", dollars);
}

std::string format_duration(std::int64_t ms) {
  ms = std::max<std::int64_t>(ms, 0);
  if (ms < 100) return std::to_string(ms) + "ms";
  if (ms < 1000) {
    // Hundredths are cut, not rounded, so 999 gives "0.99s" and never a full second. Here ms is at
    // least 100, so there are two digits and the first is not zero: 100 gives "10", then "0.1s".
    std::string digits = std::to_string(ms / 10);
    while (digits.ends_with('0')) digits.pop_back();
    return "0." + digits + "s";
  }
  return format_long_duration(ms);
}

std::string format_long_duration(std::int64_t ms) {
  const std::int64_t s = std::max<std::int64_t>(ms, 0) / 1000;
  const auto two = [](std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m " + two(s % 60) + "s";
  // For 7,620,000 ms, s is 7620: 2 hours and 420 seconds left, hence "2h 07m".
  return std::to_string(s / 3600) + "h " + two((s % 3600) / 60) + "m";
}

std::string_view model_chip_label(std::string_view model) {
  const std::size_t slash = model.rfind('/');
  return slash == std::string_view::npos ? model : model.substr(slash + 1);
}

std::string proxy_outdated_text(const protocol::ProxyUpdate& update, std::optional<std::string_view> host) {
  return fmt::format("CLIProxyAPI {}{} is outdated: update it to {}", update.running,
                     host ? fmt::format(" on {}", *host) : std::string(), update.latest);
}

std::string_view last_path_component(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t sep = path.find_last_of("/\\", end - 1);
    const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    // An empty piece, as after a trailing separator, moves end back to that separator and the
    // search repeats. "///" runs down to zero and is returned whole.
    if (begin < end) return path.substr(begin, end - begin);
    if (sep == std::string_view::npos) break;
    end = sep;
  }
  return path;
}

}  // namespace velmoran::desktop::shell
