#pragma once

// The process-wide authorization values (the startup mode, the policy
// slots, the environment's manifest, the cached ceiling) are computed once
// per process; tests that vary the environment compute them in a child
// forked for the purpose. A fork inherits what the process computed before
// it, so a test whose process has run others first runs alone in a fresh
// start of the test program.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quv::authorization::testing {

// The variables authorization reads; a child starts with none of them.
inline constexpr const char* kAuthorizationVariables[] = {
    "QUV_DRIVER_PERMISSION_MODE",          "QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS",
    "QUV_DRIVER_DISABLE_UNRESTRICTED",     "QUV_DRIVER_CAPABILITY_MANIFEST_FILE",
    "QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "QUV_DRIVER_SESSION_POLICY_FILE",
    "QUV_DRIVER_SESSION_POLICY_APPROVED",  "QUV_DRIVER_POLICY_FILE",
    "QUV_DRIVER_MANAGED_POLICY_FILE"};

using Environment = std::vector<std::pair<const char*, std::string>>;

// What a forked child wrote to the pipe it is given, and whether it exited
// with 0. The child runs `child` with the pipe's end and then exits with 0.
struct ChildRun {
  std::string out;
  bool exited_cleanly = false;
};
inline ChildRun run_child(const std::function<void(int)>& child) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[0]);
    child(pipe_ends[1]);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  ChildRun run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_ends[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  run.exited_cleanly = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// What `body` returns when run in a child with just these variables set;
// "the child failed" when it did not finish.
inline std::string in_fresh_process(const Environment& environment, const std::function<std::string()>& body) {
  ChildRun run = run_child([&](int fd) {
    for (const char* name : kAuthorizationVariables) ::unsetenv(name);
    for (const auto& [name, value] : environment) ::setenv(name, value.c_str(), 1);
    const std::string out = body();
    std::size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
      if (n <= 0) ::_exit(1);
      sent += static_cast<std::size_t>(n);
    }
  });
  return run.exited_cleanly ? std::move(run.out) : "the child failed";
}

// Whether the running test has the process to itself. When not, it starts
// the test program again on this test alone, with none of the variables
// above, takes that run's failures as its own and gives false: the test
// goes no further here.
inline bool alone_in_process() {
  constexpr const char* kAlone = "QUV_TEST_ALONE_IN_PROCESS";
  if (std::getenv(kAlone)) return true;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const ChildRun run = run_child([&](int fd) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    for (const char* name : kAuthorizationVariables) ::unsetenv(name);
    ::setenv(kAlone, "1", 1);
    ::execl("/proc/self/exe", "alone", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  });
  EXPECT_TRUE(run.exited_cleanly) << "the test failed when run alone:\n" << run.out;
  return false;
}

}  // namespace quv::authorization::testing
