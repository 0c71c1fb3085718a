#pragma once

// What every record of the driver's tool contract shares: how it is read and
// written, how its JSON Schema is generated and finished for publication,
// and the blank-text rule of its checks.
//
// Declaring a contract record:
//
//   struct WindowBounds {
//     double x = 0; ...
//     static constexpr std::string_view json_name = "WindowBounds";
//     static constexpr auto json_rules = kRecordRules;
//     static constexpr auto json_fields = std::tuple{
//         required("x", &WindowBounds::x), ...,
//         optional("label", &WindowBounds::label).describe("...")};
//   };
//
// - Written (json::write, json::to_value_of) with the keys of every object
//   in ascending byte order; an optional member without a value is left out
//   (a `required` std::optional member is written as null).
// - Read from a value tree (read_tree: members visited in byte order, one
//   value per key) or from text (json::read_text: a known key given twice is
//   refused); an object's unknown keys are skipped unless the record's rules
//   are kClosedRules, or kept when it declares `json_extra` (then it has no
//   array form); the array form lists the fields in declared order and may
//   stop before trailing optional ones unless the rules are kWholeRules.
// - Members come in three kinds: `required`; `optional` (absent and null
//   read as none, none is left out); `nullable` (absent and null read as
//   none, none is written as null, and the schema lists it as required with
//   an "anyOf" null alternative). A `required` std::optional member must be
//   there but may be null.
// - Its schema comes from the same table (base/json_schema.hpp), finished by
//   input_schema_for / output_schema_for.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/json_schema.hpp"
#include "base/json_tree.hpp"

