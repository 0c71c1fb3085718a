// Threads coming into being, by creation or as a fork, and going out of
// use, archived or deleted.

#include "base/log.hpp"
#include "service/dispatch/dispatch.hpp"
#include "service/dispatch/lifecycle_handlers.hpp"
#include "service/state/sessions.hpp"
#include "service/state/store_access.hpp"
#include "service/state/thread_lifecycle.hpp"
#include "service/state/thread_list.hpp"
#include "service/state/workspaces.hpp"
#include "service/storage/projects.hpp"
#include "service/storage/thread_fields.hpp"
#include "service/storage/threads.hpp"
#include "base/time.hpp"

namespace velmoran::service::handlers {
namespace {

using protocol::ServerMessage;
constexpr std::string_view kTarget = "velmoran_service";

// Steps 2 to 8 of a creation, all under one Store lock: the checks, the row,
// and what a sub-agent and a first message need.
Result<protocol::ThreadSummary> store_new_thread(ServiceState& state, storage::Store& store,
                                                 const rq::CreateThread& request, const std::string& id) {
  // The lookups return an optional inside a Result: the outer failure is a storage error and is
  // passed on, while an empty inner value means the row doesn't exist and gets its own message.
  auto project = storage::project_path(store, request.project_id);
  if (!project) return std::unexpected(std::move(project.error()));
  if (!*project) return fail("no such project");
  std::string folder = **project;
  if (request.parent) {
    auto parent_cwd = storage::thread_cwd(store, *request.parent);
    if (!parent_cwd) return std::unexpected(std::move(parent_cwd.error()));
    if (!*parent_cwd) return fail("no such parent thread");
    auto depth = ancestor_count(store, *request.parent);
    if (!depth) return std::unexpected(std::move(depth.error()));
    // The count is the parent's own ancestors. A parent with 1 is at level 2, so its child lands
    // on level 3 and is allowed; a parent with 2 is at level 3 already and is refused.
    if (*depth >= 2) return fail("sub-agents can't nest deeper than 3 levels");
    // A sub-agent without a workspace of its own works in its parent's folder, which may differ
    // from the project's. With a workspace requested, the row starts out with the project's
    // folder.
    if (!request.workspace) folder = std::move(**parent_cwd);
  }
  auto summary =
      storage::insert_thread(store, id, request.project_id, folder, request.parent, request.name, time::wall_ms());
  if (!summary) return summary;
  if (request.parent) {
    // The parent's tools are copied into the new row at this moment, so the sub-agent starts with
    // the same set.
    auto tools = storage::thread_tools(store, *request.parent);
    if (!tools) return std::unexpected(std::move(tools.error()));
    if (auto set = storage::set_thread_tools(store, id, *tools); !set) return std::unexpected(std::move(set.error()));
    // Both settings are stored as flags: any report kind but done, and any notify choice but
    // when_idle, is stored as false.
    auto set = storage::set_thread_report_notify(store, id, request.report == protocol::ReportKind::done,
                                                 request.notify == protocol::ReportWhen::when_idle);
    if (!set) return std::unexpected(std::move(set.error()));
  }
  if (request.prompt) {
    const auto& first = *request.prompt;
    if (auto marked = storage::mark_prompted(store, id, time::wall_ms(), first.model, first.effort); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
    if (auto named = storage::set_default_thread_name(store, id, first.text); !named) {
      return std::unexpected(std::move(named.error()));
    }
    // Marked while the row is being stored, so the thread already counts as running before the
    // handler first broadcasts it.
    state.live.mark_running(id);
    std::lock_guard lock(state.starting.mutex);
    // The value says whether the folder is ready: true at once when no workspace is needed, false
    // until mark_workspace_ready when one must be made first.
    state.starting.value[id] = !request.workspace;
  }
  return summary;
}

void mark_workspace_ready(ServiceState& state, const std::string& id) {
  std::lock_guard lock(state.starting.mutex);
  // Uses find rather than operator[], so an id that is no longer starting isn't put back into the
  // map.
  if (auto at = state.starting.value.find(id); at != state.starting.value.end()) at->second = true;
}

void leave_starting_set(ServiceState& state, const std::string& id) {
  std::lock_guard lock(state.starting.mutex);
  // Erasing an id that isn't in the map does nothing, so this can be called for any thread.
  state.starting.value.erase(id);
}

}  // namespace

// Creation goes in stages: store the row, make the workspace if asked, hand over the first prompt
// if there is one, then reply. Once the row exists, a failure of the workspace or the prompt goes
// through abandon_new_thread, whose returned error becomes the reply.
Reply handle(ServiceState& state, rq::CreateThread request, const Requester&) {
  auto id = new_thread_id(request.thread_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The lambda may capture by reference because the call is awaited here, which keeps request and
  // id alive in this coroutine's frame until it is done.
  auto stored =
      co_await with_store(state, [&](storage::Store& store) { return store_new_thread(state, store, request, *id); });
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const std::string workspace = request.workspace ? "true" : "false";
  if (request.parent) {
    log::info(
        kTarget, "thread created",
        {{"thread", *id}, {"project", request.project_id}, {"parent", *request.parent}, {"workspace", workspace}});
  } else {
    log::info(kTarget, "thread created", {{"thread", *id}, {"project", request.project_id}, {"workspace", workspace}});
  }

  if (request.workspace) {
    // Sent before the slow part, so clients can show the new thread while its workspace is still
    // being made.
    if (request.prompt) co_await broadcast_thread(state);
    // Runs on state.blocking, so the coroutine waits without tying up the thread that serves it.
    auto made = co_await async::run_blocking_checked(state.blocking, "making the workspace failed", [&] {
      return add_thread_workspace(state, *id, false, request.base);
    });
    // The outer result reports whether the blocking call itself went through, the inner one
    // whether the workspace was made. Folding the inner error into the outer leaves one failure
    // path below.
    if (made && !*made) made = std::unexpected(std::move(made->error()));
    if (!made) co_return std::unexpected(co_await abandon_new_thread(state, *id, std::move(made.error())));
  }
  if (request.prompt) {
    // Moving into the workspace forgot the thread's live marks; it runs on.
    if (request.workspace) state.live.mark_running(*id);
    // Must come after the workspace succeeded and before the prompt is taken, because from here on
    // the starting entry says the folder can be used.
    mark_workspace_ready(state, *id);
    co_await broadcast_thread(state);
    protocol::FirstPrompt first = std::move(*request.prompt);
    // The first message is passed on as if it were an ordinary prompt request, under the id of the
    // creation request. Its fields are moved out, so first must not be read afterwards.
    rq::Prompt message{.id = request.id,
                       .thread_id = *id,
                       .text = std::move(first.text),
                       .model = std::move(first.model),
                       .effort = std::move(first.effort),
                       .images = std::move(first.images),
                       .title = std::move(first.title),
                       .tools = std::move(first.tools)};
    auto taken = co_await take_prompt(state, *id, std::move(message), std::nullopt, protocol::PromptMode::prompt);
    if (!taken) co_return std::unexpected(co_await abandon_new_thread(state, *id, std::move(taken.error())));
    // Leaves the starting set once the prompt has been taken; until then DeleteThread refuses this
    // thread.
    leave_starting_set(state, *id);
  }

  // Reads the list again because the workspace and the prompt may have changed the row since it
  // was stored. The stored summary is the fallback when the list doesn't contain the thread.
  auto rows = co_await thread_summaries(state);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // found points into rows, so rows has to stay alive until the summary is moved into the reply.
  auto* found = find_summary(*rows, *id);
  co_return ServerMessage::ThreadCreated{request.id, found ? std::move(*found) : std::move(*stored)};
}

// A fork is made in one store call, with no workspace or prompt stage, so there is nothing to
// abandon on failure: the error is returned before anything is logged or broadcast.
Reply handle(ServiceState& state, rq::ForkThread request, const Requester&) {
  auto id = new_thread_id(request.fork_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto summary = co_await with_store(state, [&](storage::Store& store) {
    return storage::fork_thread_rows(store, request.thread_id, request.entry_id, *id, time::wall_ms());
  });
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  log::info(kTarget, "thread forked", {{"thread", *id}, {"source", request.thread_id}, {"entry", request.entry_id}});
  co_await broadcast_thread(state);
  co_return ServerMessage::ThreadCreated{request.id, std::move(*summary)};
}

Reply handle(ServiceState& state, rq::ArchiveThread request, const Requester&) {
  // The busy check, the flag and the unloading share one with_store call, so no other holder of
  // the Store can slip in between them.
  auto archived = co_await with_store(state, [&](storage::Store& store) -> Result<void> {
    // Stays empty when a thread is brought back from the archive, so the loop that unloads
    // sessions then has nothing to do.
    std::vector<std::string> tree;
    if (request.archived) {
      auto subtree = storage::thread_subtree(store, request.thread_id);
      if (!subtree) return std::unexpected(std::move(subtree.error()));
      tree = std::move(*subtree);
    }
    if (subtree_working(state, tree)) {
      return fail("the thread or one of its sub-agents is still working; archive it once they are done");
    }
    auto set = storage::set_thread_archived(store, request.thread_id, request.archived, time::wall_ms());
    if (!set) return set;
    // Reached after the flag was stored, so a failed write leaves the sessions loaded. The whole
    // subtree is unloaded, although the flag is set through the requested thread's id.
    for (const auto& id : tree) {
      log::info(kTarget, "archived: stopping the jobs it left running", {{"thread", id}});
      unload_session(state, id);
    }
    return {};
  });
  if (!archived) co_return std::unexpected(std::move(archived.error()));
  co_await broadcast_thread(state);
  co_return ServerMessage::Ok{request.id};
}

Reply handle(ServiceState& state, rq::DeleteThread request, const Requester&) {
  // A thread whose first prompt hasn't been taken yet is refused, since its creation is still
  // working on the same row and folder.
  if (is_starting(state, request.thread_id)) co_return fail(std::string(kStillStarting));
  auto purged = co_await purge_thread(state, request.thread_id);
  if (!purged) co_return std::unexpected(std::move(purged.error()));
  co_return ServerMessage::Ok{request.id};
}

}  // namespace velmoran::service::handlers
