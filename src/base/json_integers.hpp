#pragma once

// A JSON member read as a whole number of a range: integers only (a float
// such as 5.0 is not one), none when absent or out of range.

#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <optional>

namespace velmoran::json {

inline std::optional<std::int64_t> signed_integer(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

inline std::optional<std::uint64_t> unsigned_integer(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace velmoran::json
