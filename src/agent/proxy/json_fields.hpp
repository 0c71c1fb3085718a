#pragma once

// Reading the proxy's JSON events and answers, where any member may be
// missing or of another type than asked for.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace velmoran::agent::proxy {

inline std::optional<json::View> member(std::optional<json::View> v, std::string_view key) {
  if (!v || !v->is_object()) return std::nullopt;
  return v->find(key);
}

// Empty unless the member is a string.
inline std::string_view text_field(std::optional<json::View> v, std::string_view key) {
  auto m = member(v, key);
  return m && m->is_string() ? m->text() : std::string_view();
}

// Present only for an integer that fits 64 bits unsigned.
inline std::optional<std::uint64_t> count_field(std::optional<json::View> v, std::string_view key) {
  auto m = member(v, key);
  if (m && m->type() == json::Type::u64) return m->as_u64();
  return std::nullopt;
}

// Codes 33 to 126: what a session key may hold to go into a header.
inline bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// A header value the proxy sent that is fit to read as text: tabs and codes
// 32 to 126.
inline bool header_text(std::string_view s) {
  for (unsigned char c : s) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  }
  return true;
}

}  // namespace velmoran::agent::proxy
