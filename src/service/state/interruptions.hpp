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

// Tells each thread whose session was stopped because what its run wrote
// could not be stored (the info notice protocol::notice::kStoppedUnstored,
// then the messages that waited for a run), once the Store takes it, and
// sends what it put to every client. A thread loaded again meanwhile is
// left: its log moved on. Blocking; for a paced retry, while the Store
// refuses it still.
void note_stopped_runs(ServiceState& state);

}  // namespace velmoran::service
