/*
 * Gives threads a working copy of their own and takes it away again, keeping disk, store, clients
 * and loaded sessions in step. Adding and removing both do their disk work first and then go
 * through relocate_thread, which records the folder, writes a notice into the log and drops the
 * session. A separate sweep compares recorded workspaces with the disk. It shares the set of
 * missing ids and a generation counter with relocate_thread, so that a slow sweep cannot overwrite
 * newer news.
 */
#include "service/state/workspaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "protocol/server_message.hpp"
#include "service/state/sessions.hpp"
#include "service/state/thread_list.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/thread_fields.hpp"
#include "service/storage/threads.hpp"
#include "service/vcs/repo.hpp"
#include "service/vcs/runner.hpp"
#include "base/time.hpp"

namespace velmoran::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmoran_service";

// Holds the Store lock for as long as `work` runs. The git, jj and folder operations in this file
// are kept outside such calls, so a slow repository does not block other users of the store.
template <class F>
auto with_store_locked(ServiceState& state, F work) {
  std::lock_guard lock(state.db.mutex);
  return work(state.db.value);
}

Result<void> system_failure(const std::error_code& ec) { return fail(ec.message()); }

// A folder that is already gone counts as removed.
Result<void> remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return system_failure(ec);
  return {};
}

// Looks at the entry itself, so a dangling link counts as present and can be cleared away. A path
// that cannot be examined counts as absent.
bool present(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(folder, ec));
}

// 16 lowercase hexadecimal digits: the first half of a random UUID.
std::string notice_id() {
  auto uuid = ids::uuid_v4();
  std::erase(uuid, '-');
  // One of these digits is the UUID's fixed version digit, which leaves 60 random bits.
  return uuid.substr(0, 16);
}

// Where a thread belongs and where it works. remove_thread_workspace fills it only when a
// workspace is recorded, which is why it may dereference `workspace` unchecked.
struct ThreadPlace {
  std::string project;
  std::optional<std::string> workspace;
};

}  // namespace

fs::path workspace_dir(const ServiceState& state, const std::string& thread_id) {
  return state.data_dir / "workspaces" / vcs::workspace_name(thread_id);
}

// The refusals all come before the first change on disk, and the thread is moved only once the
// workspace exists. A failure up to that point leaves the thread in the folder it had.
Result<void> add_thread_workspace(ServiceState& state, const std::string& thread_id, bool checks,
                                  const std::optional<std::string>& base) {
  if (checks && state.live.running_since(thread_id)) return fail("the thread is running");
  auto project =
      with_store_locked(state, [&](storage::Store& store) { return storage::thread_project_path(store, thread_id); });
  if (!project) return std::unexpected(std::move(project.error()));
  if (!*project) return fail("no such thread");
  const fs::path root(**project);
  auto kind = vcs::repo_kind(root);
  if (!kind) return fail(**project + " is not a git or jj repository");

  auto recorded =
      with_store_locked(state, [&](storage::Store& store) { return storage::thread_workspace(store, thread_id); });
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  const fs::path target = workspace_dir(state, thread_id);

  // Uncommitted changes matter only for a first workspace: a git worktree starts from a commit, so
  // they would stay behind in the project. Leftovers are deleted only when the store records a
  // workspace and the folder is no usable copy; a folder that remains after a detach has no record
  // and is not deleted here.
  if (!*recorded) {
    if (checks) {
      auto dirty = vcs::working_copy_dirty(*kind, root);
      if (!dirty) return std::unexpected(std::move(dirty.error()));
      if (*dirty) return fail("the working copy has uncommitted changes; commit them first");
    }
  } else if (present(target) && !vcs::workspace_healthy(target)) {
    // What is left of a workspace that went missing makes way for a new one.
    if (auto removed = remove_folder(target); !removed) return removed;
  }
  if (auto made = vcs::create_workspace(*kind, root, target, thread_id, base); !made) return made;
  const std::string folder = vcs::path_text(target);
  log::info(kTarget, "workspace added", {{"thread", thread_id}, {"path", folder}, {"base", base.value_or("")}});
  return relocate_thread(
      state, thread_id, folder, folder,
      fmt::format("Working directory is now {}, an isolated {} of {}; use paths under it from now on.", folder,
                  vcs::kind_label(*kind), **project));
}

