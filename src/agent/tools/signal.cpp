/*
 * Runs callbacks once, at the first firing, and builds waiting on top of them. A wait registers a
 * callback that sends into its own channel, and a child signal is a callback that fires another
 * signal. The mutex in the shared state decides whether a callback is stored or run at once.
 */
#include "agent/tools/signal.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace velmoran::agent::tools {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Signal::State {
  std::mutex mutex;
  bool fired = false;
  std::vector<std::function<void()>> callbacks;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::fire() const {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    // The flag is set and the list taken under one lock, so a callback is either in the list or
    // finds fired set in on_fire, and cannot be missed.
    if (state_->fired) return;
    state_->fired = true;
    callbacks.swap(state_->callbacks);
  }
  // Run without the lock, so that a callback may itself call fired or on_fire.
  for (auto& callback : callbacks) callback();
}

bool Signal::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

void Signal::on_fire(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fired) {
      state_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

asio::awaitable<void> Signal::wait() const {
  if (fired()) co_return;
  // A buffered channel keeps a firing that comes before the receive starts.
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  // Held weakly, so a cancelled wait's channel is freed although its callback stays listed until
  // the firing.
  on_fire([weak = std::weak_ptr<Channel>(channel)] {
    if (auto ch = weak.lock()) ch->try_send(boost::system::error_code{});
  });
  boost::system::error_code ec;
  co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw boost::system::system_error(ec);
}

AbortSignal AbortSignal::child() const {
  AbortSignal kid;
  signal_.on_fire([s = kid.signal_] { s.fire(); });
  return kid;
}

}  // namespace velmoran::agent::tools
