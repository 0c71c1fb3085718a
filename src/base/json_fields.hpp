#pragma once

// The parts of a record's field table and the rules it reads and writes by
// (see base/json_record.hpp); the writers a codec writes to.

#include <boost/json/value.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace velmoran::json {

enum class Presence : std::uint8_t {
  required,   // absent fails with "missing field"
  optional,   // absent and null read as none; written as null
  defaulted,  // absent reads as the default; null is a wrong type
  omittable,  // left out of the text when it holds nothing; absent reads as
              // empty, also at the end of the array form
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence;
  T (*make_default)() = nullptr;
  bool (*left_out)(const T&) = nullptr;  // an omittable field not written
  // For the schema generator: the field's "description", and a fixed schema
  // that stands in place of the one its type would give (never made
  // nullable, whatever the field's presence).
  std::string_view description = {};
  boost::json::object (*schema)() = nullptr;
  // A reader of the member's value in place of its type's (null included:
  // it sees every value the key holds).
  bool (*reader)(View, T&, std::string&) = nullptr;
  // For the schema generator: listed in "required" although reading lets it
  // be absent (a member always written, as null when it holds nothing), and
  // its null admitted as {"anyOf":[schema,{"type":"null"}]} whatever the
  // schema is.
  bool schema_required = false;
  bool null_as_any_of = false;
  // For the schema generator: a "description" made when the schema is, for a
  // text that depends on what the program holds at run time.
  std::string (*describe_by)() = nullptr;

  [[nodiscard]] constexpr Field describe(std::string_view text) const {
    Field f = *this;
    f.description = text;
    return f;
  }
  [[nodiscard]] constexpr Field describe_with(std::string (*make)()) const {
    Field f = *this;
    f.describe_by = make;
    return f;
  }
  [[nodiscard]] constexpr Field with_schema(boost::json::object (*fixed)()) const {
    Field f = *this;
    f.schema = fixed;
    return f;
  }
  [[nodiscard]] constexpr Field read_with(bool (*read)(View, T&, std::string&)) const {
    Field f = *this;
    f.reader = read;
    return f;
  }
  [[nodiscard]] constexpr Field always_listed() const {
    Field f = *this;
    f.schema_required = true;
    f.null_as_any_of = true;
    return f;
  }
};

// A schema's "additionalProperties" for a record that skips unknown keys:
// none, true, or false where a check before the reader refuses them.
enum class UnknownKeys : std::uint8_t { unstated, admitted, refused };

// How a record reads and writes where it departs from the protocol's rules.
struct Rules {
  // Members are written in ascending byte order of their keys (a tagged
  // record's tag key among them), and a non-finite float as null.
  bool byte_ordered = false;
  // A key the record does not know fails ("unknown field `k`, expected ...")
  // instead of being skipped.
  bool refuse_unknown = false;
  // For the schema generator: what the schema says of keys the record does
  // not name, where reading alone says nothing (refuse_unknown says false).
  UnknownKeys stated_unknown = UnknownKeys::unstated;
  // The array form must give every field, optional ones included.
  bool whole_array = false;
  // The array form must give at least this many leading fields, optional
  // ones included.
  std::size_t array_prefix = 0;
  // A tag must be a string: no variant index.
  bool tag_names_only = false;
  // The array form that is too long fails with "fewer elements in array"
  // (the reading of a value tree) rather than "<n> elements in sequence".
  bool fewer_elements = false;
  // A field failure read from a text ends with " at line L column C", where
  // reading stopped: past the failing value (at the start of a container
  // of the wrong kind), past the key of an unknown or repeated member, past
  // the record's closing brace for a missing field; for a tagged record,
  // a failure of its alternative where the container around it stopped
  // (Stop::enclosing), none at the root.
  bool positions = false;
};

