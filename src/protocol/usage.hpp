#pragma once

// Tokens and money of one model call.

#include <cstdint>

#include "base/json_record.hpp"

namespace velmoran::protocol {

// Money for each class of tokens, in the currency unit of the catalogue's
// prices.
struct Cost {
  double input = 0.0;
  double output = 0.0;
  double cache_read = 0.0;
  double cache_write = 0.0;

  static constexpr std::string_view json_name = "Cost";
  static constexpr auto json_fields = std::tuple{
      json::defaulted("input", &Cost::input), json::defaulted("output", &Cost::output),
      json::defaulted("cache_read", &Cost::cache_read),
      json::defaulted("cache_write", &Cost::cache_write)};
  friend bool operator==(const Cost&, const Cost&) = default;
};

// The four token classes do not overlap: a call's whole input is
// input + cache_read + cache_write.
struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  Cost cost;

  static constexpr std::string_view json_name = "Usage";
  static constexpr auto json_fields = std::tuple{
      json::defaulted("input", &Usage::input), json::defaulted("output", &Usage::output),
      json::defaulted("cache_read", &Usage::cache_read),
      json::defaulted("cache_write", &Usage::cache_write), json::defaulted("cost", &Usage::cost)};
  friend bool operator==(const Usage&, const Usage&) = default;
};

}  // namespace velmoran::protocol
