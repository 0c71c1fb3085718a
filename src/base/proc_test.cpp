#include "base/proc.hpp"
#include "base/proc_copy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"

namespace velmoran::proc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test_support::TempDir;
using test_support::live_group_members;
using test_support::members_after_kill;

// True when `pid` is no child of ours any more, not even a zombie.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(Proc, ExitCodesAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string output;
  };
  const Case cases[] = {
      {{"true"}, 0, ""},
      {{"sh", "-c", "exit 3"}, 3, ""},
      {{"sh", "-c", "kill -9 $$"}, 128 + 9, ""},
      {{"sh", "-c", "echo out; echo err >&2; echo out2"}, 0, "out\nerr\nout2\n"},
      {{"/bin/echo", "a b", "c"}, 0, "a b c\n"},
  };
  // Without a limit a run ends as the command does, never at once.
  for (const std::chrono::milliseconds limit : {std::chrono::milliseconds(10s), kNoLimit}) {
    for (const auto& c : cases) {
      auto run = run_capture(c.argv, limit);
      ASSERT_TRUE(run) << c.argv.back() << ": " << run.error().full();
      EXPECT_EQ(run->exit_code, c.code) << c.argv.back();
      EXPECT_EQ(run->output, c.output) << c.argv.back();
    }
  }
}

TEST(Proc, CaptureKeepsStandardErrorApartWhenAsked) {
  SpawnOptions split;
  split.pipe_error = true;
  // More than a pipe holds on each stream, so a reader that drains only one
  // of them would stall the child.
  auto run = run_capture({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; echo; echo end >&2"}, 10s, split);
  ASSERT_TRUE(run) << run.error().full();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->output, std::string(200000, 'o') + "\n");
  EXPECT_EQ(run->error, std::string(200000, 'e') + "end\n");
}

TEST(Proc, WorkingDirectoryEnvironmentAndInput) {
  TempDir dir;
  SpawnOptions options;
  options.cwd = dir.path();
  options.env = std::vector<std::string>{"ONLY=this"};
  auto run = run_capture({"/bin/sh", "-c", "pwd; echo \"$ONLY ${HOME-unset}\""}, 10s, options);
  ASSERT_TRUE(run) << run.error().full();
  EXPECT_EQ(run->output, dir.path().string() + "\nthis unset\n");

  SpawnOptions piped;
  piped.pipe_input = true;
  piped.pipe_output = true;
  auto cat = Child::spawn({"cat"}, piped);
  ASSERT_TRUE(cat);
  {
    Fd in = cat->take_input();
    ASSERT_EQ(::write(in.get(), "fed\n", 4), 4);
  }
  Fd out = cat->take_output();
  char buf[16];
  ASSERT_EQ(::read(out.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "fed\n");
  EXPECT_EQ(cat->wait(), 0);
}

TEST(Proc, OutputToFileAndNoInheritedDescriptors) {
  TempDir dir;
  auto log = dir.path() / "out.log";
  Fd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // A descriptor opened without O_CLOEXEC must not reach the child either.
  Fd leaky(::open("/dev/null", O_RDONLY));
  SpawnOptions options;
  options.output_fd = file.get();
  auto child = Child::spawn({"sh", "-c", "echo one; echo two >&2; ls /proc/self/fd"}, options);
  ASSERT_TRUE(child) << child.error().full();
  EXPECT_EQ(child->wait(), 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // 0, 1, 2 and the one ls opens to list the folder.
  EXPECT_EQ(text.str(), "one\ntwo\n0\n1\n2\n3\n");
}

// What a detached program sees of us: its descriptors, where its standard
// streams go, its session and its group, one a line. The descriptors are
// listed without a pipe: the shell holds a pipe's ends while it starts the
// pipeline, so ls could see them.
std::vector<std::string> detached_view(const DetachedOptions& options, const std::filesystem::path& report) {
  const std::string script = "exec > " + report.string() +
                             "; readlink /proc/$$/fd/0 /proc/$$/fd/2; ls -m -w0 /proc/$$/fd;"
                             " cut -d' ' -f5,6 /proc/$$/stat";
  auto pid = spawn_detached({"sh", "-c", script}, options);
  EXPECT_TRUE(pid) << pid.error().full();
  if (!pid) return {};
  // Reaped once it has ended: its /proc entry goes, not even a zombie stays.
  const auto entry = std::filesystem::path("/proc") / std::to_string(*pid);
  time::poll_until([&] { return !std::filesystem::exists(entry); }, std::chrono::seconds(60));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(reaped(*pid));
  std::ifstream in(report);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() == 4) lines.push_back(std::to_string(*pid));
  return lines;
}

TEST(Proc, ADetachedProgramHasNothingOfOursButWhatItKeeps) {
  TempDir dir;
  // Opened without O_CLOEXEC: it must not reach the program either.
  Fd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_GT(leaky.get(), 2);

  auto alone = detached_view({}, dir.path() / "alone");
  ASSERT_EQ(alone.size(), 5u);
  EXPECT_EQ(alone[0], "/dev/null");
  EXPECT_EQ(alone[1], "/dev/null");
  // Only the shell's standard streams (and 1 is the report).
  EXPECT_EQ(alone[2], "0, 1, 2");
  EXPECT_EQ(alone[3], alone[4] + " " + alone[4]) << "a session and a group of its own";

  DetachedOptions kept;
  kept.keep_standard_streams = true;
  kept.keep_process_group = true;
  auto beside = detached_view(kept, dir.path() / "beside");
  ASSERT_EQ(beside.size(), 5u);
  std::error_code ec;
  EXPECT_EQ(beside[1], std::filesystem::read_symlink("/proc/self/fd/2", ec).string());
  EXPECT_EQ(beside[2], "0, 1, 2");
  EXPECT_EQ(beside[3], std::to_string(::getpgrp()) + " " + std::to_string(::getsid(0)));

  EXPECT_EQ(spawn_detached({"/nonexistent/velmoran-tool"}).error().full(),
            "start /nonexistent/velmoran-tool: No such file or directory");
}

// A passed descriptor is the program's 3 whatever its number here, close-on-exec
// or not, and one the caller reaps gives its exit code.
TEST(Proc, ADetachedProgramGetsThePassedDescriptorAsThree) {
  for (const int at : {3, 60}) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    Fd passed(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, at));
    write_end.reset();
    auto pid = spawn_detached({"sh", "-c", "exec >&3; ls -m -w0 /proc/$$/fd; exit 7"},
                              {.pass_fd = passed.get(), .caller_reaps = true});
    ASSERT_TRUE(pid) << pid.error().full();
    passed.reset();
    std::string seen(64, '\0');
    const auto got = ::read(read_end.get(), seen.data(), seen.size());
    ASSERT_GT(got, 0) << at;
    seen.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(seen, "0, 1, 2, 3\n") << at;
    EXPECT_EQ(wait_for_exit(*pid), 7) << at;
    EXPECT_TRUE(reaped(*pid));
  }
}

