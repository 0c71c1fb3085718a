#pragma once

// The typed road of the action tools' arguments: the index of what each
// catalogue entry publishes (built once, read without locks), the narrowing
// of a call to the members its input document declares, and the readers
// that narrow, drop the engine's members and read the tool's record,
// answering the first refusal as the tool's invalid-arguments result.

#include <boost/json/value.hpp>

#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/contract/catalogue.hpp"
#include "driver/contract/inputs.hpp"

namespace quv::contract {

// What one catalogue entry publishes, as the typed readers, the output
// check and the capability lookups read it.
struct PublishedContractEntry {
  std::vector<std::string> capability_ids;
  OutputCheck output_check = nullptr;
  // The top-level "properties" of the input document; empty when it has none.
  std::set<std::string, std::less<>> input_members;
  bool has_output_schema = false;
};

using PublishedContractIndex = std::map<std::string, PublishedContractEntry, std::less<>>;

// Built once from the catalogue, on first use from any thread.
const PublishedContractIndex& published_contract_index();

// The entry of exactly this name, if any.
const PublishedContractEntry* find_published_contract(std::string_view tool);

// A copy of an object holding only the members the tool's input document
// declares; any other value copied as it is. A typed tool missing from the
// index is a fault of the program and stops it.
boost::json::value narrow_to_published_input(std::string_view tool, const boost::json::value& arguments);

// Narrowed, the engine's members dropped, read as T; a refusal is the
// invalid-arguments answer of `tool`.
template <class T>
std::expected<T, ArgumentRefusal> read_typed_input(std::string_view tool,
                                                   const boost::json::value& arguments) {
  return read_tool_arguments<T>(tool, narrow_to_published_input(tool, arguments));
}

inline auto parse_move_cursor_args(const boost::json::value& a) {
  return read_typed_input<MoveCursorInput>("move_cursor", a);
}
inline auto parse_scroll_args(const boost::json::value& a) {
  return read_typed_input<ScrollInput>("scroll", a);
}
inline auto read_hotkey_input(const boost::json::value& a) {
  return read_typed_input<HotkeyInput>("hotkey", a);
}
inline auto read_press_key_input(const boost::json::value& a) {
  return read_typed_input<PressKeyInput>("press_key", a);
}
inline auto read_type_text_input(const boost::json::value& a) {
  return read_typed_input<TypeTextInput>("type_text", a);
}
inline auto read_drag_input(const boost::json::value& a) {
  return read_typed_input<DragInput>("drag", a);
}

// Whether hotkey, press_key, type_text and drag read this call as their
// record: an object whose `scope` is "desktop" and that has no `pid` and no
// `window_id` member at all (null counts as given).
bool takes_typed_route(const boost::json::value& arguments);

// The flat desktop form of scroll and click: `scope` "desktop", `pid` and
// `window_id` absent or null, and numbers `x` and `y`.
bool is_legacy_desktop_point_call(const boost::json::value& arguments);

// The typed reading the engine applies to a call: for the four keyboard and
// drag tools on their typed route, the reader's text of the first refusal;
// nothing for every other call.
std::optional<std::string> dispatch_typed_tool(std::string_view tool, const boost::json::value& arguments);

}  // namespace quv::contract
