// The worker under real bubblewrap: what it can see, how it ends, and the
// lease every launch takes.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/test_tmpdir.hpp"
#include "base/time.hpp"
#include <boost/json/value.hpp>
#include "driver/perception/bwrap.hpp"
#include "driver/perception/testing/fixture_worker.hpp"
#include "driver/perception/worker.hpp"

namespace quv::perception {
namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;

using Scratch = testing::FixtureScratch;
using testing::processes_naming;

// Runs one coroutine to its end on the calling thread and returns its result. The optional allows
// a T without a default constructor.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  auto body = [&out, task = std::move(task)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  // The lambda itself is handed over, not the awaitable it would return, so its captures live as
  // long as the coroutine does. An exception is rethrown out of io.run() and fails the test.
  asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  // A context that ran out of work stays stopped; without the restart the next call's run() would
  // return at once and leave its result empty.
  io.restart();
  return std::move(*out);
}

ParseResult<HookOutcome> hook(const Scratch& scratch, std::vector<std::string> args, std::chrono::nanoseconds deadline,
                              ContainmentSettings settings = {}) {
  // Overrides whatever the caller set: the cleanup then finishes within the call instead of on a
  // reaper thread, so a test can check for leftovers straight away.
  settings.synchronous_cleanup = true;
  return run_contained_hook(std::make_shared<BwrapContainment>(), deadline, scratch.worker(), args, settings);
}

