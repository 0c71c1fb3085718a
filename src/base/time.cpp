/*
 * Reads the wall clock from two system sources and runs delays on a monotonic clock backed by Asio
 * timers. The blocking wait is built on call_after: the callback sets a flag under a mutex and
 * wakes the waiter. With the Asio clock that callback runs on the executor, so another thread must
 * be running it while the caller blocks.
 */
#include "base/time.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <time.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/retry.hpp"
#include "base/tick_clock.hpp"

namespace velmoran::time {

std::int64_t wall_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

[[gnu::hot]] std::int64_t coarse_wall_ms() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || now.tv_sec < 0) return 0;
  // 2 s and 999,999,999 ns give 2999: the division drops what is below a millisecond.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

namespace {

class SteadyClock final : public Clock {
 public:
  explicit SteadyClock(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  [[nodiscard]] Instant now() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<void> call_after(Duration delay, std::function<void()> due) override {
    // The returned handle's deleter keeps the timer alive, and the cancel it posts carries a copy,
    // so the timer lasts until that has run.
    auto timer = std::make_shared<boost::asio::steady_timer>(executor_, delay);
    timer->async_wait([due = std::move(due)](boost::system::error_code ec) {
      // A cancelled wait completes with an error, and due is then not called.
      if (!ec) due();
    });
    // The timer is not safe across threads: its cancel goes to its executor.
    return std::shared_ptr<void>(
        timer.get(), [timer](void*) { boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  }

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace

void wait_blocking(Clock& clock, Clock::Duration delay) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable passed;
    bool due = false;
  };
  // Shared with the callback, because the waiter may return between the flag being set and
  // notify_all, which still needs the condition variable.
  auto wake = std::make_shared<Wake>();
  auto timer = clock.call_after(delay, [wake] {
    {
      std::lock_guard lock(wake->mutex);
      wake->due = true;
    }
    wake->passed.notify_all();
  });
  std::unique_lock lock(wake->mutex);
  wake->passed.wait(lock, [&] { return wake->due; });
}

bool poll_until(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
  for (Retry tries(*process_clock(), {.pause = interval, .limit = limit}); tries.next();) {
    if (ready()) return true;
  }
  return false;
}

void pause(Clock::Duration delay) { std::this_thread::sleep_for(delay); }

std::shared_ptr<Clock> steady_clock(boost::asio::any_io_executor executor) {
  return std::make_shared<SteadyClock>(std::move(executor));
}

}  // namespace velmoran::time
