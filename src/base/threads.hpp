#pragma once

// A thread of its own for work that may hang in another process's hands
// (an accessibility provider): started detached and named, so a caller that
// stops waiting for it never joins it, and it ends whenever its work does.

#include <functional>
#include <string>

#include "base/result.hpp"

namespace velmoran::threads {

// Starts `work` on a new detached thread named `name` (cut to the 15 bytes
// the system keeps). Fails, without running it, when no thread can start.
Result<void> start_detached(const std::string& name, std::function<void()> work);

}  // namespace velmoran::threads