// One worker serves the whole test: it reports what it sees from inside the sandbox, then answers
// a parse request over the same pipes, and is torn down at the end.
TEST(BwrapWorker, AnswersHealthFromInsideItsSandbox) {
  Scratch scratch;
  stdfs::create_directory(scratch.root() / "bundle");
  ::chmod((scratch.root() / "bundle").c_str(), 0755);
  PerceptionWorkerLaunch config;
  config.executable = scratch.worker();
  // A listener on the host's abstract namespace, which a shared network
  // namespace would let the worker reach.
  const std::string abstract = "quv-perception-test-" + std::to_string(::getpid());
  velmoran::proc::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which is what makes the name abstract. The length
  // counts that byte and the name but no terminator: for process 1234 the name has 24 characters,
  // so it is 2 + 1 + 24 = 27. The process id keeps parallel runs from claiming the same name.
  std::memcpy(addr.sun_path + 1, abstract.data(), abstract.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  config.arguments = {"probe", (scratch.root() / "bundle").string(), abstract, "root"};  // relative: no read root
  asio::io_context io;
  auto ready = run(io, await_worker_ready(std::make_shared<BwrapContainment>(), config));
  ASSERT_TRUE(ready) << error_text(ready.error());
  auto value = run(io, exchange_health_request(ready->requests, ready->responses, config));
  ASSERT_TRUE(value) << error_text(value.error());
  auto probe = *value->value.find("probe");
  // The worker keeps the launcher's own user id; what it loses is every capability, shown as
  // sixteen zero digits for the 64-bit set.
  EXPECT_EQ(probe.find("uid")->as_u64(), ::geteuid());
  EXPECT_EQ(probe.find("euid")->as_u64(), ::geteuid());
  EXPECT_EQ(probe.find("cap_eff")->text(), "0000000000000000");
  EXPECT_EQ(probe.find("no_new_privs")->text(), "1");
  std::vector<std::string> fds;
  // Each entry starts with the descriptor number, and the text up to the first space is kept.
  // Exactly 0, 1 and 2 may appear, so a leaked lease, pipe end or listener would fail the
  // comparison.
  for (auto fd : *probe.find("fds")) fds.emplace_back(fd.text().substr(0, fd.text().find(' ')));
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << velmoran::json::serialize(velmoran::json::to_value(*probe.find("fds")));
  std::vector<std::string> env;
  for (auto e : *probe.find("env")) env.emplace_back(e.text());
  // An exact count, so a variable added to the worker's environment on purpose has to be counted
  // here too.
  ASSERT_EQ(env.size(), 9u);
  // EPERM shows that the call itself is refused; a process limit would make fork fail with EAGAIN.
  EXPECT_EQ(probe.find("fork_errno")->as_u64(), static_cast<std::uint64_t>(EPERM));
  // For both connections any error will do, since the reason depends on how the network is cut
  // off.
  EXPECT_NE(probe.find("tcp_errno")->as_u64(), 0u);
  EXPECT_NE(probe.find("abstract_errno")->as_u64(), 0u);
  EXPECT_FALSE(probe.find("host_home_visible")->as_bool());
  // EROFS comes from a read-only mount, whereas file permissions would answer EACCES.
  EXPECT_EQ(probe.find("write_errno")->as_u64(), static_cast<std::uint64_t>(EROFS));
  // The default memory limit, 16 times 2^30 bytes, reaches the worker as its address space limit.
  EXPECT_EQ(probe.find("rlimit_as")->as_u64(), 17179869184ull);
  // The default 900 seconds is the soft limit, and the hard limit lies one second above it.
  EXPECT_EQ((*probe.find("rlimit_cpu"))[0].as_u64(), 900u);
  EXPECT_EQ((*probe.find("rlimit_cpu"))[1].as_u64(), 901u);
  EXPECT_EQ(probe.find("rlimit_core")->as_u64(), 0u);
  // Just the first four bytes of a PNG signature and three more, so the fixture answers without
  // needing a real image.
  const unsigned char png[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  auto parsed = run(io, exchange_parse_request(ready->requests, ready->responses, config, "capture-1", png, 1, 1));
  ASSERT_TRUE(parsed) << error_text(parsed.error());
  EXPECT_EQ(parsed->value.find("schema")->text(), "quv.visual_regions_v1");
  // Copied first, because the block below moves the worker out of ready and destroys it when the
  // block ends. The private folder has to be gone by then.
  const stdfs::path dir = ready->directory.path();
  { auto gone = std::move(*ready); }
  EXPECT_FALSE(stdfs::exists(dir));
}

// Runs hooks that end in different ways and checks that an exit, whatever its code, comes back as
// a value, while a hook that can't be launched comes back as an error.
TEST(BwrapWorker, HookEndsAreClassified) {
  Scratch scratch;
  // Hook folders are made here, so that none may be left behind.
  const stdfs::path tmp = scratch.root() / "tmp";
  stdfs::create_directory(tmp);
  ::chmod(tmp.c_str(), 0777);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ContainmentSettings spin;
  // One second of CPU time runs out long before the 30 second deadline, so the busy hook meets the
  // CPU limit first.
  spin.cpu_time = std::chrono::seconds(1);
  auto ceiling = hook(scratch, {"spin"}, std::chrono::seconds(30), spin);
  ASSERT_TRUE(ceiling) << error_text(ceiling.error());
  // std::get throws if the hook timed out instead, which fails the test. The code 0x98 is 152, and
  // it must be counted as a ceiling, not as an ordinary failure.
  EXPECT_EQ(std::get<WorkerExitOutcome>(*ceiling),
            (WorkerExitOutcome{WorkerExitOutcome::Kind::resource_ceiling, "exit code 0x00000098"}));
  auto failed = hook(scratch, {"exit", "1"}, std::chrono::seconds(30));
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<WorkerExitOutcome>(*failed), (WorkerExitOutcome{WorkerExitOutcome::Kind::failure, "exit code 0x00000001"}));
  auto flood = hook(scratch, {"flood"}, std::chrono::seconds(30));
  ASSERT_TRUE(flood);
  // A default outcome is success with an empty text.
  EXPECT_EQ(std::get<WorkerExitOutcome>(*flood), WorkerExitOutcome{});
  // A hook that reads its input finds it closed and ends on its own.
  auto reader = hook(scratch, {"serve"}, std::chrono::seconds(30));
  ASSERT_TRUE(reader);
  EXPECT_EQ(std::get<WorkerExitOutcome>(*reader), WorkerExitOutcome{});
  ContainmentSettings no_memory;
  // The other limits keep their valid defaults, so this zero alone causes the refusal.
  no_memory.job_memory_bytes = 0;
  auto unlaunched = hook(scratch, {"exit", "0"}, std::chrono::seconds(30), no_memory);
  ASSERT_FALSE(unlaunched);
  EXPECT_EQ(unlaunched.error().message, "perception worker containment limits must be non-zero");
  const auto started = std::chrono::steady_clock::now();
  // One nanosecond is the shortest deadline that is still accepted. Running out of time is a
  // result, not an error, hence the ASSERT_TRUE.
  auto hung = hook(scratch, {"hang"}, std::chrono::nanoseconds(1));
  ASSERT_TRUE(hung);
  EXPECT_TRUE(std::holds_alternative<TimedOut>(*hung));
  // The hook hangs for ever: any return is its limit's doing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Only bubblewrap's own process is ours to wait for; the ones inside its
  // namespace die with it, a moment later on a loaded machine.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return processes_naming(scratch.worker().string(), "hang") == 0; },
                                         std::chrono::seconds(5)));
  // Zero doesn't mean "no limit"; it is refused.
  auto zero = hook(scratch, {"exit", "0"}, std::chrono::nanoseconds(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "a contained hook deadline must be non-zero");
  // Covers all the hooks above at once, including the one that was killed and the ones that were
  // refused.
  EXPECT_TRUE(stdfs::is_empty(tmp));
  ::unsetenv("TMPDIR");
}

