/*
 * Sends one model request, repeats it while it fails transiently, and turns the last reply into an
 * answer or an error text. complete_text builds the request and passes it to send_with_retries,
 * which gets each wait from retry_delay and races that wait against the cancel signal. The stop
 * reason of the reply that comes back then decides between the answer and an error.
 */
#include "agent/turn/completion.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace velmoran::agent::turn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::chrono::milliseconds retry_delay(std::uint32_t retry, std::optional<std::chrono::nanoseconds> retry_after) {
  // A wait named by the failure replaces the doubling one, which gives 2000, 4000 and 8000 ms for
  // retries 1 to 3. Either is capped below, so a named 90 s becomes 60000 ms.
  const std::chrono::milliseconds delay = retry_after
                                              ? std::chrono::duration_cast<std::chrono::milliseconds>(*retry_after)
                                              : std::chrono::milliseconds(1000LL << retry);
  return std::min(delay, kMaxRetryDelay);
}

asio::awaitable<proxy::ModelReply> send_with_retries(const ModelAccess& access, const proxy::ModelRequest& request,
                                                     const proxy::EventSink& sink, async::Signal cancel,
                                                     const RetryNotice& on_retry) {
  for (std::uint32_t retries = 0;; ++retries) {
    auto reply = co_await access.send(request, sink, cancel);
    const bool transient = reply.failure && reply.failure->cls == proxy::FailureKind::Class::transient;
    // A signal that has already fired here ends the loop with the failure intact; a stop during
    // the wait below replaces the failure with an aborted reply.
    if (!transient || retries >= kMaxRetries || cancel.fired()) co_return reply;
    const auto delay = retry_delay(retries + 1, reply.failure->retry_after);
    if (on_retry) {
      on_retry({retries + 1, static_cast<std::uint64_t>(delay.count()),
                reply.assistant.error.value_or("the request failed")});
    }
    // The side that finishes first cancels the other, and index 1 means that the signal won.
    const auto waited = co_await (access.sleep(delay) || cancel.wait());
    if (waited.index() == 1) {
      reply.assistant.stop = proxy::Stop::aborted;
      reply.assistant.error.reset();
      reply.failure.reset();
      co_return reply;
    }
  }
}

asio::awaitable<Result<proxy::Assistant>> complete_text(ModelAccess access, const proxy::Model& model,
                                                        std::string system, std::string text, async::Signal cancel,
                                                        std::optional<std::string> effort) {
  proxy::ModelRequest request;
  request.model = model;
  request.system = std::move(system);
  request.messages.emplace_back(proxy::UserMessage{{proxy::TextPart{std::move(text)}}});
  // An effort that the model does not list is dropped, so the request goes out without one.
  if (effort && std::ranges::find(model.efforts, *effort) != model.efforts.end()) request.effort = std::move(effort);
  const proxy::EventSink discard = [](proxy::StreamEvent) {};
  auto reply = co_await send_with_retries(access, request, discard, std::move(cancel), {});
  switch (reply.assistant.stop) {
    case proxy::Stop::end: co_return std::move(reply.assistant);
    case proxy::Stop::tool_use: co_return fail("the model tried to call a tool");
    case proxy::Stop::max_tokens: co_return fail("the reply hit the output limit and is incomplete");
    case proxy::Stop::error: co_return fail(reply.assistant.error.value_or("the request failed"));
    case proxy::Stop::aborted: break;
  }
  co_return fail("aborted");
}

}  // namespace velmoran::agent::turn
