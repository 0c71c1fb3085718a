#pragma once

// The wall clock as of the kernel's last tick: up to a tick (a few
// milliseconds) behind velmoran::time::wall_ms, and read without the
// hardware counter, for a stamp taken on every call and judged in whole
// seconds.

#include <cstdint>

namespace velmoran::time {

// Milliseconds since the Unix epoch at the last tick; 0 before it.
std::int64_t coarse_wall_ms();

}  // namespace velmoran::time