TEST(Proc, StartFailuresNameTheProgram) {
  auto missing = Child::spawn({"/nonexistent/velmoran-tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "start /nonexistent/velmoran-tool: No such file or directory");

  SpawnOptions options;
  options.cwd = "/nonexistent-dir";
  auto bad_dir = Child::spawn({"true"}, options);
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().message, "start true");
}

TEST(Proc, KillGroupStopsTheWholeTreeAndReaps) {
  SpawnOptions piped;
  piped.pipe_output = true;
  auto child = Child::spawn({"bash", "-c", "sleep 100 & sleep 100 & echo ready; wait"}, piped);
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  Fd out = child->take_output();
  char buf[6];
  ASSERT_EQ(::read(out.get(), buf, sizeof buf), 6);
  EXPECT_EQ(live_group_members(pid).size(), 3u);
  EXPECT_FALSE(child->try_reap());
  EXPECT_TRUE(child->kill_group());
  EXPECT_EQ(child->wait(), 128 + 9);
  // The sleeps were reparented; give the kernel a moment to finish them.
  EXPECT_THAT(members_after_kill(pid), ::testing::IsEmpty());
  EXPECT_TRUE(reaped(pid));
  // Once reaped the pid may belong to someone else: no more signals.
  EXPECT_FALSE(child->kill_group());
}

// A child's child in a session of its own is out of the group's reach;
// killed with its parent, it goes too.
TEST(Proc, KillWithChildrenReachesAChildInASessionOfItsOwn) {
  SpawnOptions piped;
  piped.pipe_output = true;
  auto child = Child::spawn({"bash", "-c", "setsid sleep 100 & echo $!; wait"}, piped);
  ASSERT_TRUE(child);
  Fd out = child->take_output();
  std::string said;
  char buf[32];
  while (said.find('\n') == std::string::npos) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    said.append(buf, static_cast<std::size_t>(n));
  }
  const pid_t inner = std::stoi(said);
  Fd inner_handle(static_cast<int>(::syscall(SYS_pidfd_open, inner, 0)));
  ASSERT_TRUE(inner_handle);
  auto inner_ended = [&] {
    pollfd p{inner_handle.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  // Until setsid has run, the group's signal would still reach it.
  ASSERT_TRUE(time::poll_until([&] { return ::getsid(inner) == inner; }, 30s));
  EXPECT_TRUE(child->kill_with_children());
  EXPECT_EQ(child->wait(), 128 + 9);
  EXPECT_TRUE(time::poll_until(inner_ended, 30s));
  EXPECT_FALSE(child->kill_with_children());
}

TEST(Proc, CaptureTimeoutKillsTheTree) {
  TempDir dir;
  auto pid_file = dir.path() / "pid";
  auto run = run_capture({"bash", "-c", "echo $$ > " + pid_file.string() + "; sleep 100 & sleep 100 & wait"}, 300ms);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().message, HasSubstr("bash did not finish within 300 ms"));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_THAT(members_after_kill(pid), ::testing::IsEmpty());
  EXPECT_TRUE(reaped(pid));
}

TEST(Proc, NoSignalOnceSomeoneElseReapedTheChild) {
  // The leader exits at once; a sleep of its group lives on.
  auto child = Child::spawn({"sh", "-c", "sleep 100 & exit 0"});
  ASSERT_TRUE(child);
  pid_t group = child->pid();
  // A stray reaper elsewhere in the process takes the leader's exit: from
  // here on the number is not provably ours, so no signal may go out.
  ASSERT_EQ(::waitpid(group, nullptr, 0), group);
  EXPECT_FALSE(child->kill_group());
  EXPECT_EQ(live_group_members(group).size(), 1u);
  EXPECT_EQ(child->wait(), 127);
  ::kill(-group, SIGKILL);  // the sleep still holds the group id, so this is ours
  members_after_kill(group);
}

// Dropping a running child never waits for it (an io thread may drop the
// last reference); it is killed at once and reaped in the background.
TEST(Proc, DroppingARunningChildKillsAndReapsIt) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    auto child = Child::spawn({"bash", "-c", "sleep 100 & wait"});
    ASSERT_TRUE(child);
    pids.push_back(child->pid());
  }
  for (pid_t pid : pids) {
    EXPECT_THAT(members_after_kill(pid), ::testing::IsEmpty());
    EXPECT_TRUE(time::poll_until([&] { return reaped(pid); }, std::chrono::seconds(30), std::chrono::milliseconds(1)))
        << pid;
  }
}

