#pragma once

// What the engine does to a call's arguments before the tool reads them:
// internal members out, booleans and numbers that came as strings read against the
// tool's schema, the legacy delivery member folded in, the near-miss shapes
// agents send rewritten per tool; and the small readers those steps share.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "driver/policy/internal_members.hpp"

namespace quv::engine {

struct CallScope;

// Members whose names begin with "_" belong to the engine: every caller's
// are removed before anything reads the arguments.
using policy::strip_internal_members;

// When the schema closes its object ("additionalProperties": false) and the
// arguments carry members its "properties" does not name: "argument x" or
// "arguments x, y" (in byte order), "; accepted: " and the properties but
// "session", with a run_steps hint when a pointer or keyboard tool got only
// element-targeting members. The engine refuses with "<tool>: unknown <text>".
std::optional<std::string> unknown_arguments_message(std::string_view tool, const boost::json::value& schema,
                                                     const boost::json::value& arguments);

// A string member whose property does not admit "string" becomes what the
// property declares (its "type", or the "type" of an "anyOf"/"oneOf"
// alternative): "true"/"false" in any case a boolean, else integer text an
// integer, else finite number text a number; anything else stays a string.
void coerce_string_arguments(const boost::json::value& schema, boost::json::value& arguments);
// The properties of a schema such a string becomes something else for, and
// what it may become: worked out once for a schema many calls are held to.
struct CoercibleMember {
  std::string name;
  bool boolean = false;
  bool integer = false;
  bool number = false;
};
std::vector<CoercibleMember> coercible_members(const boost::json::value& schema);
void coerce_string_arguments(const std::vector<CoercibleMember>& members, boost::json::value& arguments);

// When the schema declares `delivery_mode`: the legacy `dispatch` is folded
// into it, and any value but "foreground" (any ASCII case) reads as
// "background".
void normalize_delivery_mode(const boost::json::value& schema, boost::json::value& arguments);

// The per-tool rewrites of zoom, hotkey, press_key, invoke_menu, scroll and
// set_config; the message when the arguments cannot be brought into shape
// (they may be partly rewritten by then).
std::optional<std::string> normalize_tool_arguments(std::string_view tool,
                                                    boost::json::value& arguments);

// A scroll offset: absent or null is 0, a number itself, a string its
// trimmed decimal reading; anything else, or a result that is not finite,
// is the error "dx/dy must be numbers, got <compact JSON>".
velmoran::Result<double> scroll_delta_arg(const boost::json::value* v);

// Key combinations split at every "+", each piece trimmed: without the
// empty pieces as JSON strings, or every piece.
boost::json::array split_plus_keys(std::string_view text);
std::vector<std::string> split_plus_keys_list(std::string_view text);

// Menu titles between ">" and "→", trimmed, empty ones dropped.
std::vector<std::string> menu_path_segments(std::string_view text);

// Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);

// The member of an object (none for a missing member or no object), the
// value at a JSON pointer, and each of them when it is a string.
const boost::json::value* member(const boost::json::value& v, std::string_view key);
std::optional<std::string_view> string_at(const boost::json::value& v, std::string_view key);
const boost::json::value* pointer(const boost::json::value& v, std::string_view json_pointer);
std::optional<std::string_view> string_pointer(const boost::json::value& v, std::string_view json_pointer);

// A process id: an integer from 1 to 2^32-1.
std::optional<std::uint32_t> parse_pid_value(const boost::json::value& v);

// The call's session and agent-cursor name (CallSession::cursor_key).
std::optional<std::string> session_name_arg(const CallScope& scope);
// The session a caller named for its call: its `session` when a non-empty
// string ("default" included: the sessionless key). Without one a front end
// runs the call in its connection's session.
std::optional<std::string_view> caller_session_key(const boost::json::value& arguments);
// The session label a caller gave: its session key other than "default".
std::optional<std::string_view> caller_session_label(const boost::json::value& arguments);
// The same of a `session` text already read.
std::optional<std::string_view> session_label_of(std::string_view session);
// The `session` property every session-taking tool publishes.
boost::json::object session_property_schema();

// The members of an object that the tool's published input declares, in
// the object's order; every other member dropped.
boost::json::object typed_input_fields(const boost::json::value& arguments,
                                       const std::set<std::string, std::less<>>& declared);

}  // namespace quv::engine
