#pragma once

// How each kind of value reads and writes: scalars, free values, arrays,
// maps and enumerations (see base/json_record.hpp).

#include "base/json_fields.hpp"

namespace velmoran::json {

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

}  // namespace velmoran::json
