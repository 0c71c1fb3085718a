#pragma once

// Threads of their own, for the work that must not run on a pool or a loop:
// a script engine or a layout that recurses deeply and may overrun its time
// (a big stack, left to finish alone), work that may hang in another
// process's hands (an accessibility provider), a watcher that blocks for as
// long as what it watches lives, or a stop that must not wait for a busy pool.

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace velmoran::threads {

// Starts `entry` on a new detached thread with that name (cut to the
// system's 15 characters) and, when `stack` is not 0, a stack of at least
// that many bytes; the system's error, without running it, when the thread
// cannot be made. Nothing joins it: `entry` owns what it uses.
Result<void> start_detached(std::string name, std::function<void()> entry, std::size_t stack = 0);

}  // namespace velmoran::threads
