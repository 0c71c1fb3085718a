/*
 * Checks from inside a worker that its thread has the promised name and stack, and from outside
 * that the stop flag, the result and a fault cross between the threads.
 */
#include "agent/session/worker_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace velmoran::agent::session {
namespace {

struct Seen {
  std::string name;
  std::size_t stack = 0;
};

TEST(WorkerThread, RunsOnANamedThreadWithItsOwnStack) {
  auto worker = WorkerThread<Seen>::start([](auto) {
    Seen seen;
    // Linux thread names hold at most 15 bytes and a terminating null.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.name = name;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen.stack);
    pthread_attr_destroy(&attr);
    return seen;
  });
  ASSERT_TRUE(worker) << worker.error().full();
  auto seen = (*worker)->join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->name, "codemode");
  // A lower bound, since the system may give more than was asked for.
  EXPECT_GE(seen->stack, kCodemodeStack);
}

TEST(WorkerThread, TheStopFlagReachesTheWorkerAndAFaultTheJoiner) {
  // The worker returns only after seeing the flag, so a lost stop would hang join().
  auto stoppable = WorkerThread<int>::start([](auto stopped) {
    while (!stopped()) std::this_thread::yield();
    return 7;
  });
  ASSERT_TRUE(stoppable);
  (*stoppable)->stop();
  EXPECT_EQ((*stoppable)->join().value(), 7);

  auto faulty = WorkerThread<int>::start([](auto) -> int { throw std::runtime_error("script engine broke"); });
  ASSERT_TRUE(faulty);
  EXPECT_EQ((*faulty)->join().error().message, "the codemode worker failed: script engine broke");
}

}  // namespace
}  // namespace velmoran::agent::session