// A stop ends every child still held, and nothing that was reaped.
TEST(Proc, KillEveryGroupEndsTheChildrenStillHeld) {
  auto done = Child::spawn({"true"});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->wait(), 0);
  std::vector<Child> running;
  for (int i = 0; i < 2; ++i) {
    auto child = Child::spawn({"bash", "-c", "sleep 100 & wait"});
    ASSERT_TRUE(child);
    running.push_back(std::move(*child));
  }
  kill_every_group();
  for (auto& child : running) {
    EXPECT_EQ(child.wait(), 128 + 9);
    EXPECT_THAT(members_after_kill(child.pid()), ::testing::IsEmpty());
  }
  EXPECT_EQ(done->exit_code(), 0);
}

// Groups left by an earlier life are ended only while their leader is the
// process that was recorded.
TEST(Proc, AGroupIsKilledByItsLeadersStartTimeOnly) {
  auto child = Child::spawn({"bash", "-c", "sleep 100 & wait"});
  ASSERT_TRUE(child);
  const pid_t leader = child->pid();
  auto started = start_time(leader);
  ASSERT_TRUE(started);
  EXPECT_EQ(start_time(leader), started);
  EXPECT_FALSE(kill_group_started_at(leader, *started + 1));
  EXPECT_FALSE(child->try_reap());
  EXPECT_TRUE(kill_group_started_at(leader, *started));
  EXPECT_EQ(child->wait(), 128 + 9);
  EXPECT_THAT(members_after_kill(leader), ::testing::IsEmpty());
  EXPECT_FALSE(start_time(leader));
  EXPECT_FALSE(kill_group_started_at(leader, *started));
}

