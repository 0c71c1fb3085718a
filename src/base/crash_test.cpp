// The assertion case needs assert() in a release build too.
#undef NDEBUG
#include <assert.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"

namespace velmoran::log {
namespace {

// Runs `crash` on a thread named "worker" of a process whose log goes to
// standard error with crash reports routed, as the service sets it up.
[[noreturn]] void crash_logged(bool backtraces, const std::function<void()>& crash) {
  if (backtraces) ::setenv("VELMORAN_BACKTRACE", "1", 1);
  install(std::make_unique<Logger>(Filter::parse("trace"), Outputs{}));
  route_crash_reports("velmoran_service::logging");
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "worker");
    crash();
  });
  worker.join();
  std::exit(0);
}

TEST(CrashReportDeathTest, AbortsAssertionsAndUncaughtExceptionsAreLoggedWithWhereTheyHappened) {
  struct Case {
    const char* name;
    bool backtraces;
    std::function<void()> crash;
    const char* report;
  };
  const Case cases[] = {
      // Where: the first frame outside the C and C++ runtimes, in the test.
      {"abort", false, [] { std::abort(); },
       "ERROR velmoran_service::logging: thread 'worker' aborted at [^\n]*velmoran_base_tests[^\n]*\n$"},
      {"assertion", false, [] {
         volatile bool ready = false;
         assert(ready);
       },
       "thread 'worker' aborted at [^\n]*velmoran_base_tests"},
      {"exception", false, [] { throw std::runtime_error("boom"); },
       "thread 'worker' terminated by an uncaught exception: boom at [^\n]*velmoran_base_tests"},
      // The log spells out line breaks, so the backtrace stays in the one line of its event.
      {"backtrace", true, [] { std::abort(); }, "thread 'worker' aborted at .+\\\\nstack backtrace:\\\\n   0: "},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(crash_logged(c.backtraces, c.crash), c.report) << c.name;
  }
}

}  // namespace
}  // namespace velmoran::log
