/*
 * Hands each client message to the handler overload for its type and turns failures into error
 * replies. `handle_client_message` is the general path, while `answer_from_memory` and
 * `answer_from_text` produce ready-made text for two list requests and return nullopt for other
 * messages. `request_in_process` sends a message down the general path under a connection id of
 * its own, and its caller receives a message even on failure.
 */
#include "service/dispatch/dispatch.hpp"

#include <utility>

#include "base/log.hpp"
#include "service/dispatch/handlers.hpp"
#include "service/dispatch/lifecycle_handlers.hpp"
#include "service/state/thread_list.hpp"

namespace velmoran::service {
namespace {

// Lets `route` stop a request type that has no `handle` overload with a readable compile-time
// message.
template <class R>
concept Served = requires(ServiceState& state, R request, const Requester& requester) {
  handlers::handle(state, std::move(request), requester);
};

// Takes the request by value so that the coroutine's frame owns it; the state and requester are
// references that the awaiting caller keeps alive.
template <class R>
handlers::Reply route(ServiceState& state, R request, const Requester& requester) {
  static_assert(Served<R>, "every request has a handler");
  co_return co_await handlers::handle(state, std::move(request), requester);
}

}  // namespace

boost::asio::awaitable<Result<protocol::ServerMessage>> handle_client_message(
    std::shared_ptr<ServiceState> state, protocol::ClientMessage request, Requester requester) {
  // The visit only picks the overload and returns its awaitable. `state` and `requester` live in
  // this frame until the await ends, so passing them on by reference holds.
  co_return co_await std::visit(
      [&](auto& r) { return route(*state, std::move(r), requester); },
      static_cast<protocol::ClientMessage::variant&>(request));
}

std::optional<text::Pieces> answer_from_memory(ServiceState& state, const protocol::ClientMessage& request) {
  if (const auto* list = std::get_if<protocol::request::ListProjects>(&request)) {
    return handlers::listed_projects_text(state, *list);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<Result<text::Pieces>>> answer_from_text(std::shared_ptr<ServiceState> state,
                                                                             const protocol::ClientMessage& request) {
  // The outer optional says whether this path applies, the inner result whether it worked: nullopt
  // is not a failure. `request` is a reference, so it must still exist when the coroutine first
  // runs.
  const auto* list = std::get_if<protocol::request::ListThreads>(&request);
  if (!list) co_return std::nullopt;
  // Runs through `run_blocking` on the state's `blocking` member. Capturing `state` by reference
  // works because this frame stays suspended until the job is done; the id is copied.
  co_return co_await async::run_blocking(state->blocking, [&state, id = list->id]() -> Result<text::Pieces> {
    auto text = stored_thread_text(*state);
    if (!text) return std::unexpected(std::move(text.error()));
    return threads_message_text(*state, std::move(*text), id);
  });
}

// The error carries the request's id, so the sender can match it to what it asked; the same full
// text goes to the log.
protocol::ServerMessage reply_or_error(std::uint64_t id, Result<protocol::ServerMessage> result) {
  if (result) return std::move(*result);
  auto text = result.error().full();
  log::warn("velmoran_service", "request " + std::to_string(id) + " failed: " + text);
  return protocol::ServerMessage::Error{id, std::move(text)};
}

boost::asio::awaitable<protocol::ServerMessage> request_in_process(std::shared_ptr<ServiceState> state,
                                                                   protocol::ClientMessage request) {
  // Read before `request` is moved from, since the error reply needs it afterwards.
  auto id = request.id();
  Requester requester;
  requester.connection = kInProcessConnection;
  auto result = co_await handle_client_message(std::move(state), std::move(request), std::move(requester));
  co_return reply_or_error(id, std::move(result));
}

// The answer holds for the moment of the lookup; once the lock is released another thread may
// change the set.
bool is_starting(ServiceState& state, const std::string& thread_id) {
  std::lock_guard lock(state.starting.mutex);
  return state.starting.value.contains(thread_id);
}

}  // namespace velmoran::service
