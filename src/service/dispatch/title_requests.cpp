// The requests that ask a model for a short title: for a text the client
// sends, and for a thread from what its conversation has become.

#include "base/log.hpp"
#include "service/dispatch/handlers.hpp"
#include "service/state/store_access.hpp"
#include "service/state/thread_list.hpp"
#include "service/state/titles.hpp"
#include "service/storage/thread_fields.hpp"

namespace velmoran::service::handlers {

// No fallback model is passed, so a model that can't be used ends in an error. The id goes in
// last, because generate_title knows nothing of the request it answers.
Reply handle(ServiceState& state, rq::GenerateTitle request, const Requester&) {
  auto title = co_await generate_title(state, std::move(request.title), std::move(request.text), std::nullopt);
  if (!title) co_return std::unexpected(std::move(title.error()));
  title->reply_to = request.id;
  co_return std::move(*title);
}

Reply handle(ServiceState& state, rq::RetitleThread request, const Requester&) {
  // The store is visited twice, here and for the rename, and not held while the model answers. The
  // thread can change in between, so the rename may still fail, and the title is then dropped with
  // its error.
  auto material = co_await with_store(
      state, [&](storage::Store& store) { return title_material(store, request.thread_id); });
  if (!material) co_return std::unexpected(std::move(material.error()));
  // Checked before generate_title, so a thread with nothing to go on costs no model request.
  if (material->user_texts.empty()) co_return fail("the thread has no messages to name it from");
  protocol::TitleGen settings{std::move(request.model), std::move(request.reasoning), title_system_prompt()};
  auto title = co_await generate_title(state, std::move(settings),
                                       title_source_text(material->user_texts, material->agent), std::nullopt);
  if (!title) co_return std::unexpected(std::move(title.error()));
  auto renamed = co_await with_store(
      state, [&](storage::Store& store) { return storage::rename_thread(store, request.thread_id, title->title); });
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  log::info("velmoran_service", "thread retitled", {{"thread", request.thread_id}});
  // After the rename, so the list sent to clients already carries the new name.
  co_await broadcast_thread(state);
  title->reply_to = request.id;
  co_return std::move(*title);
}

}  // namespace velmoran::service::handlers
