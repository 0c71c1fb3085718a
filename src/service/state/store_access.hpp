#pragma once

// Storage work of the service: under the Store lock, on the blocking pool,
// so no io thread waits on SQLite.

#include <mutex>
#include <type_traits>

#include "base/async.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

// The blocking part of with_reader, for work already on the blocking pool.
template <class F>
auto read_now(ServiceState& state, F& work) -> std::invoke_result_t<F&, storage::Store&> {
  if (!state.readers) {
    std::lock_guard lock(state.db.mutex);
    return work(state.db.value);
  }
  auto lease = state.readers->lease();
  return work(lease.store());
}

template <class F>
auto with_store(ServiceState& state, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&, storage::Store&>> {
  auto locked = [&state, work = std::move(work)]() mutable {
    std::lock_guard lock(state.db.mutex);
    return work(state.db.value);
  };
  co_return co_await async::run_blocking(state.blocking, std::move(locked));
}

// Read-only storage work on a connection of the read pool, which never waits
// for the Store lock; through the Store where the service has no pool. It
// sees every write that ended before it began.
template <class F>
auto with_reader(ServiceState& state, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&, storage::Store&>> {
  auto read = [&state, work = std::move(work)]() mutable { return read_now(state, work); };
  co_return co_await async::run_blocking(state.blocking, std::move(read));
}

}  // namespace velmoran::service
