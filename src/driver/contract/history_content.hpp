#pragma once

// The screen that keeps tool content out of history events: what a user
// typed, read or was shown never goes into the history, only that a tool
// ran.

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace quv::contract {

// True when the event data carries content anywhere: a member named after
// content (args, arguments, result, content, text, clipboard, path, url,
// title, screenshot, image, tree, selector, detail, keystroke, password,
// credential, token), or ending in "_" and such a name, ASCII case
// ignored; or a string longer than 256 bytes.
bool history_content_found(const boost::json::value& data);

// What a history tool's consent covers: the scope
// {"kind":"computer_history","operation":…} and the sentence the user is
// asked; none for any other tool.
struct HistoryConsent {
  boost::json::value scope;
  std::string_view text;
};
std::optional<HistoryConsent> history_consent_text(std::string_view tool);

}  // namespace quv::contract
