#pragma once

// Records as JSON: one field table per record drives both its reader and its
// writer, so the two cannot drift.
//
// A record declares
//   static constexpr std::string_view json_name = "ImageAttachment";
//   static constexpr auto json_fields = std::tuple{
//       json::required("mime_type", &ImageAttachment::mime_type), ...};
// A tagged record derives from std::variant of records that each declare
// `json_tag`, and declares `json_name`, `json_tag_key` ("type") and
// `json_catch_all` (whether its last alternative takes unknown tags).
// An enumeration gets `json_enum(E)` found by argument-dependent lookup,
// returning an EnumSpec.
//
// Reading follows one set of rules: members in any order, unknown keys
// skipped, a known key given twice refused, the first failing member
// reported, then the first missing required field; records may also come
// as an array of their field values in declared order. Writing puts every
// field in declared order, an absent optional as null, an omittable one
// not at all when it holds nothing.
//
// A record may also declare `static constexpr json::Rules json_rules` to
// read and write by another set of rules (the driver's contract: keys
// written in byte order, unknown keys refused where it says so, ...); and a
// field may carry a description and a schema of its own for the schema
// generator of base/json_schema.hpp, so that one table also drives the
// published JSON Schema.
//
// A record that keeps the members it does not know declares
//   static constexpr auto json_extra = &DesktopState::extra;
// naming a std::map<std::string, boost::json::value>: unknown keys are read
// into it and written back among the fields. Such a record has no array
// form.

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

  [[nodiscard]] constexpr Field describe(std::string_view text) const {
    Field f = *this;
    f.description = text;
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

// How a record reads and writes where it departs from the protocol's rules.
struct Rules {
  // Members are written in ascending byte order of their keys (a tagged
  // record's tag key among them), and a non-finite float as null.
  bool byte_ordered = false;
  // A key the record does not know fails ("unknown field `k`, expected ...")
  // instead of being skipped.
  bool refuse_unknown = false;
  // The array form must give every field, optional ones included.
  bool whole_array = false;
  // A tag must be a string: no variant index.
  bool tag_names_only = false;
  // The array form that is too long fails with "fewer elements in array"
  // (the reading of a value tree) rather than "<n> elements in sequence".
  bool fewer_elements = false;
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

// ---- scalars ----

template <>
struct Codec<bool> {
  static bool read(View v, bool& out, std::string& err) {
    if (v.type() != Type::boolean) {
      err = invalid_type(describe(v), "a boolean");
      return false;
    }
    out = v.as_bool();
    return true;
  }
  template <class Out>
  static void write(Out& w, bool v) {
    w.boolean(v);
  }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  return "integer";
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static bool read(View v, T& out, std::string& err) {
    constexpr auto name = integer_name<T>();
    if (v.type() == Type::u64) {
      if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        err = invalid_value(describe_u64(v.as_u64()), name);
        return false;
      }
      out = static_cast<T>(v.as_u64());
      return true;
    }
    if (v.type() == Type::i64) {
      if constexpr (std::is_signed_v<T>) {
        if (v.as_i64() >= std::numeric_limits<T>::min()) {
          out = static_cast<T>(v.as_i64());
          return true;
        }
      }
      err = invalid_value(describe_i64(v.as_i64()), name);
      return false;
    }
    err = invalid_type(describe(v), name);
    return false;
  }
  template <class Out>
  static void write(Out& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
};

template <>
struct Codec<double> {
  static bool read(View v, double& out, std::string& err) {
    switch (v.type()) {
      case Type::u64: out = static_cast<double>(v.as_u64()); return true;
      case Type::i64: out = static_cast<double>(v.as_i64()); return true;
      case Type::f64: out = v.as_f64(); return true;
      default: err = invalid_type(describe(v), "f64"); return false;
    }
  }
  template <class Out>
  static void write(Out& w, double v) {
    w.f64(v);
  }
};

// The nearest float to the number as written (not to its double, which
// could round twice); past the float range, an infinity.
template <>
struct Codec<float> {
  static bool read(View v, float& out, std::string& err) {
    switch (v.type()) {
      case Type::u64: out = static_cast<float>(v.as_u64()); return true;
      case Type::i64: out = static_cast<float>(v.as_i64()); return true;
      case Type::f64: {
        auto t = v.text();
        auto r = std::from_chars(t.data(), t.data() + t.size(), out);
        if (r.ec != std::errc()) out = static_cast<float>(v.as_f64());
        return true;
      }
      default: err = invalid_type(describe(v), "f32"); return false;
    }
  }
  template <class Out>
  static void write(Out& w, float v) {
    w.f32(v);
  }
};

template <>
struct Codec<std::string> {
  static bool read(View v, std::string& out, std::string& err) {
    if (!v.is_string()) {
      err = invalid_type(describe(v), "a string");
      return false;
    }
    out.assign(v.text());
    return true;
  }
  template <class Out>
  static void write(Out& w, const std::string& v) {
    w.string(v);
  }
};

// Free JSON: any value, null included, kept as it is.
template <>
struct Codec<boost::json::value> {
  static bool read(View v, boost::json::value& out, std::string&) {
    out = to_value(v);
    return true;
  }
  template <class Out>
  static void write(Out& w, const boost::json::value& v) {
    w.value(v);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(View v, std::optional<T>& out, std::string& err) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T value{};
    if (!Codec<T>::read(v, value, err)) return false;
    out = std::move(value);
    return true;
  }
  template <class Out>
  static void write(Out& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(View v, std::vector<T>& out, std::string& err) {
    if (!v.is_array()) {
      err = invalid_type(describe(v), "a sequence");
      return false;
    }
    out.clear();
    out.reserve(v.size());
    for (View e : v) {
      out.emplace_back();
      if (!Codec<T>::read(e, out.back(), err)) return false;
    }
    return true;
  }
  template <class Out>
  static void write(Out& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A fixed number of values, as an array of exactly that length.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static bool read(View v, std::array<T, N>& out, std::string& err) {
    static const std::string expected = "an array of length " + std::to_string(N);
    if (!v.is_array()) {
      err = invalid_type(describe(v), expected);
      return false;
    }
    if (v.size() != N) {
      err = invalid_length(v.size(), expected);
      return false;
    }
    for (std::size_t k = 0; k < N; ++k) {
      if (!Codec<T>::read(v[k], out[k], err)) return false;
    }
    return true;
  }
  template <class Out>
  static void write(Out& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A map from text, as an object whose keys come in byte order; of a key
// given twice, the later value stands.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(View v, std::map<std::string, T>& out, std::string& err) {
    if (!v.is_object()) {
      err = invalid_type(describe(v), "a map");
      return false;
    }
    out.clear();
    for (View m : v) {
      T value{};
      if (!Codec<T>::read(m, value, err)) return false;
      out.insert_or_assign(std::string(m.key()), std::move(value));
    }
    return true;
  }
  template <class Out>
  static void write(Out& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// ---- enumerations ----

template <JsonEnum E>
constexpr std::string_view enum_name(E e) {
  return json_enum(E{}).names[static_cast<std::size_t>(e)];
}

template <JsonEnum E>
std::string enum_expected() {
  constexpr auto spec = json_enum(E{});
  std::vector<std::string_view> names;
  if (spec.accepted.empty()) {
    names.assign(spec.names.begin(), spec.names.end());
  } else {
    for (const auto& a : spec.accepted) names.push_back(a.name);
  }
  return one_of(names);
}

// The value a name stands for, or the unknown-variant text.
template <JsonEnum E>
Result<E> enum_from_name(std::string_view name) {
  constexpr auto spec = json_enum(E{});
  if (spec.accepted.empty()) {
    for (std::size_t k = 0; k < spec.names.size(); ++k) {
      if (spec.names[k] == name) return static_cast<E>(k);
    }
  } else {
    for (const auto& a : spec.accepted) {
      if (a.name == name) return a.value;
    }
  }
  if (spec.other) return *spec.other;
  return fail(unknown_variant(name, enum_expected<E>()));
}

// A value without data given by its name and the value that came with it
// (none for the string form, the member's value for {"name": value}): the
// value must be null, or an empty object where `empty_ok` says so.
template <JsonEnum E>
bool read_unit_variant(std::string_view name, std::optional<View> with, bool empty_ok, E& out,
                       std::string& err) {
  if (with && !with->is_null() && !(empty_ok && with->is_object() && with->size() == 0)) {
    err = invalid_type(describe(*with), json_enum(E{}).unit_expected);
    return false;
  }
  auto value = enum_from_name<E>(name);
  if (!value) {
    err = std::move(value.error().message);
    return false;
  }
  out = *value;
  return true;
}

// A string, or an object whose one key is the name and whose value is null
// (or an empty object where `empty_ok` says so).
template <JsonEnum E>
bool read_enum(View v, E& out, std::string& err, bool empty_ok) {
  if (v.is_string()) return read_unit_variant(v.text(), std::nullopt, empty_ok, out, err);
  if (v.is_object()) {
    if (v.size() != 1) {
      err = invalid_value("map", "map with a single key");
      return false;
    }
    return read_unit_variant(v[0].key(), v[0], empty_ok, out, err);
  }
  err = invalid_type(describe(v), "string or map");
  return false;
}

// A field reader that also takes {"name": {}}, whatever the enumeration's spec.
template <JsonEnum E>
bool read_enum_or_empty_object(View v, E& out, std::string& err) {
  return read_enum(v, out, err, true);
}

template <JsonEnum E>
struct Codec<E> {
  static bool read(View v, E& out, std::string& err) {
    return read_enum(v, out, err, json_enum(E{}).empty_object_is_unit);
  }
  template <class Out>
  static void write(Out& w, E v) {
    w.string(enum_name(v));
  }
};

// ---- records and tagged records ----

template <class T>
bool read_fields(const Source& src, T& out, std::string& err);
template <class Out, class T>
void write_fields(Out& w, const T& v);

namespace detail {

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(R::json_fields)>>;

template <class R, std::size_t K>
constexpr bool has_reader() {
  return std::get<K>(R::json_fields).reader != nullptr;
}

template <class R, std::size_t K>
bool read_field(View v, R& out, std::string& err) {
  const auto& f = std::get<K>(R::json_fields);
  if constexpr (has_reader<R, K>()) {
    return f.reader(v, out.*(f.member), err);
  } else {
    return read_value(v, out.*(f.member), err);
  }
}

template <class R>
constexpr bool keeps_extra = requires { R::json_extra; };

// Whether the record may come as an array of its field values.
template <class R>
constexpr bool has_array_form = !keeps_extra<R>;

template <class R, std::size_t... K>
constexpr auto field_readers(std::index_sequence<K...>) {
  return std::array<bool (*)(View, R&, std::string&), sizeof...(K)>{&read_field<R, K>...};
}

template <class R, std::size_t... K>
constexpr auto field_keys(std::index_sequence<K...>) {
  return std::array<std::string_view, sizeof...(K)>{std::get<K>(R::json_fields).key...};
}

template <class R>
constexpr std::string_view record_name() {
  if constexpr (requires { R::json_name; }) {
    return R::json_name;
  } else {
    return R::json_tag;  // an alternative of a tagged record
  }
}

template <class R>
std::string record_expected() {
  return "struct " + std::string(record_name<R>()) + " with " + std::to_string(field_count<R>) +
         (field_count<R> == 1 ? " element" : " elements");
}

inline std::string seq_expected(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

template <class R>
std::string too_long_expected() {
  if constexpr (rules_of<R>().fewer_elements) {
    return "fewer elements in array";
  } else {
    return seq_expected(field_count<R>);
  }
}

template <class R>
std::string unknown_field(std::string_view key) {
  constexpr std::size_t n = field_count<R>;
  std::string out = std::string("unknown field `").append(key).append("`");
  if constexpr (n == 0) {
    return out + ", there are no fields";
  } else {
    static constexpr auto keys = field_keys<R>(std::make_index_sequence<n>{});
    return out + ", expected " + one_of(std::vector<std::string_view>(keys.begin(), keys.end()));
  }
}

// A missing field: none, its default, or the failure.
template <class F, class R>
bool fill_missing(const F& f, R& out, std::string& err) {
  switch (f.presence) {
    case Presence::required:
      err = missing_field(f.key);
      return false;
    case Presence::optional:
    case Presence::omittable:
      out.*(f.member) = {};
      return true;
    case Presence::defaulted:
      out.*(f.member) = f.make_default();
      return true;
  }
  return true;
}

template <class R>
bool read_record_fields(const Source& src, R& out, std::string& err) {
  constexpr std::size_t n = field_count<R>;
  constexpr auto seq = std::make_index_sequence<n>{};
  static constexpr auto readers = field_readers<R>(seq);
  static constexpr auto keys = field_keys<R>(seq);
  std::array<bool, n + 1> seen{};
  if (src.v.is_object()) {
    std::size_t hint = 0;
    for (View m : src.v) {
      std::string_view key = m.key();
      if (src.skipped(key)) continue;
      std::size_t k = n;
      for (std::size_t j = 0; j < n; ++j) {
        std::size_t at = hint + j < n ? hint + j : hint + j - n;  // no % n: n may be 0
        if (keys[at] == key) {
          k = at;
          break;
        }
      }
      if (k == n) {
        if constexpr (keeps_extra<R>) {
          (out.*R::json_extra).insert_or_assign(std::string(key), to_value(m));
        } else if constexpr (rules_of<R>().refuse_unknown) {
          err = unknown_field<R>(key);
          return false;
        }
        continue;
      }
      if (seen[k]) {
        err = duplicate_field(key);
        return false;
      }
      seen[k] = true;
      hint = k + 1;
      if (!readers[k](m, out, err)) return false;
    }
    bool ok = true;
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      ((ok = ok && (seen[K] || fill_missing(std::get<K>(R::json_fields), out, err))), ...);
    }(seq);
    return ok;
  }
  // Array form: the values in declared order; the array may stop early only
  // where every remaining field has a default.
  std::size_t have = src.v.size() > src.start ? src.v.size() - src.start : 0;
  bool ok = true;
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    (
        [&] {
          if (!ok) return;
          const auto& f = std::get<K>(R::json_fields);
          if (K < have) {
            ok = readers[K](src.v[src.start + K], out, err);
          } else if (!rules_of<R>().whole_array &&
                     (f.presence == Presence::defaulted || f.presence == Presence::omittable)) {
            ok = fill_missing(f, out, err);
          } else {
            err = invalid_length(K, record_expected<R>());
            ok = false;
          }
        }(),
        ...);
  }(seq);
  if (ok && have > n) {
    err = invalid_length(have, too_long_expected<R>());
    ok = false;
  }
  return ok;
}

template <class V, std::size_t... K>
constexpr auto tag_names(std::index_sequence<K...>) {
  return std::array<std::string_view, sizeof...(K)>{
      std::variant_alternative_t<K, typename V::variant>::json_tag...};
}

template <class V>
constexpr std::size_t alt_count = std::variant_size_v<typename V::variant>;

template <class V, std::size_t K>
bool read_alt(const Source& src, V& out, std::string& err) {
  std::variant_alternative_t<K, typename V::variant> alt{};
  if (!read_fields(src, alt, err)) return false;
  out = V(std::move(alt));
  return true;
}

template <class V, std::size_t... K>
constexpr auto alt_readers(std::index_sequence<K...>) {
  return std::array<bool (*)(const Source&, V&, std::string&), sizeof...(K)>{&read_alt<V, K>...};
}

template <class V>
std::string tag_expected() {
  static const std::string text = [] {
    constexpr auto names = tag_names<V>(std::make_index_sequence<alt_count<V>>{});
    return one_of(std::vector<std::string_view>(names.begin(), names.end()));
  }();
  return text;
}

// Which alternative a tag value names: a string, or (in a value parsed
// whole) an index in declared order.
template <class V>
bool pick_alt(View tag, std::size_t& alt, std::string& err) {
  constexpr std::size_t n = alt_count<V>;
  static constexpr auto names = tag_names<V>(std::make_index_sequence<n>{});
  if (tag.is_string()) {
    for (std::size_t k = 0; k < n; ++k) {
      if (names[k] == tag.text()) {
        alt = k;
        return true;
      }
    }
    if constexpr (V::json_catch_all) {
      alt = n - 1;
      return true;
    }
    err = unknown_variant(tag.text(), tag_expected<V>());
    return false;
  }
  if (tag.type() == Type::u64 && !rules_of<V>().tag_names_only) {
    if (tag.as_u64() < n) {
      alt = static_cast<std::size_t>(tag.as_u64());
      return true;
    }
    if constexpr (V::json_catch_all) {
      alt = n - 1;
      return true;
    }
    err = invalid_value(describe_u64(tag.as_u64()),
                        "variant index 0 <= i < " + std::to_string(n));
    return false;
  }
  err = invalid_type(describe(tag), "variant identifier");
  return false;
}

template <class V>
bool read_tagged_fields(const Source& src, V& out, std::string& err) {
  constexpr auto key = V::json_tag_key;
  static constexpr auto readers = alt_readers<V>(std::make_index_sequence<alt_count<V>>{});
  std::size_t alt = 0;
  if (src.v.is_object()) {
    bool found = false;
    for (View m : src.v) {
      if (m.key() != key || src.skipped(m.key())) continue;
      if (found) {
        err = duplicate_field(key);
        return false;
      }
      found = true;
      if (!pick_alt<V>(m, alt, err)) return false;
    }
    if (!found) {
      err = missing_field(key);
      return false;
    }
    return readers[alt](src.without(key), out, err);
  }
  if (src.v.size() <= src.start) {
    err = missing_field(key);
    return false;
  }
  if (!pick_alt<V>(src.v[src.start], alt, err)) return false;
  Source rest = src;
  rest.start += 1;
  return readers[alt](rest, out, err);
}

}  // namespace detail

template <class T>
bool read_fields(const Source& src, T& out, std::string& err) {
  if constexpr (JsonTagged<T>) {
    return detail::read_tagged_fields(src, out, err);
  } else {
    return detail::read_record_fields(src, out, err);
  }
}

// The tag of the alternative a tagged record holds.
template <JsonTagged T>
std::string_view tag_of(const T& v) {
  return std::visit([](const auto& alt) { return std::remove_cvref_t<decltype(alt)>::json_tag; },
                    static_cast<const typename T::variant&>(v));
}

namespace detail {

// The fields of R in ascending byte order of their keys.
template <class R>
constexpr auto byte_order() {
  constexpr std::size_t n = field_count<R>;
  constexpr auto keys = field_keys<R>(std::make_index_sequence<n>{});
  std::array<std::size_t, n> order{};
  for (std::size_t k = 0; k < n; ++k) order[k] = k;
  for (std::size_t k = 1; k < n; ++k) {  // insertion sort: the tables are short
    for (std::size_t j = k; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  return order;
}

template <class T>
bool non_finite(const T& v) {
  if constexpr (std::is_floating_point_v<T>) {
    return !std::isfinite(v);
  } else {
    return false;
  }
}
template <class T>
bool non_finite(const std::optional<T>& v) {
  return v && non_finite(*v);
}

template <class Out, class F, class R>
void write_member(Out& w, const F& f, const R& v) {
  const auto& m = v.*(f.member);
  if (f.left_out && f.left_out(m)) return;
  w.key(f.key);
  if (non_finite(m)) {
    w.null();
    return;
  }
  write_value(w, m);
}

// A free value, written with its objects' keys in byte order where the
// writer is the text writer (a value writer builds a tree, which has none).
template <class Out>
void write_free(Out& w, const boost::json::value& v) {
  if constexpr (std::is_same_v<Out, Writer>) {
    write_sorted(w, v);
  } else {
    w.value(v);
  }
}

template <class R>
bool declared(std::string_view key) {
  static constexpr auto keys = field_keys<R>(std::make_index_sequence<field_count<R>>{});
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Writes a record's extra members in key order, those before `bound` (all
// that are left when there is none); a key that names a field is the
// field's, never written twice.
template <class R>
class ExtraCursor {
 public:
  explicit ExtraCursor(const R& v) {
    if constexpr (keeps_extra<R>) {
      at_ = (v.*R::json_extra).begin();
      end_ = (v.*R::json_extra).end();
    }
  }
  template <class Out>
  void write_before(Out& w, std::optional<std::string_view> bound) {
    if constexpr (keeps_extra<R>) {
      for (; at_ != end_ && (!bound || std::string_view(at_->first) < *bound); ++at_) {
        if (declared<R>(at_->first)) continue;
        w.key(at_->first);
        write_free(w, at_->second);
      }
    }
  }

 private:
  using Map = std::map<std::string, boost::json::value>;
  Map::const_iterator at_{}, end_{};
};

// The fields in byte order, with the tag key of the record around them (when
// there is one) and the record's extra members in their places among them.
template <class Out, class R>
void write_byte_ordered(Out& w, const R& v, std::string_view tag_key, std::string_view tag) {
  [[maybe_unused]] static constexpr auto order = byte_order<R>();
  ExtraCursor<R> extra(v);
  bool tag_due = !tag_key.empty();
  auto put_tag = [&] {
    extra.write_before(w, tag_key);
    w.key(tag_key);
    w.string(tag);
    tag_due = false;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const auto& f = std::get<order[I]>(R::json_fields);
          if (tag_due && tag_key < f.key) put_tag();
          extra.write_before(w, f.key);
          write_member(w, f, v);
        }(),
        ...);
  }(std::make_index_sequence<field_count<R>>{});
  if (tag_due) put_tag();
  extra.write_before(w, std::nullopt);
}

}  // namespace detail

// A tagged alternative that is itself tagged (a notice inside a body) writes
// its own tag key right after the outer one.
template <class Out, class T>
void write_fields(Out& w, const T& v) {
  if constexpr (JsonTagged<T> && rules_of<T>().byte_ordered) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          detail::write_byte_ordered(w, alt, T::json_tag_key, A::json_tag);
        },
        static_cast<const typename T::variant&>(v));
  } else if constexpr (rules_of<T>().byte_ordered) {
    detail::write_byte_ordered(w, v, {}, {});
  } else if constexpr (JsonTagged<T>) {
    w.key(T::json_tag_key);
    w.string(tag_of(v));
    std::visit([&](const auto& alt) { write_fields(w, alt); },
               static_cast<const typename T::variant&>(v));
  } else {
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (f.left_out && f.left_out(m)) return;
                w.key(f.key);
                write_value(w, m);
              }(),
              ...);
        },
        T::json_fields);
    detail::ExtraCursor<T>(v).write_before(w, std::nullopt);
  }
}

