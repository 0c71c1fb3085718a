#pragma once

// Storage work of the service: under the Store lock, on the blocking pool,
// so no io thread waits on SQLite.

#include <mutex>
#include <type_traits>

#include "base/async.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

template <class F>
auto with_store(ServiceState& state, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&, storage::Store&>> {
  auto locked = [&state, work = std::move(work)]() mutable {
    std::lock_guard lock(state.db.mutex);
    return work(state.db.value);
  };
  co_return co_await async::run_blocking(state.blocking, std::move(locked));
}

}  // namespace velmoran::service