Result<void> remove_thread_workspace(ServiceState& state, const std::string& thread_id, bool detach) {
  // Both values are read under one lock, so they describe the same moment.
  auto place = with_store_locked(state, [&](storage::Store& store) -> Result<ThreadPlace> {
    auto recorded = storage::thread_workspace(store, thread_id);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (!*recorded) return fail("the thread has no workspace");
    auto project = storage::thread_project_path(store, thread_id);
    if (!project) return std::unexpected(std::move(project.error()));
    if (!*project) return fail("no such thread");
    return ThreadPlace{std::move(**project), std::move(*recorded)};
  });
  if (!place) return std::unexpected(std::move(place.error()));
  const fs::path folder(*place->workspace);
  // With a repository, the removal goes through git or jj so that their own records can be updated
  // too. When the project is no longer a repository, only the plain folder is left to delete.
  if (!detach) {
    const fs::path root(place->project);
    if (auto kind = vcs::repo_kind(root)) {
      if (auto removed = vcs::remove_workspace_files(*kind, root, folder, thread_id); !removed) return removed;
    } else if (present(folder)) {
      if (auto removed = remove_folder(folder); !removed) return removed;
    }
  }
  // Comes after the removal: if that fails, the record still names the workspace and the call can
  // be repeated.
  auto moved = relocate_thread(
      state, thread_id, place->project, std::nullopt,
      fmt::format("Working directory is now {} again; use paths under it from now on.", place->project));
  if (!moved) return moved;
  log::info(kTarget, "workspace removed",
            {{"thread", thread_id}, {"path", *place->workspace}, {"detach", detach ? "true" : "false"}});
  return {};
}

Result<void> relocate_thread(ServiceState& state, const std::string& thread_id, const std::string& cwd,
                             const std::optional<std::string>& workspace, const std::string& text) {
  auto noted = with_store_locked(state, [&](storage::Store& store) -> Result<void> {
    if (auto set = storage::set_thread_workspace(store, thread_id, cwd, workspace); !set) return set;
    auto last = storage::last_entry_id(store, thread_id);
    if (!last) return std::unexpected(std::move(last.error()));
    // A thread without entries has nothing to attach a notice to; its new folder is recorded all
    // the same.
    if (!*last) return {};
    auto now = time::wall_ms();
    protocol::Entry notice{0, notice_id(), *last, now, protocol::Body::Notice{protocol::Notice::Info{text}}};
    auto stored = storage::append_entry(store, thread_id, std::move(notice), now);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Sent under the Store lock, so clients get entries in their order.
    broadcast_message(state, protocol::ServerMessage::Entry{thread_id, std::move(*stored)});
    return {};
  });
  if (!noted) return noted;
  {
    // A sweep that began earlier may have judged the old folder. If it read generation 4 and this
    // makes it 5, the sweep finds the difference and drops its result.
    std::lock_guard lock(state.missing_workspaces.mutex);
    state.missing_workspaces.value.ids.erase(thread_id);
    ++state.missing_workspaces.value.generation;
  }
  // Done after the new folder is stored, since a session loaded before that would take up the old
  // one.
  unload_session(state, thread_id);
  return {};
}

Result<void> sweep_workspaces(ServiceState& state) {
  std::uint64_t generation = 0;
  {
    // Must be read before the rows; read afterwards, it would hide a move that happened in
    // between.
    std::lock_guard lock(state.missing_workspaces.mutex);
    generation = state.missing_workspaces.value.generation;
  }
  auto rows = stored_thread_list(state);
  if (!rows) return std::unexpected(std::move(rows.error()).context("sweep workspaces"));
  std::set<std::string, std::less<>> missing;
  // The health checks touch the disk, so they run without the lock on the missing set.
  for (const auto& row : **rows) {
    if (row.workspace && !vcs::workspace_healthy(*row.workspace)) missing.insert(row.id);
  }
  {
    std::lock_guard lock(state.missing_workspaces.mutex);
    auto& [known, current] = state.missing_workspaces.value;
    // Nothing is published when a thread moved meanwhile or the set is the same as before.
    if (generation != current || missing == known) return {};
    // Only newly missing workspaces are logged, so repeated sweeps do not repeat the line.
    for (const auto& id : missing) {
      if (!known.contains(id)) log::write(log::Level::debug, kTarget, "workspace missing", {{"thread", id}});
    }
    known = std::move(missing);
  }
  state.signal_thread_list();
  return {};
}

}  // namespace velmoran::service
