#pragma once

// Runs blocking work (the host's SQLite, files, image conversion) on the
// blocking executor and resumes the caller with its result.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace velmoran::agent::session {

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call(F work) {
  co_return work();
}
}  // namespace detail

// `work` captures by reference (the caller awaits it, so that is safe): g++ 12
// destroys some temporaries of a co_await expression twice, which only a
// trivially destructible one survives.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking(boost::asio::any_io_executor blocking, F work) {
  static_assert(std::is_trivially_destructible_v<F>, "capture by reference");
  co_return co_await boost::asio::co_spawn(blocking, detail::call(std::move(work)), boost::asio::use_awaitable);
}

}  // namespace velmoran::agent::session
