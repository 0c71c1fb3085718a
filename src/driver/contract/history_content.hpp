#pragma once

// The screen that keeps tool content out of history events: what a user
// typed, read or was shown never goes into the history, only that a tool
// ran.

#include <boost/json/value.hpp>

namespace quv::contract {

// True when the event data carries content anywhere: a member named after
// content (args, arguments, result, content, text, clipboard, path, url,
// title, screenshot, image, tree, selector, detail, keystroke, password,
// credential, token), or ending in "_" and such a name, ASCII case
// ignored; or a string longer than 256 bytes.
bool history_content_found(const boost::json::value& data);

}  // namespace quv::contract
