/*
 * Chooses thread ids, measures nesting and deletes threads. purge_thread is the shared deletion
 * path, and its order matters: the loaded session goes first, the workspace while the thread's
 * rows still exist, then the rows, the jobs folder and last the broadcast of the new list.
 * abandon_new_thread runs that path for a creation that failed, then clears the thread's run and
 * starting marks.
 */
#include "service/state/thread_lifecycle.hpp"

#include <system_error>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "service/state/sessions.hpp"
#include "service/state/store_access.hpp"
#include "service/state/thread_list.hpp"
#include "service/state/workspaces.hpp"
#include "service/storage/thread_fields.hpp"
#include "service/storage/threads.hpp"

namespace velmoran::service {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "velmoran_service";
constexpr std::uint32_t kAncestorSteps = 64;
}  // namespace

Result<std::string> new_thread_id(const std::optional<std::string>& requested) {
  if (!requested) return ids::uuid_v7();
  if (!ids::is_lowercase_uuid(*requested)) return fail("not a lowercase uuid: " + *requested);
  return *requested;
}

Result<std::uint32_t> ancestor_count(storage::Store& store, const std::string& thread_id) {
  std::string current = thread_id;
  // The bound also ends a walk over parents that form a loop. A thread whose parent is top-level
  // finds that parent at step 0 and none at step 1, so it returns 1.
  for (std::uint32_t steps = 0; steps < kAncestorSteps; ++steps) {
    auto parent = storage::thread_parent(store, current);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return steps;
    current = std::move(**parent);
  }
  // 63 is the highest exact count: a chain of 64 ancestors uses up the steps and also gives 65.
  return kAncestorSteps + 1;
}

bool subtree_working(ServiceState& state, const std::vector<std::string>& thread_ids) {
  for (const auto& id : thread_ids) {
    if (state.live.running_since(id) || state.live.jobs(id).jobs != 0) return true;
  }
  return false;
}

fs::path jobs_dir(const fs::path& data_dir, const std::string& thread_id) { return data_dir / "jobs" / thread_id; }

boost::asio::awaitable<Result<void>> purge_thread(ServiceState& state, std::string thread_id) {
  unload_session(state, thread_id);
  auto workspace =
      co_await with_store(state, [&](storage::Store& store) { return storage::thread_workspace(store, thread_id); });
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  // Files left behind lose nothing, and the thread goes all the same: a
  // delete that kept it would leave the user a thread they cannot remove.
  if (*workspace) {
    auto removed =
        co_await async::run_blocking(state.blocking, [&] { return remove_thread_workspace(state, thread_id, false); });
    if (!removed) log::error(kTarget, "remove workspace: " + removed.error().full(), {{"thread", thread_id}});
  }
  auto deleted =
      co_await with_store(state, [&](storage::Store& store) { return storage::delete_thread_rows(store, thread_id); });
  // A failure here returns before the jobs folder is touched and before the broadcast, though the
  // session is already unloaded.
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  log::info(kTarget, "thread deleted", {{"thread", thread_id}});
  co_await async::run_blocking(state.blocking, [&] {
    // With an error code remove_all reports file errors instead of throwing, and a folder that was
    // never made is no error.
    std::error_code ec;
    fs::remove_all(jobs_dir(state.data_dir, thread_id), ec);
  });
  co_await broadcast_thread(state);
  co_return Result<void>{};
}

boost::asio::awaitable<Error> abandon_new_thread(ServiceState& state, std::string thread_id, Error error) {
  // A failed purge is only logged, so the marks below are cleared either way and the caller gets
  // the creation's error, not the purge's.
  if (auto purged = co_await purge_thread(state, thread_id); !purged) {
    log::error(kTarget, "delete unstarted thread: " + purged.error().full(), {{"thread", thread_id}});
  }
  state.live.finish_run(thread_id);
  {
    std::lock_guard lock(state.starting.mutex);
    state.starting.value.erase(thread_id);
  }
  co_return error;
}

}  // namespace velmoran::service
