#pragma once

// Cutting tool outputs to what goes back to the model: at most 2,000 lines
// and 51,200 bytes, keeping either the head or the tail.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmoran::agent::tools {

inline constexpr std::uint64_t MAX_LINES = 2000;
inline constexpr std::uint64_t MAX_BYTES = 51200;

enum class TruncatedBy : std::uint8_t { lines, bytes, none };

struct TruncationResult {
  std::string content;
  std::uint64_t total_lines = 0;
  std::uint64_t output_lines = 0;
  bool last_line_partial = false;
  bool first_line_exceeds_limit = false;
  TruncatedBy truncated_by = TruncatedBy::none;
};

TruncationResult truncate_head(std::string_view text);
TruncationResult truncate_tail(std::string_view text);

// "1023B", "1.5KB", "1.0MB".
std::string format_size(std::uint64_t bytes);

}  // namespace velmoran::agent::tools
