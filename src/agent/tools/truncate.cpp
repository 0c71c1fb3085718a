/*
 * Cuts long text to a limit of lines and bytes, keeping either its start or its end, and reports
 * what was kept and which limit cut it. Both cuts split the text into views, return it whole if it
 * fits, and otherwise gather lines until a limit is met and join them again. The views point into
 * the caller's text, which must outlive them; the result holds its own copy.
 */
#include "agent/tools/truncate.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace velmoran::agent::tools {

namespace {

// Lines split at "\n"; a final "\n" starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\n\nb\n" gives "a", "" and "b"; empty text gives no lines.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The last `budget` bytes of a line, starting on a character boundary.
std::string_view line_tail(std::string_view line, std::size_t budget) {
  // The cut moves forward past continuation bytes, so the tail may be a little shorter than the
  // budget but does not start inside a character.
  std::size_t start = line.size() > budget ? line.size() - budget : 0;
  while (start < line.size() && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) ++start;
  return line.substr(start);
}

// Whether a line holds only ASCII blanks; a vertical tab or a no-break
// space counts as content.
bool only_blanks(std::string_view line) { return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

std::string join(std::vector<std::string_view>::const_iterator first,
                 std::vector<std::string_view>::const_iterator last) {
  std::string out;
  for (auto it = first; it != last; ++it) {
    if (it != first) out += '\n';
    out.append(*it);
  }
  return out;
}

// Returns the whole text when it needs no cut.
bool fits(std::string_view text, std::size_t lines, TruncationResult& result) {
  // Set even when the text does not fit, as the callers go on to fill the same result.
  result.total_lines = lines;
  if (text.size() > MAX_BYTES || lines > MAX_LINES) return false;
  result.content.assign(text);
  result.output_lines = lines;
  return true;
}

}  // namespace

TruncationResult truncate_head(std::string_view text) {
  auto lines = split_lines(text);
  TruncationResult result;
  if (fits(text, lines.size(), result)) return result;
  // front() is valid here: text that does not fit is not empty and so has a line. If the first
  // line alone is too long, no content is returned, only the flag.
  if (lines.front().size() > MAX_BYTES) {
    result.first_line_exceeds_limit = true;
    result.truncated_by = TruncatedBy::bytes;
    return result;
  }
  std::size_t bytes = 0;
  std::size_t kept = 0;
  result.truncated_by = TruncatedBy::lines;
  for (; kept < lines.size() && kept < MAX_LINES; ++kept) {
    // Every line but the first also costs its "\n": lines of 3 and 4 bytes take 3 + 1 + 4 = 8.
    std::size_t add = lines[kept].size() + (kept > 0 ? 1 : 0);
    if (bytes + add > MAX_BYTES) {
      result.truncated_by = TruncatedBy::bytes;
      break;
    }
    bytes += add;
  }
  result.content = join(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(kept));
  result.output_lines = kept;
  return result;
}

TruncationResult truncate_tail(std::string_view text) {
  auto lines = split_lines(text);
  TruncationResult result;
  if (fits(text, lines.size(), result)) return result;
  std::vector<std::string_view> kept;  // last line first
  std::size_t bytes = 0;
  bool all_blank = true;
  result.truncated_by = TruncatedBy::lines;
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < MAX_LINES; ++it) {
    std::size_t sep = kept.empty() ? 0 : 1;
    if (bytes + sep + it->size() > MAX_BYTES) {
      result.truncated_by = TruncatedBy::bytes;
      // The min keeps the unsigned subtraction from wrapping when the bytes are already used up
      // and no room is left for the separator.
      std::size_t budget = MAX_BYTES - bytes - std::min(sep, MAX_BYTES - bytes);
      // Part of a line is taken only if the result would otherwise be empty or blank. With a limit
      // of 10, a 20-byte line followed by one empty line has a budget of 10 - 0 - 1 = 9 and gives
      // its last 9 bytes.
      bool take_part = kept.empty() || (all_blank && !only_blanks(*it) && budget > 0);
      if (take_part) {
        kept.push_back(line_tail(*it, budget));
        result.last_line_partial = true;
      }
      break;
    }
    bytes += sep + it->size();
    all_blank = all_blank && only_blanks(*it);
    kept.push_back(*it);
  }
  // Gathered from the end, so put back in reading order before the join.
  std::reverse(kept.begin(), kept.end());
  result.content = join(kept.begin(), kept.end());
  result.output_lines = kept.size();
  return result;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  // The unit is chosen before rounding: 1536 gives "1.5KB", and 1048575 gives "1024.0KB", not
  // "1.0MB".
  if (bytes < 1024 * 1024) return fmt::format("{:.1f}KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f}MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

}  // namespace velmoran::agent::tools
