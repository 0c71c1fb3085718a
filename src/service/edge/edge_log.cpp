/*
 * Writes log records at or above a chosen level to stderr as text.
 */
#include "service/edge/edge_log.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace velmoran::service::edge {

LogSink stderr_log(Level least) {
  return [least](Level level, std::string_view target, std::string_view message,
                 const std::vector<Field>& fields) {
    if (level < least) return;
    // The level's number picks the name, so the order must follow Level's.
    static constexpr std::string_view names[] = {"DEBUG", "INFO", "WARN"};
    std::string line = fmt::format("{} {}: {}", names[static_cast<int>(level)], target, message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
    line += '\n';
    // A single call keeps records from concurrent threads from mixing.
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

}  // namespace velmoran::service::edge