TEST(BwrapWorker, LeaseAdmitsOneLaunchAndRefusesOddFiles) {
  Scratch scratch;
  const stdfs::path lease = scratch.root() / "quv-perception.runtime-acl.lock";
  // The lease must exist beforehand, since a launch doesn't create it.
  std::ofstream(lease).put('\n');
  PerceptionWorkerLaunch config;
  config.executable = scratch.worker();
  config.lease_path = lease;
  asio::io_context io;
  auto first = run(io, await_worker_ready(std::make_shared<BwrapContainment>(), config));
  ASSERT_TRUE(first) << error_text(first.error());
  // The first worker is still alive and holds the lock. A flock conflicts between two separate
  // opens even within one process, so one test can play both launches.
  auto second = run(io, await_worker_ready(std::make_shared<BwrapContainment>(), config));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another perception worker is using the ACL boundary");
  EXPECT_TRUE(second.error().retryable);

  // The link points at the lease that is still locked. The expected message shows that the link is
  // refused at the open, before the lock could report "busy".
  stdfs::create_symlink(lease, scratch.root() / "link.lock");
  stdfs::create_directory(scratch.root() / "dir.lock");
  struct Case {
    std::string name;
    std::string message;
    std::optional<std::string> detail;
  };
  // The link's ELOOP is turned into a message of its own without a detail. The directory fails in
  // open with EISDIR, 21, because it is opened for writing, and the missing file with ENOENT, 2.
  const Case cases[] = {
      {"link.lock", "the perception ACL coordination lease is not a regular file", std::nullopt},
      {"dir.lock", "failed to open the perception ACL coordination lease", "os error 21"},
      {"missing.lock", "failed to open the perception ACL coordination lease", "os error 2"},
  };
  for (const auto& c : cases) {
    auto refused = acquire_acl_lease(scratch.root() / c.name, nullptr);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    EXPECT_EQ(refused.error().detail, c.detail) << c.name;
  }
  // The refused open must not have made the file.
  EXPECT_FALSE(stdfs::exists(scratch.root() / "missing.lock"));
}

