#include "driver/snapshots/sanitize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quv::snapshots {

namespace {

constexpr std::array<std::string_view, 10> kNames = {
    "text",          "invoke",         "tool_use",        "parameter", "tool_call", "antml:invoke",
    "function_call", "function_calls", "antml:parameter", "antml:function_calls"};

std::size_t without_trailing_space(std::string_view text, std::size_t end) {
  while (end > 0) {
    const std::size_t n = velmoran::text::trailing_white_space(text.substr(0, end));
    if (n == 0) break;
    end -= n;
  }
  return end;
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (velmoran::text::leading_white_space(s.substr(i)) > 0) return true;
  }
  return false;
}

// Whether the byte ends an opening tag's name: ASCII white space or ">"
// (133 and 160 are continuation bytes in UTF-8 and never follow a name).
bool ends_name(unsigned char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == '>'; }

bool has_opening_tag(std::string_view before, std::string_view name) {
  const std::string haystack = velmoran::text::ascii_lower(before);
  const std::string needle = "<" + velmoran::text::ascii_lower(name);
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
    const std::size_t after = at + needle.size();
    if (after == haystack.size() || ends_name(static_cast<unsigned char>(haystack[after]))) return true;
  }
  return false;
}

}  // namespace

std::string_view strip_trailing_protocol_tags(std::string_view text) {
  std::size_t end = without_trailing_space(text, text.size());
  if (end == 0) return text;
  std::optional<std::size_t> cut;
  for (;;) {
    end = without_trailing_space(text, end);
    if (end == 0 || text[end - 1] != '>') break;
    const std::size_t open = text.substr(0, end).rfind("</");
    if (open == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 2, end - 1 - (open + 2));
    if (name.empty() || has_white_space(name)) break;
    if (std::none_of(kNames.begin(), kNames.end(),
                     [&](std::string_view known) { return velmoran::text::ascii_iequals(known, name); })) {
      break;
    }
    if (has_opening_tag(text.substr(0, open), name)) break;
    cut = open;
    end = open;
  }
  if (!cut) return text;
  const std::string_view kept = text.substr(0, without_trailing_space(text, *cut));
  velmoran::log::warn("quv-driver::sanitize",
                      fmt::format("type_text: stripped {} byte(s) of trailing agent-protocol closing tags from text "
                                  "payload. Likely an LLM hallucinating its own tool-invocation tags into the "
                                  "parameter content. Original length: {}, kept: {}.",
                                  text.size() - kept.size(), text.size(), kept.size()));
  return kept;
}

}  // namespace quv::snapshots
