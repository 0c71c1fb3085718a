#pragma once

// One row of a usage chart: what one model of one provider consumed within
// one time bucket.

#include <cstdint>
#include <string>

#include "base/json_record.hpp"

namespace velmoran::protocol {

struct UsageBucket {
  std::int64_t start = 0;  // first instant of the bucket, ms since the epoch
  std::string provider;
  std::string model;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  double cost = 0.0;  // the replies' four amounts, summed
  std::uint64_t messages = 0;  // model replies counted

  using B = UsageBucket;
  static constexpr std::string_view json_name = "UsageBucket";
  static constexpr auto json_fields = std::tuple{
      json::required("start", &B::start),       json::required("provider", &B::provider),
      json::required("model", &B::model),       json::required("input", &B::input),
      json::required("output", &B::output),     json::required("cache_read", &B::cache_read),
      json::required("cache_write", &B::cache_write), json::required("cost", &B::cost),
      json::required("messages", &B::messages)};
  friend bool operator==(const UsageBucket&, const UsageBucket&) = default;
};

}  // namespace velmoran::protocol
