#pragma once

// What a start makes of what the last stop or crash cut short.

#include <cstddef>

#include "base/result.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

// Tells each thread whose run a stop or a crash cut short that it was (the
// info notice protocol::notice::kInterrupted in its log), and puts the
// messages that waited for a run into its log as they were sent; one
// already there is not put again. Blocking:
// for start-up, before anything is served. The count of threads told.
Result<std::size_t> note_interruptions(ServiceState& state);

}  // namespace velmoran::service
