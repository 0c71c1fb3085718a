#pragma once

// The process fingerprints of authorization, as the engine's tools name
// them, and the one the registry's kill_app attests.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "driver/authorization/process_fingerprint.hpp"

namespace quv::engine {

class ToolRegistry;

using authorization::ProcessFingerprint;
using authorization::deserialize_process_fingerprint;
using authorization::read_process_fingerprint;
using authorization::same_process;
using authorization::serialize_process_fingerprint;

// The fingerprint the registry's kill_app attests for a pid, or none.
boost::asio::awaitable<std::optional<ProcessFingerprint>> check_kill_app_fingerprint(const ToolRegistry& registry,
                                                                                     std::int64_t pid);

}  // namespace quv::engine
