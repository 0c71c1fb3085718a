#pragma once

// JSON Schemas (draft 2020-12) generated from the same field tables that
// read and write the records (base/json_record.hpp), so that a published
// schema cannot drift from its reader.
//
// What a table gives the generator:
//   - each field's type: bool {"type":"boolean"}, an unsigned integer
//     {"format":"uint32","minimum":0,"type":"integer"}, a signed one
//     {"format":"int32","type":"integer"}, a double {"format":"double",
//     "type":"number"}, text {"type":"string"}, a list {"items":..,
//     "type":"array"}, a text-keyed map {"additionalProperties":..,
//     "type":"object"}, a free value {}; a record or tagged record is
//     written out in place, never under "$defs";
//   - std::optional<T>: the nullable form of T's schema (nullable());
//   - Field::schema: a fixed schema in place of the type's, not made nullable;
//   - Field::description (or the text Field::describe_by makes),
//     `json_description` of a record, alternative or EnumSpec: "description";
//   - Presence::required: listed in "required"; Presence::defaulted: the
//     written default as "default";
//   - Rules::refuse_unknown: "additionalProperties" false; a record keeping
//     extra members: "additionalProperties" true; else Rules::stated_unknown;
//   - Field::schema_required: listed in "required" although it may be
//     absent; Field::null_as_any_of: its null as an "anyOf" alternative.
// Object keys come out in insertion order; write the schema with
// write_sorted (base/json_tree.hpp) for the byte order.
//
// No record may contain itself: there is no "$defs"/"$ref" form here.

#include <boost/json/value.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "base/json_tree.hpp"

namespace velmoran::json {

constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

struct SchemaSettings {
  std::string_view meta_schema = {};  // the root's "$schema"; empty: none
  // Runs over the root and every schema nested in it, outermost first.
  void (*transform)(boost::json::object&) = nullptr;
};

// A schema that also admits null: a "type" gains "null" (a string becomes
// [type, "null"], a list gains it once), an "enum" gains null and a "const"
// becomes an "enum" of its value and null; a schema that combines others
// ("if", "allOf", "anyOf", "oneOf", "$ref") or has no "type", "enum" or
// "const" becomes {"anyOf":[schema,{"type":"null"}]}, and one that is only
// an "anyOf" gets the null schema appended.
boost::json::object nullable(boost::json::object schema);

// Calls f on every schema directly inside s: the values of "if", "not",
// "then", "else", "items", "contains", "propertyNames", "additionalItems",
// "additionalProperties"; the elements of "allOf", "anyOf", "oneOf",
// "prefixItems" (and of an "items" list); the values of "properties",
// "patternProperties", "$defs", "definitions". Boolean schemas are skipped.
template <class F>
void for_each_subschema(boost::json::object& s, F&& f) {
  static constexpr std::string_view kSingle[] = {
      "if", "not", "then", "else", "items", "contains", "propertyNames", "additionalItems",
      "additionalProperties"};
  static constexpr std::string_view kLists[] = {"allOf", "anyOf", "oneOf", "prefixItems", "items"};
  static constexpr std::string_view kMaps[] = {"properties", "patternProperties", "$defs",
                                               "definitions"};
  for (auto k : kSingle) {
    if (auto* v = s.if_contains(k); v && v->is_object()) f(v->get_object());
  }
  for (auto k : kLists) {
    if (auto* v = s.if_contains(k); v && v->is_array()) {
      for (auto& e : v->get_array()) {
        if (e.is_object()) f(e.get_object());
      }
    }
  }
  for (auto k : kMaps) {
    if (auto* v = s.if_contains(k); v && v->is_object()) {
      for (auto& m : v->get_object()) {
        if (m.value().is_object()) f(m.value().get_object());
      }
    }
  }
}

// Runs f on s and then on every schema nested in it, at any depth.
template <class F>
void apply_everywhere(boost::json::object& s, F&& f) {
  f(s);
  for_each_subschema(s, [&](boost::json::object& inner) { apply_everywhere(inner, f); });
}

template <class T>
struct SchemaOf;

template <class T>
boost::json::object schema_of() {
  return SchemaOf<T>::get();
}

namespace detail {

inline boost::json::object type_schema(std::string_view type) {
  boost::json::object s;
  s["type"] = type;
  return s;
}

template <class T>
constexpr std::string_view integer_format() {
  if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  return "int8";
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R>
void describe(boost::json::object& s) {
  if constexpr (requires { R::json_description; }) {
    if (!R::json_description.empty()) s["description"] = R::json_description;
  }
}

inline boost::json::object any_of_null(boost::json::object schema) {
  boost::json::array alternatives;
  alternatives.emplace_back(std::move(schema));
  alternatives.emplace_back(type_schema("null"));
  boost::json::object s;
  s["anyOf"] = std::move(alternatives);
  return s;
}

template <class R, class T>
boost::json::object field_schema(const Field<R, T>& f) {
  boost::json::object s;
  if (f.schema) {
    s = f.schema();
  } else if constexpr (is_optional<T>::value) {
    auto inner = schema_of<typename T::value_type>();
    s = f.null_as_any_of ? any_of_null(std::move(inner)) : nullable(std::move(inner));
  } else {
    s = schema_of<T>();
  }
  if (f.describe_by) {
    s["description"] = f.describe_by();
  } else if (!f.description.empty()) {
    s["description"] = f.description;
  }
  if (f.presence == Presence::defaulted) s["default"] = to_value_of(f.make_default());
  return s;
}

template <class R>
boost::json::object record_schema() {
  boost::json::object s = type_schema("object");
  boost::json::object properties;
  boost::json::array required;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              properties[f.key] = field_schema(f);
              if (f.presence == Presence::required || f.schema_required) {
                required.emplace_back(f.key);
              }
            }(),
            ...);
      },
      R::json_fields);
  if (!properties.empty()) s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = std::move(required);
  if constexpr (keeps_extra<R>) {
    s["additionalProperties"] = true;  // the extra members: a map of any values
  } else if constexpr (rules_of<R>().refuse_unknown) {
    s["additionalProperties"] = false;
  } else if constexpr (rules_of<R>().stated_unknown != UnknownKeys::unstated) {
    s["additionalProperties"] = rules_of<R>().stated_unknown == UnknownKeys::admitted;
  }
  describe<R>(s);
  return s;
}

