/*
 * Widens a JSON Schema object to admit null, working on its own copy of the argument. Plain
 * keywords are edited in place; other schemas gain an "anyOf" alternative.
 */
#include "base/json_schema.hpp"

namespace velmoran::json {

boost::json::object nullable(boost::json::object schema) {
  static constexpr std::string_view kCombining[] = {"if", "allOf", "anyOf", "oneOf", "$ref"};
  bool combines = false;
  for (auto k : kCombining) combines = combines || schema.contains(k);
  bool has_type = schema.contains("type"), has_enum = schema.contains("enum"),
       has_const = schema.contains("const");
  // Keywords in a schema must all hold at once, so each one present is widened:
  // {"type":"string","enum":["a"]} needs null in both.
  if (!combines && (has_type || has_enum || has_const)) {
    if (has_type) {
      auto& type = schema["type"];
      if (type.is_string()) {
        boost::json::array list;
        // Copied first, since type refers into the schema and is overwritten below.
        list.push_back(type);
        list.emplace_back("null");
        type = std::move(list);
      } else if (auto* list = type.if_array()) {
        bool has_null = false;
        for (const auto& t : *list) has_null = has_null || t == "null";
        if (!has_null) list->emplace_back("null");
      }
    }
    if (has_enum) {
      if (auto* list = schema["enum"].if_array()) {
        bool has_null = false;
        for (const auto& e : *list) has_null = has_null || e.is_null();
        if (!has_null) list->emplace_back(nullptr);
      }
    }
    if (has_const) {
      boost::json::array list;
      list.push_back(schema["const"]);
      list.emplace_back(nullptr);
      schema.erase("const");
      schema["enum"] = std::move(list);
    }
    return schema;
  }
  boost::json::object null_schema;
  null_schema["type"] = "null";
  // With a sibling keyword beside "anyOf", that sibling could still reject null, so only a lone
  // "anyOf" is extended.
  if (schema.size() == 1 && schema.contains("anyOf") && schema["anyOf"].is_array()) {
    schema["anyOf"].get_array().push_back(std::move(null_schema));
    return schema;
  }
  // An empty schema also arrives here and is wrapped.
  boost::json::object out;
  boost::json::array any_of;
  any_of.push_back(std::move(schema));
  any_of.push_back(std::move(null_schema));
  out["anyOf"] = std::move(any_of);
  return out;
}

}  // namespace velmoran::json
