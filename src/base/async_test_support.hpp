#pragma once

// Tests of coroutine code: a body run on a fresh io context to its end.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace velmoran::test_support {

// Runs `body(io)` on a fresh context until everything it started has ended,
// and fails the test when the body itself did not finish.
template <class F>
void run(F body) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await body(io);
    done = true;
  }, boost::asio::detached);
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace velmoran::test_support
