#pragma once

// A thread's workspace: its own git worktree or jj workspace of its
// project, in the data directory's "workspaces" folder. Every function here
// blocks (git, jj, the file system, the Store lock taken inside); callers
// run it on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

// The data directory's "workspaces" folder, then the workspace's name.
std::filesystem::path workspace_dir(const ServiceState& state, const std::string& thread_id);

// Makes the thread's workspace (anew, when a recorded one went missing) and
// moves the thread into it. `checks` refuses a running thread and a project
// with uncommitted changes.
Result<void> add_thread_workspace(ServiceState& state, const std::string& thread_id, bool checks,
                                  const std::optional<std::string>& base);
// Moves the thread back to its project folder; unless `detach`, the
// workspace is removed from disk (its git branch stays).
Result<void> remove_thread_workspace(ServiceState& state, const std::string& thread_id, bool detach);
// Records the thread's new folder, tells the thread in its log (when it has
// one) and drops its session so the next use loads the new folder.
Result<void> relocate_thread(ServiceState& state, const std::string& thread_id, const std::string& cwd,
                             const std::optional<std::string>& workspace, const std::string& text);
// Recomputes which threads' workspaces are no usable working copy; a
// change is published through the thread list. Fails when the threads
// cannot be read.
Result<void> sweep_workspaces(ServiceState& state);

}  // namespace velmoran::service