namespace quv::contract {

namespace json = velmoran::json;
using velmoran::Result;

inline constexpr json::Rules kRecordRules{
    .byte_ordered = true, .tag_names_only = true, .fewer_elements = true};
// A record that refuses keys it does not know.
inline constexpr json::Rules kClosedRules{.byte_ordered = true,
                                          .refuse_unknown = true,
                                          .tag_names_only = true,
                                          .fewer_elements = true};

// A record that skips keys it does not know, and whose schema says so.
inline constexpr json::Rules kOpenRules{.byte_ordered = true,
                                        .stated_unknown = json::UnknownKeys::admitted,
                                        .tag_names_only = true,
                                        .fewer_elements = true};

// The variants of a tagged record. In the array form (the tag first, then
// the fields) a short array names the variant by its json_name, as in
// "invalid length 1, expected struct variant VisualCaptureSource::Window
// with 2 elements", and a long one the count, as in "invalid length 3,
// expected 2 elements in sequence".
inline constexpr json::Rules kVariantRules{.byte_ordered = true, .tag_names_only = true};

// A record whose array form must give every field, optional ones included.
inline constexpr json::Rules kWholeRules{.byte_ordered = true,
                                         .whole_array = true,
                                         .tag_names_only = true,
                                         .fewer_elements = true};

using json::required;

// A member that may be absent: absent and null both read as none, and none
// is left out when written.
template <class R, class T>
constexpr auto optional(std::string_view key, std::optional<T> R::*member) {
  return json::omittable(key, member);
}

// A member always written, as null when it holds nothing; absent and null
// both read as none. Its schema lists it as required, null admitted as
// {"anyOf":[schema,{"type":"null"}]}.
template <class R, class T>
constexpr auto nullable(std::string_view key, std::optional<T> R::*member) {
  return json::optional(key, member).always_listed();
}

// Enumerations of the contract: a string, or {"name": null}; not {"name": {}}.
template <class E, std::size_t N>
constexpr json::EnumSpec<E, N> contract_enum(std::array<std::string_view, N> names,
                                             std::string_view description = {}) {
  return {names, std::nullopt, false, description};
}

// ---- schema fragments shared by the records ----

boost::json::object string_schema();               // {"type":"string"}
boost::json::object bool_schema();                 // {"type":"boolean"}
boost::json::object number_schema();               // {"type":"number"}
boost::json::object integer_schema();              // {"type":"integer"}
boost::json::object positive_integer_schema();     // an integer of at least 1
boost::json::object nonnegative_integer_schema();  // an integer of at least 0
boost::json::object nonempty_string_schema();      // a string of at least one character
boost::json::object positive_number_schema();      // a number of at least 1
boost::json::object string_list_schema();          // a list of strings
// An integer within the bounds given (inclusive).
boost::json::object bounded_integer_schema(std::optional<std::int64_t> minimum,
                                           std::optional<std::int64_t> maximum);
// Exactly {"type":"object"}: any object, no properties named.
boost::json::object object_schema();

// Sets `keyword` to `value` when the schema's "type" is `type` or a list
// holding it; a "number" bound also applies to an "integer" schema. Any other
// schema stays as it is, so a length rule meant for texts leaves a list alone.
void insert_validation_bound(boost::json::object& schema, std::string_view type,
                             std::string_view keyword, std::int64_t value);

// A value of an enumeration without data, by its name and the value that
// came with it (none for the string form, the member's value for the form
// {"name": value}, which must be null).
template <json::JsonEnum E>
Result<E> read_enum_name(std::string_view name, std::optional<json::View> with) {
  E out{};
  std::string err;
  if (!json::read_unit_variant(name, with, false, out, err)) return velmoran::fail(std::move(err));
  return out;
}

// Enumerations of the action inputs, which a direct reader of the
// arguments reads: {"name": value} with a value but null wants "unit".
template <class E, std::size_t N>
constexpr json::EnumSpec<E, N> action_enum(std::array<std::string_view, N> names) {
  json::EnumSpec<E, N> spec{names, std::nullopt, false};
  spec.unit_expected = "unit";
  return spec;
}

// Removes "format" where it is "uint32", "uint64" or "double" (other formats,
// such as "int32", stay).
void drop_numeric_format(boost::json::object& schema);

// The generator's settings: every record written in place, the numeric
// formats dropped, and "$schema" naming draft 2020-12 when asked for.
json::SchemaSettings contract_schema_settings(bool meta_schema);

// Input finishing, at every depth: drops "title" and a null "default";
// collapses a type list to its one non-null entry and drops null from an
// "enum" list (the nullable form of an enumeration admits null in both,
// and input documents admit it in neither); turns a string "const"
// into "type" "string" with a one-string "enum"; gives every object schema
// "properties", "required" and "additionalProperties" (true) where missing,
// or, when `inner` is as_declared, only the root "properties" and "required".
// A type list without exactly one non-null entry, or a "const" that is not
// a string, is a fault of the record's declaration and stops the program.
enum class Inner : std::uint8_t { completed, as_declared };
void normalise_input_schema(boost::json::value& schema, Inner inner = Inner::completed);

// Output finishing: drops every "title" and "description" at every depth
// (the names under "properties" and "patternProperties" are property names
// and stay).
void normalise_output_schema(boost::json::value& schema);

// The root schema of a record (title, "$schema" if asked, formats dropped).
template <class T>
boost::json::value root_schema_for(bool meta_schema) {
  return boost::json::value(json::root_schema<T>(contract_schema_settings(meta_schema)));
}

// Whether a published input document's root gives "required" when it
// names nothing: the tools written before the tables left it out, and their
// listing keeps that form.
enum class EmptyRequired : std::uint8_t { listed, left_out };

// A published input document. With Inner::as_declared the objects below the
// root say only what their tables say: a free object stays {"type":"object"},
// and an open record says it is open through kOpenRules.
template <class T>
boost::json::value input_schema_for(bool meta_schema, EmptyRequired empty = EmptyRequired::listed,
                                    Inner inner = Inner::completed) {
  boost::json::value s = root_schema_for<T>(meta_schema);
  normalise_input_schema(s, inner);
  if (empty == EmptyRequired::left_out) {
    auto& root = s.as_object();
    if (root.at("required").as_array().empty()) root.erase("required");
  }
  return s;
}

// Finishes an output root: normalise_output_schema, then the root's
// "additionalProperties" set to `open` and an empty "properties" where it
// has none.
void finish_output_root(boost::json::value& schema, bool open);

// A published output document.
template <class T>
boost::json::value output_schema_for(bool open, bool meta_schema) {
  boost::json::value s = root_schema_for<T>(meta_schema);
  finish_output_root(s, open);
  return s;
}

// The input of a tool that takes no arguments.
struct NoArguments {
  static constexpr std::string_view json_name = "NoArguments";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{};
};

// Reads a record from a value tree; the error is the reader's text.
using json::read_tree;

// The output check of a record with no rules of its own: nothing when the
// value reads as T, else the reader's text.
template <class T>
std::optional<std::string> reader_check(const boost::json::value& v) {
  auto r = read_tree<T>(v);
  if (r) return std::nullopt;
  return r.error().message;
}

// Stops the program with the message on standard error: for a fault of the
// program's own declarations, which no request can cause.
[[noreturn]] void contract_stop(std::string_view message);

// Blank: nothing left once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view text);

// Exactly 64 bytes, each 0-9, a-f or A-F.
bool is_hex_digest(std::string_view text);

}  // namespace quv::contract