// One alternative of a tagged record: its fields, and the tag as a
// required string constant first in "required".
template <class V, class A>
boost::json::object alternative_schema() {
  boost::json::object s = record_schema<A>();
  boost::json::object tag = type_schema("string");
  tag["const"] = A::json_tag;
  if (!s.contains("properties")) s["properties"] = boost::json::object();
  s["properties"].as_object()[V::json_tag_key] = std::move(tag);
  boost::json::array required;
  required.emplace_back(V::json_tag_key);
  if (auto* r = s.if_contains("required")) {
    for (auto& k : r->get_array()) required.push_back(k);
  }
  s["required"] = std::move(required);
  return s;
}

}  // namespace detail

template <>
struct SchemaOf<bool> {
  static boost::json::object get() { return detail::type_schema("boolean"); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct SchemaOf<T> {
  static boost::json::object get() {
    boost::json::object s = detail::type_schema("integer");
    s["format"] = detail::integer_format<T>();
    if constexpr (std::is_unsigned_v<T>) s["minimum"] = 0;
    return s;
  }
};

template <>
struct SchemaOf<double> {
  static boost::json::object get() {
    boost::json::object s = detail::type_schema("number");
    s["format"] = "double";
    return s;
  }
};

template <>
struct SchemaOf<float> {
  static boost::json::object get() {
    boost::json::object s = detail::type_schema("number");
    s["format"] = "float";
    return s;
  }
};

template <>
struct SchemaOf<std::string> {
  static boost::json::object get() { return detail::type_schema("string"); }
};

template <>
struct SchemaOf<boost::json::value> {
  static boost::json::object get() { return {}; }
};

template <>
struct SchemaOf<JsonText> {
  static boost::json::object get() { return {}; }
};

template <class T>
struct SchemaOf<std::optional<T>> {
  static boost::json::object get() { return nullable(schema_of<T>()); }
};

template <class T>
struct SchemaOf<std::vector<T>> {
  static boost::json::object get() {
    boost::json::object s = detail::type_schema("array");
    s["items"] = schema_of<T>();
    return s;
  }
};

template <class T, std::size_t N>
struct SchemaOf<std::array<T, N>> {
  static boost::json::object get() {
    boost::json::object s = detail::type_schema("array");
    s["items"] = schema_of<T>();
    s["minItems"] = N;
    s["maxItems"] = N;
    return s;
  }
};

template <class T>
struct SchemaOf<std::map<std::string, T>> {
  static boost::json::object get() {
    boost::json::object s = detail::type_schema("object");
    s["additionalProperties"] = schema_of<T>();
    return s;
  }
};

template <JsonEnum E>
struct SchemaOf<E> {
  static boost::json::object get() {
    constexpr auto spec = json_enum(E{});
    boost::json::object s = detail::type_schema("string");
    boost::json::array names;
    for (auto n : spec.names) names.emplace_back(n);
    s["enum"] = std::move(names);
    if (!spec.description.empty()) s["description"] = spec.description;
    return s;
  }
};

template <JsonRecord R>
  requires(!JsonTagged<R>)
struct SchemaOf<R> {
  static boost::json::object get() { return detail::record_schema<R>(); }
};

template <JsonTagged V>
struct SchemaOf<V> {
  static boost::json::object get() {
    boost::json::array alternatives;
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (alternatives.emplace_back(
           detail::alternative_schema<V, std::variant_alternative_t<K, typename V::variant>>()),
       ...);
    }(std::make_index_sequence<std::variant_size_v<typename V::variant>>{});
    boost::json::object s;
    s["oneOf"] = std::move(alternatives);
    detail::describe<V>(s);
    return s;
  }
};

// The root schema of a record: its schema, "title" its name when it has
// none, "$schema" when the settings name a meta-schema, then the transform
// over every schema in it.
template <class T>
boost::json::object root_schema(const SchemaSettings& settings) {
  boost::json::object s = schema_of<T>();
  if (!s.contains("title")) s["title"] = T::json_name;
  if (!settings.meta_schema.empty()) s["$schema"] = settings.meta_schema;
  if (settings.transform) apply_everywhere(s, settings.transform);
  return s;
}

}  // namespace velmoran::json
