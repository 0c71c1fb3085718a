#pragma once

// Repositories and workspaces as git and jj see them: the kind of a folder,
// its dirty flag, branch and refs, and the worktree or jj workspace a thread
// works in. Every function blocks; callers run it on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/service_records.hpp"

namespace velmoran::service::vcs {

using Vcs = protocol::Vcs;

// A colocated jj repository (with a git directory) counts as jj; a missing
// folder or one under neither is none.
std::optional<Vcs> repo_kind(const std::filesystem::path& folder);
Result<bool> working_copy_dirty(Vcs kind, const std::filesystem::path& folder);
// Whether the folder itself is a usable git or jj working copy.
bool workspace_healthy(const std::filesystem::path& folder);
// Snapshots a jj working copy and repairs it when stale; outcome ignored.
void refresh_workspace(const std::filesystem::path& folder);

// "velmoran-" and the id's last 8 characters: the folder, git branch and
// jj workspace name alike.
std::string workspace_name(std::string_view thread_id);
// "git worktree" or "jj workspace", as the working-folder notice names it.
std::string_view kind_label(Vcs kind);

// A new workspace for the thread in `folder`, made from the repository at
// `root`, starting at `base` (trimmed; empty or absent: HEAD for git, @- for
// jj). An existing git branch of the workspace's name is reused as it is.
Result<void> create_workspace(Vcs kind, const std::filesystem::path& root, const std::filesystem::path& folder,
                              std::string_view thread_id, const std::optional<std::string>& base);
// Drops the workspace from the repository and deletes its folder; the git
// branch stays.
Result<void> remove_workspace_files(Vcs kind, const std::filesystem::path& root, const std::filesystem::path& folder,
                                    std::string_view thread_id);

struct Status {
  std::optional<Vcs> vcs;
  bool dirty = false;
  std::optional<std::string> branch;  // git: the branch; jj: the short change id
  std::vector<std::string> refs;      // git: branches and tags; jj: bookmarks
  friend bool operator==(const Status&, const Status&) = default;
};
// Never fails: whatever cannot be read is left empty, and a folder whose
// dirty check fails is reported as no repository.
Status read_status(const std::filesystem::path& folder);

}  // namespace velmoran::service::vcs
