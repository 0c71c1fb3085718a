#pragma once

// A process named so that a reused id cannot pass for it: its id, start time
// and executable. Compared for equality only; on Linux read from /proc.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace quv::authorization {

struct ProcessFingerprint {
  std::int64_t pid = 0;
  std::optional<std::uint64_t> start_time;  // changes when the id is reused
  std::optional<std::string> executable;    // canonical image path, or as reported
  static constexpr std::string_view json_name = "ProcessFingerprint";
  static constexpr velmoran::json::Rules json_rules{.byte_ordered = true, .whole_array = true};
  using S = ProcessFingerprint;
  static constexpr auto json_fields =
      std::tuple{velmoran::json::required("pid", &S::pid), velmoran::json::optional("start_time", &S::start_time),
                 velmoran::json::optional("executable", &S::executable)};
  friend bool operator==(const S&, const S&) = default;
};

// {"executable","pid","start_time"}, absent values null.
boost::json::value serialize_process_fingerprint(const ProcessFingerprint& fingerprint);
// An object (other members ignored) or the array [pid, start_time, executable].
velmoran::Result<ProcessFingerprint> deserialize_process_fingerprint(const boost::json::value& v);

// The same process: equal pids and start times (absent matches only absent),
// and equal executables when both have one.
bool same_process(const ProcessFingerprint& a, const ProcessFingerprint& b);

// The live process's fingerprint from /proc, or none when it is gone. The
// start time is the kernel's, in clock ticks since boot.
std::optional<ProcessFingerprint> read_process_fingerprint(std::int64_t pid);

}  // namespace quv::authorization
