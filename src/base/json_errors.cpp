/*
 * Builds the wording of read failures in two layers: the describe functions turn a found value
 * into a phrase, and invalid_type and invalid_value set such a phrase against what was expected.
 * The list that one_of makes from names can serve as the expected part of unknown_variant. Each
 * function returns a new string and keeps no state.
 */
#include <charconv>
#include <cstdio>

#include "base/json.hpp"

namespace velmoran::json {

std::string describe_string(std::string_view s) {
  // The string as a debugging text: quoted, with quotes, backslashes and
  // control characters escaped.
  std::string out = "string \"";
  // A continue in the switch moves this loop on to the next byte; bytes that break out are still
  // tested for control characters below.
  for (std::size_t k = 0; k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    unsigned cp = 0;
    if (c < 0x20 || c == 0x7F) {
      cp = c;
    } else if (c == 0xC2 && k + 1 < s.size() && static_cast<unsigned char>(s[k + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[k + 1]) <= 0x9F) {
      cp = static_cast<unsigned char>(s[++k]);  // C1 controls
    } else {
      out += static_cast<char>(c);
      continue;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
  }
  out += '"';
  return out;
}

std::string describe_u64(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_i64(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_f64(double v) { return "floating point `" + format_f64(v) + "`"; }

std::string describe(View v) {
  switch (v.type()) {
    case Type::null: return "null";
    case Type::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::u64: return describe_u64(v.as_u64());
    case Type::i64: return describe_i64(v.as_i64());
    case Type::f64: return describe_f64(v.as_f64());
    case Type::string: return describe_string(v.text());
    case Type::array: return "sequence";
    case Type::object: return "map";
  }
  // Reached only by a value outside the enumeration, since the switch returns for each named type.
  return "null";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return std::string("invalid type: ").append(found).append(", expected ").append(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return std::string("invalid value: ").append(found).append(", expected ").append(expected);
}

std::string missing_field(std::string_view key) {
  return std::string("missing field `").append(key).append("`");
}

std::string duplicate_field(std::string_view key) {
  return std::string("duplicate field `").append(key).append("`");
}

std::string unknown_variant(std::string_view got, std::string_view expected) {
  return std::string("unknown variant `").append(got).append("`, expected ").append(expected);
}

std::string invalid_length(std::size_t got, std::string_view expected) {
  return "invalid length " + std::to_string(got) + ", expected " + std::string(expected);
}

std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.size() == 2) {
    return std::string("`").append(names[0]).append("` or `").append(names[1]).append("`");
  }
  // A single name gets neither this prefix nor a separator, and an empty list gives an empty
  // string.
  if (names.size() > 2) out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out.append("`").append(names[k]).append("`");
  }
  return out;
}

}  // namespace velmoran::json