// What an omittable field leaves out unless told otherwise: no value, an
// empty text, list or map, false.
template <class T>
bool holds_nothing(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*m) {
  return {key, m, Presence::required};
}
template <class R, class T>
constexpr Field<R, std::optional<T>> optional(std::string_view key, std::optional<T> R::*m) {
  return {key, m, Presence::optional};
}
template <class R, class T>
constexpr Field<R, T> omittable(std::string_view key, T R::*m,
                                bool (*left_out)(const T&) = &holds_nothing<T>) {
  return {key, m, Presence::omittable, nullptr, left_out};
}
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*m, T (*make)()) {
  return {key, m, Presence::defaulted, make};
}
// Defaults to the type's empty value (0, false, "", []).
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*m) {
  return {key, m, Presence::defaulted, [] { return T{}; }};
}

// A name an enumeration's reader takes for a value.
template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

template <class E, std::size_t N>
struct EnumSpec {
  std::array<std::string_view, N> names;  // value k is named names[k]
  std::optional<E> other = std::nullopt;  // what an unknown name reads as
  // Whether {"name": {}} reads like {"name": null}.
  bool empty_object_is_unit = true;
  std::string_view description = {};  // for the schema generator
  // When not empty: every name the reader takes (other names of a value
  // among them), in the order an unknown name's error lists them. Writing
  // and the schema keep to `names`.
  std::span<const EnumName<E>> accepted = {};
  // What a value beside the name in {"name": value} is refused as wanting.
  std::string_view unit_expected = "unit variant";
};

template <class T>
concept JsonRecord = requires {
  T::json_fields;
  T::json_name;
};
template <class T>
concept JsonTagged = requires {
  T::json_tag_key;
  T::json_name;
  typename T::variant;
};
template <class T>
concept JsonEnum = std::is_enum_v<T> && requires(T e) { json_enum(e); };

// The rules a record (or a tagged record) reads and writes by.
template <class R>
constexpr Rules rules_of() {
  if constexpr (requires { R::json_rules; }) {
    return R::json_rules;
  } else {
    return Rules{};
  }
}

// Compact text of a tree with every object's keys in byte order
// (base/json_tree.hpp).
void write_sorted(Writer& w, const boost::json::value& v);

// Builds a generic value through the same calls as Writer, so a record
// written either way gives the same JSON.
class ValueWriter {
 public:
  void null() { put(nullptr); }
  void boolean(bool b) { put(b); }
  void u64(std::uint64_t v) { put(v); }
  void i64(std::int64_t v) { put(v); }
  void f64(double v);
  void f32(float v) { f64(v); }  // a generic value holds every float widened
  void string(std::string_view s) { put(boost::json::string(s)); }
  void key(std::string_view k) { key_.assign(k); }
  void begin_object() { open(boost::json::object()); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { open(boost::json::array()); }
  void end_array() { stack_.pop_back(); }
  void value(const boost::json::value& v) { put(v); }
  void value(View v) { put(to_value(v)); }
  boost::json::value take() && { return std::move(root_); }

 private:
  boost::json::value* put(boost::json::value v);
  void open(boost::json::value v) { stack_.push_back(put(std::move(v))); }
  boost::json::value root_;
  std::vector<boost::json::value*> stack_;
  std::string key_;
};

// Where a record's fields are read from: an object (less the tag keys of
// the records around it) or an array from `start` on.
struct Source {
  View v;
  std::size_t start = 0;
  std::array<std::string_view, 2> skip{};

  [[nodiscard]] bool skipped(std::string_view key) const {
    return (!skip[0].empty() && key == skip[0]) || (!skip[1].empty() && key == skip[1]);
  }
  [[nodiscard]] Source without(std::string_view key) const {
    Source s = *this;
    s.skip[s.skip[0].empty() ? 0 : 1] = key;
    return s;
  }
};

template <class T>
struct Codec;

template <class T>
bool read_value(View v, T& out, std::string& err) {
  return Codec<T>::read(v, out, err);
}
template <class T, class Out>
void write_value(Out& w, const T& v) {
  Codec<T>::write(w, v);
}

}  // namespace velmoran::json
