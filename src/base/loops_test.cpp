/*
 * Exercises a pool of one-thread event loops by posting work to the executors it hands out and
 * passing results back through promises, so a check waits until the loop's thread has got that
 * far. Loops are told apart by the id of the thread that ran the handler, and a weak_ptr shows
 * when waiting work is destroyed.
 */
#include "base/loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace velmoran::async {
namespace {

namespace asio = boost::asio;

TEST(LoopPool, EachComerGetsTheNextLoopAndEveryLoopHasOneThread) {
  LoopPool pool(3);
  std::set<std::thread::id> threads;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) {
      std::promise<std::thread::id> ran;
      asio::post(pool.next(), [&ran] { ran.set_value(std::this_thread::get_id()); });
      threads.insert(ran.get_future().get());
    }
    EXPECT_EQ(threads.size(), 3u) << "three comers, three loops, in every round";
  }
}

TEST(LoopPool, LoopThreadsCarryTheGivenName) {
  LoopPool pool(1, "net");
  std::promise<std::string> ran;
  asio::post(pool.next(), [&ran] {
    // Fifteen characters and the closing NUL, the most a Linux thread name takes.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    ran.set_value(name);
  });
  EXPECT_EQ(ran.get_future().get(), "net");
}

// What waits on a loop is let go at the shutdown, not when the pool goes.
TEST(LoopPool, ShutdownDestroysWhatStillWaitsOnTheLoops) {
  LoopPool pool(2);
  auto held = std::make_shared<int>(0);
  auto timer = std::make_shared<asio::steady_timer>(pool.next(), std::chrono::hours(1));
  std::promise<void> armed;
  asio::post(timer->get_executor(), [&armed, timer, held] {
    timer->async_wait([held](boost::system::error_code) {});
    armed.set_value();
  });
  armed.get_future().wait();
  std::weak_ptr<int> watch = held;
  held.reset();
  pool.stop();
  EXPECT_FALSE(watch.expired()) << "a stopped loop keeps what waits on it";
  // The test still holds `timer`, so the wait handler and its `held` go because of the shutdown,
  // not the timer's destruction.
  pool.shutdown();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmoran::async