// A start that fails, at its health check or in the launch, leaves no
// private folder, no worker and no lease behind.
TEST(BwrapWorker, AFailedStartLeavesNothingBehind) {
  Scratch scratch;
  const stdfs::path tmp = scratch.root() / "tmp";
  stdfs::create_directory(tmp);
  ::chmod(tmp.c_str(), 0777);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // The same lease serves several starts in this test, so each failure has to release it before
  // the next one can get through.
  const stdfs::path lease = scratch.root() / "lease.lock";
  std::ofstream(lease).put('\n');
  PerceptionWorkerLaunch config;
  config.executable = scratch.worker();
  config.arguments = {"unready"};
  config.lease_path = lease;
  asio::io_context io;
  auto unready = run(io, await_worker_ready(std::make_shared<BwrapContainment>(), config));
  ASSERT_FALSE(unready);
  EXPECT_EQ(unready.error().message, "perception worker health response is incompatible");
  // An incompatible answer would be the same on another try, so it is not retryable, unlike the
  // crash further down.
  EXPECT_EQ(unready.error().code, Code::incompatible_protocol);
  EXPECT_FALSE(unready.error().retryable);
  EXPECT_TRUE(stdfs::is_empty(tmp));
  // The processes inside the namespace may vanish a little after the call returns, hence the
  // polling.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return processes_naming(scratch.worker().string(), "unready") == 0; },
                                         std::chrono::seconds(5)));
  // Each successful try closes its descriptor at once and so frees the lock again for the next
  // start.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return acquire_acl_lease(lease, nullptr).has_value(); },
                                         std::chrono::seconds(5)));

  // The driver keeps none of the worker's pipe ends: a worker that ends
  // before it answers ends the exchange (its write or its read, whichever
  // meets the exit) instead of leaving it waiting.
  config.arguments = {"exit", "1"};
  auto exited = run(io, await_worker_ready(std::make_shared<BwrapContainment>(), config));
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().code, Code::worker_crashed) << error_text(exited.error());
  EXPECT_TRUE(exited.error().retryable);
  EXPECT_TRUE(stdfs::is_empty(tmp));

  // The lease is opened inside the launch, which is handed the private folder's path. The folder
  // is thus already there when this fails, and the empty check shows that it was removed.
  config.lease_path = scratch.root() / "missing.lock";
  auto unlaunched = run(io, await_worker_ready(std::make_shared<BwrapContainment>(), config));
  ASSERT_FALSE(unlaunched);
  EXPECT_EQ(unlaunched.error().message, "failed to open the perception ACL coordination lease");
  EXPECT_TRUE(stdfs::is_empty(tmp));

  // Without a temporary folder to make the private one in, nothing starts;
  // another try may find one.
  ::setenv("TMPDIR", (scratch.root() / "absent").c_str(), 1);
  // The valid lease is put back, so the missing temporary folder is the only thing left to fail.
  config.lease_path = lease;
  auto homeless = run(io, await_worker_ready(std::make_shared<BwrapContainment>(), config));
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().message, "failed to create a private perception worker directory");
  EXPECT_EQ(homeless.error().code, Code::worker_launch_failed);
  EXPECT_TRUE(homeless.error().retryable);
  // ENOENT from making a folder under a parent that doesn't exist.
  EXPECT_EQ(homeless.error().detail, "os error 2");
  ::unsetenv("TMPDIR");
}

// Calls grant directly, with an empty policy and no worker, and blocks one folder at a time with a
// plain file to see which message names it.
TEST(BwrapWorker, ProfileFoldersNameTheOneThatCouldNotBeMade) {
  Scratch scratch;
  struct Case {
    const char* blocker;  // a file where a folder's parent should be
    std::string_view message;
  };
  const Case cases[] = {
      {"profile", "failed to create the perception worker's private roaming application data directory"},
      {"profile/.local", "failed to create the perception worker's private local application data directory"},
  };
  for (const auto& c : cases) {
    // Gives each case its own root, "profile-case" and ".local-case", so one blocker can't affect
    // the other case.
    const stdfs::path dir = scratch.root() / stdfs::path(c.blocker).filename().string().append("-case");
    // Makes only the folders above the blocker: for "profile/.local" that is
    // ".local-case/profile", where the file ".local" then takes the place of a folder.
    stdfs::create_directories((dir / c.blocker).parent_path());
    std::ofstream(dir / c.blocker).put('\n');
    auto granted = BwrapContainment().grant(dir, SandboxPolicy{});
    ASSERT_FALSE(granted) << c.blocker;
    EXPECT_EQ(granted.error().message, c.message);
    // ENOTDIR, because a plain file stands where the path needs a folder.
    EXPECT_EQ(granted.error().detail, "os error " + std::to_string(ENOTDIR));
    EXPECT_EQ(granted.error().code, Code::worker_launch_failed);
  }
}

