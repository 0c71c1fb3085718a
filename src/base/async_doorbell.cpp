#include "base/async_doorbell.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace velmoran::async {

struct Doorbell::State {
  int fd = -1;
  std::atomic<bool> rung = false;
  std::atomic<bool> sleeping = false;  // the waiter reads the eventfd
  explicit State(int fd) : fd(fd) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { ::close(fd); }
};

Result<Doorbell> Doorbell::open(const asio::any_io_executor& ex) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(system_error("make an eventfd", errno));
  auto state = std::make_shared<State>(fd);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(system_error("copy an eventfd", errno));
  return Doorbell(std::move(state), asio::posix::stream_descriptor(ex, copy));
}

void Doorbell::Ringer::ring() const {
  state_->rung.store(true);
  // Seen after `rung` by a waiter that went to sleep before it: one of the
  // two stores is always seen by the other side's load.
  if (!state_->sleeping.load()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(state_->fd, &one, sizeof one);
}

asio::awaitable<void> Doorbell::wait() {
  for (;;) {
    if (state_->rung.exchange(false)) co_return;
    state_->sleeping.store(true);
    if (state_->rung.exchange(false)) {
      state_->sleeping.store(false);
      co_return;
    }
    // Read rather than only waited for: the read tries the count under the
    // reactor's lock for the descriptor first, so a write whose wake-up
    // another thread's reactor took before this wait was queued is not lost.
    std::uint64_t count = 0;
    const auto [ec, n] = co_await watch_.async_read_some(asio::buffer(&count, sizeof count), asio::as_tuple(asio::use_awaitable));
    state_->sleeping.store(false);
    if (ec) co_return;
  }
}

}  // namespace velmoran::async
