/*
 * Derives a thread's default name by going through a prompt line by line to the first with
 * anything left after trimming, then keeping at most 80 whole characters of it.
 */
#include "protocol/thread_summary.hpp"

#include "base/text.hpp"

namespace velmoran::protocol {

std::optional<std::string> default_thread_name(std::string_view text) {
  constexpr std::size_t kMaxChars = 80;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // Trimming also takes the carriage return of a CR LF line end.
    line = text::trim(line);
    if (line.empty()) continue;
    std::size_t chars = 0;
    std::size_t cut = 0;
    for (; cut < line.size(); ++cut) {
      // UTF-8 continuation bytes aren't counted, so the break falls on the first byte of character
      // 81.
      bool starts_char = (static_cast<unsigned char>(line[cut]) & 0xC0) != 0x80;
      if (starts_char && chars++ == kMaxChars) break;
    }
    return std::string(line.substr(0, cut));
  }
  return std::nullopt;
}

}  // namespace velmoran::protocol