// Run alone by the next test: starts a worker that answers its health
// check and then nothing more, under the lease named by QUV_TEST_LEASE,
// says so and waits to be killed.
TEST(BwrapWorker, DISABLED_LaunchAndWait) {
  // The worker's path comes from the environment, since this test runs in a process of its own
  // without the scratch folder of the test that starts it.
  const char* worker = std::getenv("QUV_TEST_WORKER");
  ASSERT_NE(worker, nullptr);
  PerceptionWorkerLaunch config;
  config.executable = worker;
  config.arguments = {"stall"};
  config.lease_path = std::getenv("QUV_TEST_LEASE");
  asio::io_context io;
  auto ready = run(io, await_worker_ready(std::make_shared<BwrapContainment>(), config));
  ASSERT_TRUE(ready) << error_text(ready.error());
  std::fprintf(stdout, "READY\n");
  // Output to a pipe is buffered in full, so without the flush the waiting test would never see
  // READY.
  std::fflush(stdout);
  // pause returns after a handled signal, so it is repeated. Staying in this scope keeps ready,
  // and with it the worker and the lease, alive until the kill.
  for (;;) ::pause();
}

// The worker and its lease do not outlive a launcher that is killed.
TEST(BwrapWorker, KilledLauncherLeavesNoWorker) {
  Scratch scratch;
  const stdfs::path lease = scratch.root() / "lease.lock";
  std::ofstream(lease).put('\n');
  ::chmod(lease.c_str(), 0666);
  velmoran::proc::SpawnOptions options;
  options.pipe_output = true;
  // The killed launcher can't remove its private folder: it goes in ours.
  options.env = velmoran::test_support::with_own_tmpdir(velmoran::proc::current_environment(), scratch.root());
  options.env->push_back("QUV_TEST_WORKER=" + scratch.worker().string());
  options.env->push_back("QUV_TEST_LEASE=" + lease.string());
  // Starts this same test binary again, limited to the one test above; the extra flag is needed
  // because gtest skips tests whose name starts with DISABLED_.
  auto launcher = velmoran::proc::Child::spawn({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                                "--gtest_filter=BwrapWorker.DISABLED_LaunchAndWait"},
                                               options);
  ASSERT_TRUE(launcher) << launcher.error().full();
  velmoran::proc::Fd output = launcher->take_output();
  std::string seen;
  char buffer[256];
  // gtest prints lines of its own first and a read may split the word, so the output is collected
  // until READY appears. A read of 0 means that the launcher ended early, and the assertion then
  // prints what it had said.
  while (seen.find("READY") == std::string::npos) {
    ssize_t n = ::read(output.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0) << seen;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  auto running = [&] { return processes_naming(scratch.worker().string(), "stall"); };
  // Without a worker seen running now, the count of zero later on would prove nothing.
  EXPECT_GT(running(), 0u);
  // SIGKILL can't be caught, so no destructor and no teardown runs in the launcher. The worker's
  // end has to come from the containment itself.
  ASSERT_TRUE(launcher->kill(SIGKILL));
  launcher->wait();
  EXPECT_TRUE(velmoran::time::poll_until([&] { return running() == 0; }, std::chrono::seconds(30)));
  // The kernel drops a flock when the last descriptor for that open file closes, so getting the
  // lease shows that no surviving process still holds it.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return acquire_acl_lease(lease, nullptr).has_value(); },
                                         std::chrono::seconds(5)));
}

}  // namespace
}  // namespace quv::perception
