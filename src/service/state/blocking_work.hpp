#pragma once

// Work that blocks (git, jj, file-system walks) on the blocking pool, so no
// asynchronous worker waits on it. Exceptions thrown by the work reach the
// awaiting caller.

#include <exception>
#include <string>
#include <type_traits>

#include "base/async.hpp"
#include "base/result.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

template <class F>
auto on_blocking_pool(ServiceState& state, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  if (!state.blocking) co_return work();
  co_return co_await async::run_blocking(*state.blocking, std::move(work));
}

// As `on_blocking_pool`, with a task that failed to finish as the error
// "<what>: " and why.
template <class F>
auto finished_on_blocking_pool(ServiceState& state, std::string what, F work)
    -> boost::asio::awaitable<Result<std::invoke_result_t<F&>>> {
  std::string failure;
  try {
    co_return co_await on_blocking_pool(state, std::move(work));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return fail(what + ": " + failure);
}

}  // namespace velmoran::service
