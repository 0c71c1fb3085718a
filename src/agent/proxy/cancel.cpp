/*
 * Lets a coroutine sleep until the cancel signal fires, by parking it on a timer that never
 * expires and is cancelled instead.
 */
#include "agent/proxy/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 mistakes the coroutine frame's sized delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmoran::agent::proxy {

namespace asio = boost::asio;

asio::awaitable<void> CancelSignal::wait() const {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  std::weak_ptr<asio::steady_timer> weak = timer;
  auto hook = on_cancel([weak] {
    if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  });
  // Cancelling a timer nobody waits on yet has no effect, so a signal that fired earlier must
  // return here rather than start the wait.
  if (cancelled()) co_return;
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace velmoran::agent::proxy
