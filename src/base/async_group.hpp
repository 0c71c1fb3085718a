#pragma once

// Waiting on a parallel group of operations from a coroutine.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace velmoran::async {

namespace asio = boost::asio;

// Awaits a parallel group (`make_parallel_group(...)`) with `condition`.
// Asio 1.81's group writes the awaiting handler's cancellation slot after it
// has started its operations; on a multi-threaded executor the last of them
// can finish and resume the caller first, and the write lands in a frame
// that is gone. Awaited from a strand, the group's completion waits in the
// strand until the start has returned.
template <class Group, class Condition>
auto wait_group(Group group, Condition condition) -> decltype(group.async_wait(condition, asio::use_awaitable)) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto wait = [group = std::move(group), condition]() mutable {
    return group.async_wait(condition, asio::use_awaitable);
  };
  co_return co_await asio::co_spawn(strand, std::move(wait), asio::use_awaitable);
}

}  // namespace velmoran::async
