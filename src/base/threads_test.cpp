#include "base/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>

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
  EXPECT_EQ(s.name, "a-rather-long-t");
  EXPECT_GE(s.stack, kStack);
  EXPECT_TRUE(s.detached);
}

}  // namespace
}  // namespace velmoran::threads
