#pragma once

// `quv-driver __private-worker --generation G`: an embedding host's child
// that owns one driver runtime. Its standard input and output are the
// channel: the host's "initialize" configures the runtime, then each
// request line gets one reply line, in turn, until "shutdown" or the end of
// input. Nothing else writes to standard output in this mode.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quv::daemon {

// 1 to 128 ASCII letters, digits or "-".
bool valid_worker_generation(std::string_view generation);

// Serves the channel on one thread; an error ends the process as failed.
velmoran::Result<void> run_private_worker(const std::string& generation);

}  // namespace quv::daemon
