#include "driver/sdk/envelope.hpp"

#include <algorithm>

namespace quv::sdk {

std::string unix_ms_text(UnixMs v) {
  if (v.ms == 0) return "0";
  std::string out;
  for (auto n = v.ms; n; n /= 10) out += static_cast<char>('0' + static_cast<int>(n % 10));
  std::ranges::reverse(out);
  return out;
}

boost::json::value acknowledgement() { return boost::json::object{{"ok", true}}; }

bool is_remote_callable_tool(std::string_view name) {
  static constexpr std::string_view kTools[] = {
      "click",          "drag",           "scroll",          "move_cursor",       "type_text",
      "press_key",      "hotkey",         "list_windows",    "get_window_state",  "set_window_frame",
      "invoke_menu",    "get_desktop_state", "get_screen_size", "get_cursor_position", "clipboard_read",
      "clipboard_write", "verify_state",  "get_agent_cursor_state", "set_agent_cursor_theme",
      "set_agent_cursor_motion", "set_agent_cursor_enabled"};
  return std::ranges::find(kTools, name) != std::end(kTools);
}

DriverReplyEnvelope refused_reply(std::string request_id, const Refusal& refusal, std::string_view operation) {
  DriverReplyEnvelope reply;
  reply.request_id = std::move(request_id);
  reply.ok = false;
  reply.error = std::string(refusal.message);
  reply.error_code = std::string(refusal.code);
  reply.completion_known = refusal.completion_known(operation);
  return reply;
}

}  // namespace quv::sdk

namespace velmoran::json {

bool Codec<quv::sdk::UnixMs>::read(View v, quv::sdk::UnixMs& out, std::string& err) {
  switch (v.type()) {
    case Type::u64: out.ms = v.as_u64(); return true;
    case Type::i64: err = invalid_value(describe_i64(v.as_i64()), "u128"); return false;
    case Type::f64: {
      // An integer past 64 bits arrives as a float whose token keeps its digits.
      const std::string_view token = v.text();
      quv::sdk::Uint128 n = 0;
      bool digits = !token.empty();
      for (char c : token) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        const quv::sdk::Uint128 next = n * 10 + static_cast<unsigned>(c - '0');
        if (next / 10 != n) {
          digits = false;
          break;
        }
        n = next;
      }
      if (digits) {
        out.ms = n;
        return true;
      }
      err = invalid_type(describe(v), "u128");
      return false;
    }
    default: err = invalid_type(describe(v), "u128"); return false;
  }
}

}  // namespace velmoran::json
