#pragma once

// A copy of this process made by fork alone, for a program that runs itself
// again as a child and so pays for one start, not two; and this process
// turned into another program, for a launcher that hands a command line on.
// Defined with the rest of proc (whose header most of the tree includes)
// and declared apart.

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

// Replaces this process with the program at `path`, given `argv` as they
// are (argv[0] need not be the path): the pid, descriptors, environment and
// signal dispositions carry over as exec leaves them. Returns only when the
// program cannot start, with why.
Error replace_process(const char* path, char* const argv[]);

// Threads of this process, from the kernel's own count; 0 when unreadable.
int thread_count();

}  // namespace velmoran::proc