template <class T>
  requires(JsonRecord<T> || JsonTagged<T>)
struct Codec<T> {
  static bool read(View v, T& out, std::string& err) {
    constexpr bool array_form = [] {
      if constexpr (JsonTagged<T>) {
        return true;
      } else {
        return detail::has_array_form<T>;
      }
    }();
    if (!v.is_object() && !(array_form && v.is_array())) {
      if constexpr (JsonTagged<T>) {
        err = invalid_type(describe(v), "internally tagged enum " + std::string(T::json_name));
      } else {
        err = invalid_type(describe(v), "struct " + std::string(T::json_name));
      }
      return false;
    }
    return read_fields(Source{v}, out, err);
  }
  template <class Out>
  static void write(Out& w, const T& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
};

// ---- entry points ----

// Reads a value of T from a parsed value.
template <class T>
Result<T> read(View v) {
  T out{};
  std::string err;
  if (!Codec<T>::read(v, out, err)) return fail(std::move(err));
  return out;
}

namespace detail {

// A tag read while the text is read must be a string: index tags are only
// taken from values parsed whole.
template <class V>
const TagRule& text_tag_rule() {
  static const std::string expected = "internally tagged enum " + std::string(V::json_name);
  static const TagRule rule{
      V::json_tag_key, expected, +[](std::string_view tag) -> std::optional<std::string> {
        if constexpr (V::json_catch_all) {
          return std::nullopt;
        } else {
          static constexpr auto names = tag_names<V>(std::make_index_sequence<alt_count<V>>{});
          for (auto name : names) {
            if (name == tag) return std::nullopt;
          }
          return unknown_variant(tag, tag_expected<V>());
        }
      }};
  return rule;
}

}  // namespace detail

// Reads a value of T from a whole text (only white space may follow).
template <class T>
Result<T> read_text(std::string text) {
  const TagRule* rule = nullptr;
  if constexpr (JsonTagged<T>) rule = &detail::text_tag_rule<T>();
  auto doc = Document::parse(std::move(text), rule);
  if (!doc) return fail(doc.error().message());
  return read<T>(doc->root());
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
std::string write(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  return std::move(w).str();
}

// The generic value of a record: the same JSON as its text.
template <class T>
boost::json::value to_value_of(const T& v) {
  ValueWriter w;
  Codec<T>::write(w, v);
  return std::move(w).take();
}

}  // namespace velmoran::json
