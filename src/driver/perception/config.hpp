#pragma once

// What starting the installed perception worker takes: its program and
// arguments, the lease it runs under, the frame limit and the identity its
// answers must report. The extension manager builds it; the check below
// runs before any worker starts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/perception/errors.hpp"

namespace quv::perception {

// The base64 length of 64 MiB plus 64 KiB of envelope.
inline constexpr std::uint64_t kFrameLimit = 89544024;

struct ExpectedIdentity {
  std::string extension_id;
  std::string extension_version;
};

struct PhaseLimits {
  std::chrono::nanoseconds startup_limit;
  std::chrono::nanoseconds inference_limit;
  std::chrono::nanoseconds shutdown_grace;
  std::chrono::nanoseconds idle_lifetime;
};

struct PerceptionWorkerLaunch {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::optional<std::filesystem::path> lease_path;
  std::uint64_t frame_limit = kFrameLimit;
  std::optional<ExpectedIdentity> identity;
  std::chrono::nanoseconds request_deadline = std::chrono::seconds(30);
  std::optional<PhaseLimits> phase_limits;
  // From an installed extension, which must then carry its identity.
  bool installed = false;
};

// Refuses, in this order: an identity with an empty id or version, an
// installed extension without one, a zero deadline or phase limit, and a
// frame limit of 0 or beyond 32 bits.
ParseResult<void> validate_worker_configuration(const PerceptionWorkerLaunch& launch);

}  // namespace quv::perception
