/*
 * Runs threads on real pthreads without sleeps: promises, a join or a mutex order the steps
 * between a test and what it starts. The closures borrow the test's locals by reference, so a test
 * waits for its threads' last use of them before it reads the results and returns.
 */
#include "base/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

namespace velmoran::threads {
namespace {

TEST(StartDetached, RunsOnANamedThreadWithItsOwnStack) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  struct Seen {
    std::string name;
    std::size_t stack = 0;
    bool detached = false;
  };
  std::promise<Seen> seen;
  auto started = start_detached("a-rather-long-thread-name", [&seen] {
    Seen s;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    s.name = name;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &s.stack);
    int state = 0;
    pthread_attr_getdetachstate(&attr, &state);
    s.detached = state == PTHREAD_CREATE_DETACHED;
    pthread_attr_destroy(&attr);
    seen.set_value(s);
  }, kStack);
  ASSERT_TRUE(started) << started.error().full();
  const Seen s = seen.get_future().get();
  // Linux keeps a thread name in 16 bytes with the terminating zero, so 15 characters of the
  // longer name are left.
  EXPECT_EQ(s.name, "a-rather-long-t");
  EXPECT_GE(s.stack, kStack);
  EXPECT_TRUE(s.detached);
}

TEST(StartJoinable, JoinWaitsForTheEndAndItsOwnThreadLeavesItAlone) {
  std::promise<void> go;
  std::atomic<bool> ended{false};
  auto started = start_joinable("joined", [&, gate = go.get_future().share()] {
    gate.wait();
    ended = true;
  });
  ASSERT_TRUE(started) << started.error().full();
  Joinable thread = std::move(*started);
  // The thread cannot pass the gate before go is set, so running() has one right answer here,
  // whatever the scheduling.
  EXPECT_TRUE(thread.running());
  go.set_value();
  thread.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(thread.running());

  // A thread that drops the last handle to itself is detached, not joined.
  auto self = std::make_shared<Joinable>();
  // handed holds the thread back until *self owns it; without that, its join() could meet a still
  // empty handle.
  std::promise<void> handed, dropped;
  auto own = start_joinable("own", [self, &handed, &dropped] {
    handed.get_future().wait();
    self->join();
    dropped.set_value();
  });
  ASSERT_TRUE(own);
  *self = std::move(*own);
  handed.set_value();
  dropped.get_future().wait();
}

TEST(RunShares, EachShareRunsOnceAndTheFirstOnTheCaller) {
  std::mutex mutex;
  // A multiset keeps a share that ran twice as two entries, which a set would hide.
  std::multiset<unsigned> ran;
  std::set<pthread_t> threads;
  pthread_t first{};
  run_shares("share", 5, [&](unsigned i) {
    std::lock_guard lock(mutex);
    ran.insert(i);
    threads.insert(pthread_self());
    if (i == 0) first = pthread_self();
  });
  EXPECT_EQ(ran, (std::multiset<unsigned>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(pthread_equal(first, pthread_self()));
  EXPECT_EQ(threads.size(), 5u);
  EXPECT_GE(processors(), 1u);
}

}  // namespace
}  // namespace velmoran::threads
