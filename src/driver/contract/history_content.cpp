/*
 * Walks event data depth first and stops at the first member name or string that counts as
 * content. Names are judged before values, so a telling key is enough whatever it holds. A
 * separate lookup gives the consent scope and sentence for two history tools.
 */
#include "driver/contract/history_content.hpp"

#include <boost/json/object.hpp>
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace quv::contract {

namespace {

// Entries must be lower case, because keys are lowered before they are compared.
constexpr std::array<std::string_view, 18> kContentWords = {
    "args",  "arguments", "result",   "content",  "text",      "clipboard",
    "path",  "url",       "title",    "screenshot", "image",   "tree",
    "selector", "detail", "keystroke", "password", "credential", "token"};

bool names_content(std::string_view key) {
  const std::string name = velmoran::text::ascii_lower(key);
  std::string_view n = name;
  return std::any_of(kContentWords.begin(), kContentWords.end(), [&](std::string_view word) {
    if (n == word) return true;
    // For "window_title" the index is 12 - 5 - 1 = 6, the underscore; for "subtitle" it is 2, a
    // "b", so no match. The size test comes first to keep the subtraction from wrapping.
    return n.size() > word.size() && n.ends_with(word) && n[n.size() - word.size() - 1] == '_';
  });
}

}  // namespace

bool history_content_found(const boost::json::value& data) {
  if (const auto* o = data.if_object()) {
    return std::any_of(o->begin(), o->end(), [](const auto& m) {
      return names_content(m.key()) || history_content_found(m.value());
    });
  }
  if (const auto* a = data.if_array()) {
    return std::any_of(a->begin(), a->end(), [](const auto& v) { return history_content_found(v); });
  }
  if (const auto* s = data.if_string()) return s->size() > 256;
  return false;
}

std::optional<HistoryConsent> history_consent_text(std::string_view tool) {
  auto scope = [](std::string_view operation) {
    return boost::json::value(boost::json::object{{"kind", "computer_history"}, {"operation", operation}});
  };
  if (tool == "history_query") return HistoryConsent{scope("query"), "Allow Quv to read encrypted Computer History metadata"};
  if (tool == "history_status") return HistoryConsent{scope("status"), "Allow Quv to inspect Computer History status"};
  return std::nullopt;
}

}  // namespace quv::contract
