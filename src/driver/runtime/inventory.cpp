/*
 * Reshapes the inventory document by lookups that accept any JSON value: a missing member, or a
 * parent that is no object, yields a default instead of an error. Both the list and the describe
 * answer rest on the same two helpers, so they treat absent and null members alike.
 */
#include "driver/runtime/inventory.hpp"

namespace quv::runtime {

using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

// A null pointer means the key is absent or `v` is no object; a member that is present as JSON
// null gives a pointer to that null. The pointer leads into `v` and lives no longer than it does.
const value* member(const value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

value copied_or(const value* v, value fallback) { return v ? *v : std::move(fallback); }

value default_input_schema() { return object{{"type", "object"}}; }

}  // namespace

value daemon_tool_entry(const value& element) {
  const value* annotations = member(element, "annotations");
  // Without annotations the hints are read from a JSON null, which has no members, so each takes
  // its default.
  static const value none;
  const value& hints = annotations ? *annotations : none;
  object entry;
  // Keys are added in alphabetical order, and boost::json serializes an object in insertion order,
  // so a new key belongs in its alphabetical place.
  entry["capabilities"] = copied_or(member(element, "capabilities"), array{});
  // Like output_schema below, this key has no default: it is left out when the element lacks it.
  if (const value* deprecated = member(element, "deprecated")) entry["deprecated"] = *deprecated;
  entry["description"] = copied_or(member(element, "description"), "");
  entry["destructive"] = copied_or(member(hints, "destructiveHint"), false);
  entry["idempotent"] = copied_or(member(hints, "idempotentHint"), false);
  entry["input_schema"] = copied_or(member(element, "inputSchema"), default_input_schema());
  entry["name"] = copied_or(member(element, "name"), nullptr);
  entry["open_world"] = copied_or(member(hints, "openWorldHint"), false);
  if (const value* output = member(element, "outputSchema")) entry["output_schema"] = *output;
  entry["read_only"] = copied_or(member(hints, "readOnlyHint"), false);
  entry["risk"] = copied_or(member(element, "risk"), nullptr);
  return entry;
}

value daemon_tool_list(const value& document) {
  array tools;
  if (const value* listed = member(document, "tools"); listed && listed->is_array()) {
    // Elements are not filtered: one that is no object still becomes an entry of defaults, so the
    // answer has as many tools as the document.
    for (const auto& element : listed->get_array()) tools.push_back(daemon_tool_entry(element));
  }
  return object{{"capability_version", copied_or(member(document, "capability_version"), nullptr)},
                {"enforcement_adapters", copied_or(member(document, "enforcement_adapters"), array{})},
                {"schema_version", copied_or(member(document, "schema_version"), nullptr)},
                {"tool_observation_owner", "daemon"},
                {"tools", std::move(tools)}};
}

std::optional<value> describe_inventory_tool(const value& document, std::string_view name) {
  const value* listed = member(document, "tools");
  if (!listed || !listed->is_array()) return std::nullopt;
  for (const auto& element : listed->get_array()) {
    const value* n = member(element, "name");
    // Entries without a string name are passed over, and the comparison is exact, case included.
    if (!n || !n->is_string() || n->get_string() != name) continue;
    return object{{"description", copied_or(member(element, "description"), "")},
                  {"input_schema", copied_or(member(element, "inputSchema"), default_input_schema())},
                  {"name", *n}};
  }
  return std::nullopt;
}

}  // namespace quv::runtime
