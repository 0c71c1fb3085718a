#include "base/signal.hpp"

#include "base/async.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velmoran::async {

namespace asio = boost::asio;

struct Signal::State {
  std::mutex mutex;
  std::condition_variable hook_done;
  bool fired = false;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t running = 0;  // the hook being run by `runner`; 0 when none
  std::thread::id runner;
  Hook parent;  // a child's hook on the signal it fires with
};

Signal::Hook::Hook(Hook&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}

Signal::Hook& Signal::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

void Signal::Hook::reset() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->hooks.erase(id_) == 0 && state_->runner != std::this_thread::get_id()) {
      state_->hook_done.wait(lock, [&] { return state_->running != id_; });
    }
  }
  state_.reset();
}

Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::fire() const {
  std::unique_lock lock(state_->mutex);
  if (state_->fired) return;
  state_->fired = true;
  state_->runner = std::this_thread::get_id();
  while (!state_->hooks.empty()) {
    auto first = state_->hooks.begin();
    std::function<void()> hook = std::move(first->second);
    state_->running = first->first;
    state_->hooks.erase(first);
    lock.unlock();
    // Marked done however the hook leaves, so no dropped handle waits forever.
    struct Done {
      State& state;
      std::unique_lock<std::mutex>& lock;
      ~Done() {
        lock.lock();
        state.running = 0;
        state.hook_done.notify_all();
      }
    } done{*state_, lock};
    hook();
    hook = nullptr;  // its captures go before the lock is taken again
  }
  state_->runner = {};
}

bool Signal::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

Signal::Hook Signal::on_fire(std::function<void()> hook) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fired) {
      auto id = ++state_->next;
      state_->hooks.emplace(id, std::move(hook));
      return Hook(state_, id);
    }
  }
  hook();
  return Hook();
}

namespace {

// Holds the state itself, not the Signal it was asked of, which may be a
// temporary gone before the wait ends.
asio::awaitable<void> wait_on(Signal signal) {
  if (signal.fired()) co_return;
  // Buffered, so a firing before the receive starts is kept. The hook is
  // dropped before the channel, so it never reaches a channel that has gone;
  // nor one whose wait the context's teardown dropped.
  auto executor = co_await asio::this_coro::executor;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake(executor, 1);
  Signal::Hook hook = signal.on_fire([&wake, ended = detail::ContextEnd::of(executor)] {
    if (!ended->load(std::memory_order_acquire)) wake.try_send(boost::system::error_code{});
  });
  boost::system::error_code ec;
  co_await wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace

asio::awaitable<void> Signal::wait() const { return wait_on(*this); }

bool Signal::block_for(std::chrono::steady_clock::duration limit) const {
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
  };
  auto wake = std::make_shared<Wake>();
  Hook hook = on_fire([wake] {
    std::lock_guard lock(wake->mutex);
    wake->fired = true;
    wake->cv.notify_all();
  });
  std::unique_lock lock(wake->mutex);
  return wake->cv.wait_for(lock, limit, [&] { return wake->fired; });
}

Signal Signal::child() const {
  auto kid = std::make_shared<State>();
  std::weak_ptr<State> weak = kid;
  Hook link = on_fire([weak] {
    if (auto state = weak.lock()) Signal(std::move(state)).fire();
  });
  kid->parent = std::move(link);
  return Signal(std::move(kid));
}

}  // namespace velmoran::async
