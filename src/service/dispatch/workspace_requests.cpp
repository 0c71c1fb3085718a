// Moving a thread into a workspace of its own and out again, and the
// version-control status of a folder.

#include "service/dispatch/lifecycle_handlers.hpp"
#include "service/state/store_access.hpp"
#include "service/state/thread_list.hpp"
#include "service/state/workspaces.hpp"
#include "service/vcs/repo.hpp"

namespace velmoran::service::handlers {

using protocol::ServerMessage;

Reply handle(ServiceState& state, rq::MoveToWorkspace request, const Requester&) {
  // The lambda may refer to the request, because the request lives in this coroutine's frame,
  // which stays suspended until the pool has finished the call.
  auto moved = co_await async::run_blocking(
      state.blocking, [&] { return add_thread_workspace(state, request.thread_id, true, request.base); });
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  co_await broadcast_thread(state);
  co_return ServerMessage::Ok{request.id};
}

Reply handle(ServiceState& state, rq::RemoveWorkspace request, const Requester&) {
  // Refused before any work goes to the pool, so the folder isn't taken from under a running
  // thread.
  if (state.live.running_since(request.thread_id)) co_return fail("the thread is running");
  auto removed = co_await async::run_blocking(
      state.blocking, [&] { return remove_thread_workspace(state, request.thread_id, request.detach); });
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // Reached only after a successful removal, so clients get a new thread list just when there is a
  // change to show.
  co_await broadcast_thread(state);
  co_return ServerMessage::Ok{request.id};
}

// Reads only the folder named in the request, so no store is opened and no thread list is sent.
// The path is moved into the reply after read_status has returned, since the job on the pool uses
// it by reference until then.
Reply handle(ServiceState& state, rq::VcsStatus request, const Requester&) {
  // The path is only ever the commands' working folder, never an argument.
  auto facts = co_await async::run_blocking_checked(state.blocking, "reading the version-control status failed",
                                                    [&] { return vcs::read_status(request.path); });
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  co_return ServerMessage::VcsStatus{request.id,   std::move(request.path),  facts->vcs,
                                     facts->dirty, std::move(facts->branch), std::move(facts->refs)};
}

}  // namespace velmoran::service::handlers
