#include "driver/contract/session_label.hpp"

#include <vector>

#include "base/text.hpp"

namespace quv::contract {

namespace {

constexpr std::size_t kShownCharacters = 28;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string> normalize_session_label(std::string_view label) {
  std::vector<char32_t> kept;
  bool space_pending = false;
  for (std::size_t i = 0; i < label.size();) {
    const char32_t c = velmoran::text::next_code_point(label, i);
    if (is_control(c)) continue;
    if (is_space(c)) {
      space_pending = !kept.empty();
      continue;
    }
    if (space_pending) kept.push_back(U' ');
    space_pending = false;
    kept.push_back(c);
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() > kShownCharacters) {
    kept.resize(kShownCharacters - 1);
    kept.push_back(U'\u2026');
  }
  std::string out;
  for (char32_t c : kept) velmoran::text::append_utf8(out, c);
  return out;
}

std::string session_label_refusal(std::string_view label) {
  if (label.size() > kMaxSessionLabelBytes) {
    return "a session label can't be longer than " + std::to_string(kMaxSessionLabelBytes) +
           " bytes; use a shorter one";
  }
  return "a session label can't hold a NUL character";
}

}  // namespace quv::contract
