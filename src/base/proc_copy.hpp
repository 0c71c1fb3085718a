#pragma once

// A copy of this process made by fork alone, for a program that runs itself
// again as a child and so pays for one start, not two. Defined with the rest
// of proc (whose header most of the tree includes) and declared apart.

#include <functional>

#include "base/result.hpp"

namespace velmoran::proc {

// Runs `body` in a copy of this process, which ends with what it returns,
// and waits for the copy to end: its exit code, or 128 + the number of the
// signal that ended it. The copy keeps our descriptors and standard
// streams, and gets a session of its own, default signal handling and
// `parent_death_signal` (0: none), as fork_exec's child does. Refused while
// another thread runs, since a lock it held would stay taken in the copy.
Result<int> run_forked_copy(const std::function<int()>& body, int parent_death_signal);

// Threads of this process, from the kernel's own count; 0 when unreadable.
int thread_count();

}  // namespace velmoran::proc
