/*
 * Walks the items in order and returns a copy of the code from the first that passes each test; an
 * item that fails one gives way to the next.
 */
#include "driver/contract/refusal_text.hpp"

#include <boost/json/object.hpp>

#include <string_view>

namespace quv::contract {

std::optional<std::string> refusal_code_from_text(std::span<const boost::json::value> content) {
  constexpr std::string_view kOpen = "refused (";
  for (const auto& item : content) {
    const auto* o = item.if_object();
    const auto* text = o ? o->if_contains("text") : nullptr;
    if (!text || !text->is_string()) continue;
    const std::string_view t = text->get_string();
    if (!t.starts_with(kOpen)) continue;
    // The search starts after the nine-character opening. For "refused (c): z" it finds position
    // 10, which leaves one character, c; for "refused (): empty" the code is an empty string, not
    // nullopt.
    const auto close = t.find("):", kOpen.size());
    if (close == std::string_view::npos) continue;
    return std::string(t.substr(kOpen.size(), close - kOpen.size()));
  }
  return std::nullopt;
}

}  // namespace quv::contract
