#pragma once

// Capability manifests made by hand in tests, on clocks the test holds: a
// fixed wall time and a monotonic clock that moves only when told.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/test_support.hpp"
#include "driver/authorization/manifest.hpp"

namespace quv::authorization::testing {

inline std::shared_ptr<const Clocks> fixed_clocks(
    std::int64_t wall_ms, std::shared_ptr<velmoran::time::Clock> monotonic =
                              std::make_shared<velmoran::test_support::ManualClock>()) {
  return clocks_of([wall_ms] { return wall_ms; }, std::move(monotonic));
}

// Starts the manifest's lifetime now by `clocks`, as the reader does: it
// expires `expires_after` seconds later and idles out after `idle` seconds
// unused (none: never).
inline void start_lifetime(CapabilityManifest& m, std::shared_ptr<const Clocks> clocks,
                           std::optional<std::uint64_t> expires_after, std::optional<std::uint64_t> idle) {
  m.expires_at.reset();
  if (expires_after) m.expires_at = static_cast<UnixMillis>(clocks->wall()) + *expires_after * 1000;
  m.idle_timeout_seconds = idle;
  m.activity = std::make_shared<ManifestActivity>(clocks->monotonic());
  m.clocks = std::move(clocks);
}

}  // namespace quv::authorization::testing
