#pragma once

// browser_type: text written into a focused, enabled, writable field of a
// bound tab through the DevTools Input domain, as one inserted text or as
// paced keystrokes, with the focus readiness that key events need in a tab
// that is not in front, a trailing line feed pressed as Enter on a
// single-line input, and replacement through the field's selection.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "driver/browser/cdp/socket.hpp"
#include "driver/browser/engine.hpp"
#include "driver/engine/pipeline.hpp"

namespace quv::browser {

enum class EnterState : std::uint8_t { none, started, pressed };

// One node's handles in the session of its frame.
struct TypingNode {
  cdp::CdpSocketRef socket;
  std::string session_id;
  std::int64_t backend_node_id = 0;
  std::string object_id;
};

boost::json::object enter_key_event(std::string_view type);
// keyDown, char and keyUp of one character (never a line feed).
std::vector<boost::json::object> character_key_events(std::string_view character);
std::vector<boost::json::object> delete_key_events();

std::optional<std::string> node_object_id(const velmoran::Result<boost::json::value>& reply);
std::optional<bool> script_bool_result(const velmoran::Result<boost::json::value>& reply);

// Emulation on and the node proven the focused element of a focused
// document; on failure emulation is off again.
boost::asio::awaitable<std::optional<std::string>> await_focus_ready(velmoran::time::Clock& clock, TypingNode node);
// The whole content selected: how many characters, or why not.
boost::asio::awaitable<velmoran::Result<std::uint64_t>> select_ref_content(TypingNode node);
boost::asio::awaitable<velmoran::Result<void>> press_enter_key(TypingNode node, EnterState& state);

engine::ToolDescriptor browser_type_descriptor();
// `scope`: the call's, none outside the engine.
boost::asio::awaitable<engine::ToolResult> browser_type_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                             boost::json::value arguments);

}  // namespace quv::browser
