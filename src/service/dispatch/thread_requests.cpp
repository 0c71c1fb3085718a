// Reading a host's threads and changing one small property of a thread.

#include <algorithm>

#include "base/text.hpp"
#include "base/log.hpp"
#include "service/dispatch/handlers.hpp"
#include "service/state/sessions.hpp"
#include "service/state/store_access.hpp"
#include "service/state/thread_list.hpp"
#include "service/storage/asks.hpp"
#include "service/storage/blobs.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/thread_fields.hpp"

namespace velmoran::service::handlers {
namespace {

using protocol::ServerMessage;

// Runs one checked setter; a success sends the thread list.
template <class F>
Reply set_and_broadcast(ServiceState& state, std::uint64_t id, F setter) {
  // The setter is a by-value parameter and so lives in this coroutine's frame, where it stays
  // valid across the wait whatever the caller does. A failed setter returns its error and sends no
  // list.
  auto set = co_await with_store(state, std::move(setter));
  if (!set) co_return std::unexpected(std::move(set.error()));
  co_await broadcast_thread(state);
  co_return ServerMessage::Ok{id};
}

}  // namespace

Reply handle(ServiceState& state, rq::ListThreads request, const Requester&) {
  // The rows come from thread_summaries, the same source the creation handler uses for its reply.
  auto rows = co_await thread_summaries(state);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return ServerMessage::Threads{request.id, std::move(*rows)};
}

Reply handle(ServiceState& state, rq::GetThread request, const Requester&) {
  auto entries = co_await with_store(
      state, [&](storage::Store& store) { return storage::load_entries(store, request.thread_id); });
  // Two different failures: an outer error means the store couldn't be read, an empty inner value
  // means there is no such thread. A thread that exists but has no entries is not an error here.
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  if (!*entries) co_return fail("no such thread");
  // A thread without a loaded session skips this; reading a thread doesn't load one. It has to
  // come before the reply, which moves thread_id away.
  if (auto session = loaded_session(state, request.thread_id)) session->publish_queue();
  co_return ServerMessage::Thread{request.id, std::move(request.thread_id), std::move(**entries)};
}

Reply handle(ServiceState& state, rq::RenameThread request, const Requester&) {
  // Trimmed before the check, so a name of blanks alone is refused like an empty one, and "  plan
  // " is stored as "plan".
  std::string name(text::trim(request.name));
  if (name.empty()) co_return fail("a thread's name can't be empty");
  auto renamed = co_await with_store(
      state, [&](storage::Store& store) { return storage::rename_thread(store, request.thread_id, name); });
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  log::info("velmoran_service", "thread renamed", {{"thread", request.thread_id}});
  co_await broadcast_thread(state);
  co_return ServerMessage::Ok{request.id};
}

Reply handle(ServiceState& state, rq::SnoozeThread request, const Requester&) {
  // This handler is not a coroutine: it returns the one made by set_and_broadcast, and its own
  // request parameter may be gone before the setter runs. The lambda therefore captures request by
  // value; a reference would dangle.
  return set_and_broadcast(state, request.id, [request](storage::Store& store) {
    return storage::set_thread_snoozed(store, request.thread_id, request.snoozed);
  });
}

Reply handle(ServiceState& state, rq::PinThread request, const Requester&) {
  // Captures by value for the same reason as in the snooze handler.
  return set_and_broadcast(state, request.id, [request](storage::Store& store) {
    return storage::set_thread_pinned(store, request.thread_id, request.pinned);
  });
}

Reply handle(ServiceState& state, rq::PinMessage request, const Requester&) {
  // The pin belongs to one entry of the thread, so both ids go to the setter; the thread list is
  // still sent on success.
  return set_and_broadcast(state, request.id, [request](storage::Store& store) {
    return storage::set_message_pin(store, request.thread_id, request.entry_id, request.pinned);
  });
}

Reply handle(ServiceState& state, rq::MarkSeen request, const Requester&) {
  auto moved = co_await with_store(state, [&](storage::Store& store) {
    return storage::mark_thread_seen(store, request.thread_id, request.updated_at);
  });
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  // The setter reports whether the seen mark moved. If it didn't, the request still succeeds, but
  // the list isn't sent again for nothing.
  if (*moved) co_await broadcast_thread(state);
  co_return ServerMessage::Ok{request.id};
}

Reply handle(ServiceState& state, rq::FocusThread request, const Requester&) {
  // The folder is read just to learn whether the thread exists; its value isn't used. Without the
  // check, clients could be told to focus a thread that isn't there.
  auto cwd = co_await with_store(
      state, [&](storage::Store& store) { return storage::thread_cwd(store, request.thread_id); });
  if (!cwd) co_return std::unexpected(std::move(cwd.error()));
  if (!*cwd) co_return fail("no such thread");
  // Goes out as a broadcast, separate from the Ok that answers the requester.
  broadcast_message(state, ServerMessage::Focus{request.thread_id});
  co_return ServerMessage::Ok{request.id};
}

Reply handle(ServiceState& state, rq::SearchThreads request, const Requester&) {
  // Clamped while still unsigned, then converted: 0 becomes 1, 5000 becomes 100, and even the
  // largest 64-bit value ends up at 100 instead of turning negative in the cast.
  auto limit = static_cast<std::int64_t>(std::clamp<std::uint64_t>(request.limit, 1, 100));
  // Goes through with_reader, unlike the other handlers here that use with_store, as a search
  // changes nothing.
  auto hits = co_await with_reader(
      state, [&](storage::Store& store) { return storage::search_entries(store, request.query, limit); });
  if (!hits) co_return std::unexpected(std::move(hits.error()));
  ServerMessage::Search reply{request.id, {}};
  reply.hits.reserve(hits->size());
  // The hits are moved one by one from the storage type into the protocol's, in the order the
  // search returned them.
  for (auto& hit : *hits) reply.hits.push_back({std::move(hit.thread_id), std::move(hit.snippet)});
  co_return reply;
}

Reply handle(ServiceState& state, rq::GetBlob request, const Requester&) {
  auto blob = co_await with_store(
      state, [&](storage::Store& store) { return storage::get_blob(store, request.blob_id); });
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  if (!*blob) co_return fail("no such blob");
  // The bytes are sent as base64 because the reply is text and raw bytes can't be put into it as
  // they are.
  co_return ServerMessage::Blob{request.id, std::move(request.blob_id), std::move((*blob)->mime),
                                text::base64_encode((*blob)->bytes)};
}

// A connection's get_screen is answered at the edge, from the slices the
// connection holds between them.
Reply handle(ServiceState&, rq::GetScreen, const Requester&) {
  // Requests that come this way have no connection whose slices could be used, so the reply is a
  // plain failure.
  co_return fail("a screen picture is given to a connection only");
}

}  // namespace velmoran::service::handlers
