/*
 * Turns the tool catalogue into a lookup table once, and uses it to strip undeclared members from
 * a call before the call is read as a typed record. dispatch_typed_tool picks a route from the
 * arguments, then reason_of runs the reader, which narrows through the table, and keeps only the
 * refusal's text. The table is not changed after it is built, so lookups from several threads need
 * no lock.
 */
#include "driver/contract/typed_inputs.hpp"

namespace quv::contract {

namespace {

PublishedContractIndex build_published_contract_index() {
  PublishedContractIndex index;
  for (const auto& d : contract_tool_catalogue().entries) {
    PublishedContractEntry e;
    e.capability_ids = d.capability_ids;
    e.output_check = d.output_check;
    e.has_output_schema = d.output_schema.has_value();
    if (const auto* schema = d.input_schema.if_object()) {
      if (const auto* props = schema->if_contains("properties"); props && props->is_object()) {
        // Only an object under `properties` gives names; without one the set stays empty, and
        // narrowing then drops every member of a call.
        for (const auto& m : props->get_object()) e.input_members.emplace(m.key());
      }
    }
    // The first entry of a name wins, since emplace leaves an existing key alone.
    index.emplace(d.name, std::move(e));
  }
  return index;
}

bool has_member(const boost::json::object& o, std::string_view key) { return o.contains(key); }

bool absent_or_null(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return !v || v->is_null();
}

bool scope_is_desktop(const boost::json::object& o) {
  const auto* scope = o.if_contains("scope");
  return scope && scope->is_string() && scope->get_string() == "desktop";
}

// The record itself is thrown away: nullopt means that it read. A refusal must carry a string
// under `detail`, which is taken without a check.
template <class T>
std::optional<std::string> reason_of(std::string_view tool, const boost::json::value& arguments) {
  auto read = read_typed_input<T>(tool, arguments);
  if (read) return std::nullopt;
  return std::string(read.error().details->at("detail").get_string());
}

}  // namespace

const PublishedContractIndex& published_contract_index() {
  static const PublishedContractIndex index = build_published_contract_index();
  return index;
}

const PublishedContractEntry* find_published_contract(std::string_view tool) {
  const auto& index = published_contract_index();
  auto it = index.find(tool);
  return it == index.end() ? nullptr : &it->second;
}

boost::json::value narrow_to_published_input(std::string_view tool, const boost::json::value& arguments) {
  const auto* o = arguments.if_object();
  if (!o) return arguments;
  const auto* entry = find_published_contract(tool);
  if (!entry) contract_stop("typed tool input is indexed in the published contract");
  boost::json::object kept;
  for (const auto& m : *o) {
    if (entry->input_members.contains(std::string_view(m.key()))) kept.emplace(m.key(), m.value());
  }
  return kept;
}

bool takes_typed_route(const boost::json::value& arguments) {
  const auto* o = arguments.if_object();
  return o && scope_is_desktop(*o) && !has_member(*o, "pid") && !has_member(*o, "window_id");
}

bool is_legacy_desktop_point_call(const boost::json::value& arguments) {
  const auto* o = arguments.if_object();
  if (!o || !scope_is_desktop(*o) || !absent_or_null(*o, "pid") || !absent_or_null(*o, "window_id")) {
    return false;
  }
  const auto* x = o->if_contains("x");
  const auto* y = o->if_contains("y");
  return x && y && x->is_number() && y->is_number();
}

std::optional<std::string> dispatch_typed_tool(std::string_view tool, const boost::json::value& arguments) {
  // Scope alone decides here: a `pid` beside it does not take the call off this route, unlike for
  // the keyboard tools and drag.
  if (tool == "move_cursor") {
    const auto* o = arguments.if_object();
    if (!o || !scope_is_desktop(*o)) return std::nullopt;
    return reason_of<MoveCursorInput>(tool, arguments);
  }
  if (tool == "scroll") {
    // With `x` given as the string "10" this answers nullopt, so the mistyped coordinate is not
    // reported as a reason.
    if (!is_legacy_desktop_point_call(arguments)) return std::nullopt;
    return reason_of<ScrollInput>(tool, arguments);
  }
  if (!takes_typed_route(arguments)) return std::nullopt;
  if (tool == "hotkey") return reason_of<HotkeyInput>(tool, arguments);
  if (tool == "press_key") return reason_of<PressKeyInput>(tool, arguments);
  if (tool == "type_text") return reason_of<TypeTextInput>(tool, arguments);
  if (tool == "drag") return reason_of<DragInput>(tool, arguments);
  return std::nullopt;
}

}  // namespace quv::contract