// A process that is not ours to reap is killed, and waited for, only while
// it is the one that was recorded.
TEST(Proc, AProcessIsKilledByItsStartTimeOnly) {
  auto child = Child::spawn({"sleep", "100"});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  auto started = start_time(pid);
  ASSERT_TRUE(started);
  EXPECT_FALSE(kill_started_at(pid, *started + 1, std::chrono::seconds(5)));
  EXPECT_FALSE(child->try_reap());
  EXPECT_TRUE(kill_started_at(pid, *started, std::chrono::seconds(5)));
  EXPECT_EQ(child->try_reap(), 128 + 9);
  EXPECT_FALSE(kill_started_at(pid, *started, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace velmoran::proc

namespace velmoran::proc {
namespace {

// Reads a pipe to its end.
std::string drain(Fd fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(Proc, ForkExecSetsLimitsStreamsAndKeptDescriptorsOnly) {
  int out[2], kept[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  Fd read_end(out[0]), write_end(out[1]), kept_read(kept[0]), kept_write(kept[1]);
  ForkExecOptions options;
  options.env = {"ONLY=this"};
  options.output_fd = write_end.get();
  options.keep_fds = {kept_read.get()};
  options.limits = {{RLIMIT_CORE, 0, 0}, {RLIMIT_CPU, 7, 8}};
  auto child = Child::fork_exec(
      {"/bin/sh", "-c", "ulimit -c; ulimit -t; ulimit -H -t; echo $ONLY; ls /proc/self/fd | tr '\\n' ' '"}, options);
  ASSERT_TRUE(child) << child.error().message;
  write_end.reset();
  const std::string text = drain(std::move(read_end));
  EXPECT_EQ(child->wait(), 0);
  // 0, 1, 2, the kept one, and ls's own listing.
  EXPECT_EQ(text, "0\n7\n8\nthis\n0 1 2 3 " + std::to_string(kept_read.get()) + " ")
      << "or the listing's descriptor sorts after the kept one: " << text;
}

TEST(Proc, ForkExecReportsWhatTheChildCouldNotRun) {
  auto missing = Child::fork_exec({"/nonexistent/program"}, {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().full(), HasSubstr("No such file or directory"));
  auto relative = Child::fork_exec({"sh"}, {});
  ASSERT_FALSE(relative);
}

TEST(Proc, AForkedCopyRunsItsBodyInASessionOfItsOwnAndEndsWithItsCode) {
  // Earlier tests of this program may have left a thread (the reaper's).
  if (thread_count() != 1) GTEST_SKIP() << "needs a process of one thread, as ctest runs it";
  TempDir dir{"proc-fork-XXXXXX"};
  const auto log = dir.path() / "log";
  // Written but not flushed before the fork: it must reach the file once.
  std::FILE* buffered = std::fopen(log.c_str(), "w");
  ASSERT_NE(buffered, nullptr);
  std::fputs("once;", buffered);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read_end(ends[0]), write_end(ends[1]);
  const std::string state = "made before the fork";
  auto ended = run_forked_copy(
      [&] {
        const std::string seen = state + (::getsid(0) == ::getpid() ? " alone" : " in our session");
        (void)!::write(write_end.get(), seen.data(), seen.size());
        return 7;
      },
      0);
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(*ended, 7);
  write_end.reset();
  EXPECT_EQ(drain(std::move(read_end)), "made before the fork alone");
  std::fclose(buffered);
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "once;");

  // However the copy ends, its parent learns how.
  const struct {
    const char* what;
    std::function<int()> body;
    int code;
  } ends_of[] = {
      {"killed", [] { return ::raise(SIGKILL); }, 128 + SIGKILL},
      {"an exception escaped", []() -> int { throw std::runtime_error("escaped"); }, 128 + SIGABRT},
      {"returned", [] { return 0; }, 0},
  };
  for (const auto& c : ends_of) {
    auto copy = run_forked_copy(c.body, 0);
    ASSERT_TRUE(copy) << c.what;
    EXPECT_EQ(*copy, c.code) << c.what;
  }
}

TEST(Proc, NoForkedCopyWhileAnotherThreadRuns) {
  // Earlier tests of this program may have left a thread (the reaper's).
  if (thread_count() != 1) GTEST_SKIP() << "needs a process of one thread, as ctest runs it";
  std::atomic<bool> release{false};
  auto thread = threads::start_joinable("proc-test", [&] {
    while (!release.load()) ::usleep(1000);
  });
  ASSERT_TRUE(thread);
  auto copy = run_forked_copy([] { return 0; }, 0);
  release = true;
  thread->join();
  ASSERT_FALSE(copy);
  EXPECT_THAT(copy.error().message, HasSubstr("single thread"));
  // A joined thread wakes its joiner before the kernel stops counting it.
  // Waited for by hand: the process clock would start a thread of its own.
  for (int tries = 0; tries < 10000 && thread_count() != 1; ++tries) ::usleep(1000);
  auto alone = run_forked_copy([] { return 3; }, 0);
  ASSERT_TRUE(alone) << alone.error().message;
  EXPECT_EQ(*alone, 3);
}

}  // namespace
}  // namespace velmoran::proc
