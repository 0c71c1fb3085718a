#pragma once

// Threads of their own, for the work that must not run on a pool or a loop:
// a script engine or a layout that recurses deeply and may overrun its time,
// so it needs a big stack and is left to finish alone.

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace velmoran::threads {

// Starts `entry` on a new detached thread with that name (cut to the
// system's 15 characters) and a stack of at least `stack` bytes; the
// system's error when the thread cannot be made. Nothing joins it: `entry`
// owns what it uses.
Result<void> start_detached(std::string name, std::size_t stack, std::function<void()> entry);

}  // namespace velmoran::threads
