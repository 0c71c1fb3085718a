// The Windows-shaped branches against the simulated containment: profiles
// journalled before they exist, access lists given back newest first, the
// teardown's retries and its fail-fast end.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "driver/perception/testing/sim_containment.hpp"
#include "driver/perception/worker.hpp"
#include "base/test_paths.hpp"

namespace quv::perception {
namespace {

namespace stdfs = std::filesystem;
using testing::SimContainment;

// Gives a test its own bundle, private folder and lease file, and a simulated containment whose
// recorded calls, access lists and profiles can be inspected after a launch.
class SimLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Inside the run's own folder: the death test's child makes its own
    // and ends without removing it.
    std::string pattern = (::velmoran::test_support::run_root() / "quv-perception-sim-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs the string's own writable buffer.
    root_ = ::mkdtemp(pattern.data());
    stdfs::create_directories(root_ / "bundle");
    stdfs::create_directories(root_ / "private");
    worker_ = root_ / "bundle/worker";
    // A real program is copied in: the containment is simulated, but the worker is a process that
    // can exit and be waited for.
    stdfs::copy_file(stdfs::path(::velmoran::test_support::binary_dir()) / "tests/quv_perception_fixture_worker", worker_);
    lease_ = root_ / "quv-perception.runtime-acl.lock";
    // The lease file has to exist beforehand, as lease_free() opens it without creating it.
    std::ofstream(lease_).put('\n');
    sim_ = std::make_shared<SimContainment>();
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // With synchronous cleanup the teardown runs on the calling thread and not on a detached reaper,
  // so a test can check what was given back as soon as the worker is gone.
  ContainmentSettings settings() const {
    ContainmentSettings s;
    s.lease_path = lease_;
    s.synchronous_cleanup = true;
    return s;
  }
  ParseResult<ContainedWorker> launch(std::vector<std::string> args = {"serve"}) {
    return launch_contained_worker(sim_, worker_, args, root_ / "private", settings());
  }
  // A fresh open has its own flock, which conflicts with one held through another open of the
  // file, even in the same process. The probe does not wait, and its own lock ends with the
  // descriptor.
  bool lease_free() const {
    velmoran::proc::Fd fd(::open(lease_.c_str(), O_RDWR | O_CLOEXEC));
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  }

  stdfs::path root_, worker_, lease_;
  std::shared_ptr<SimContainment> sim_;
};

TEST_F(SimLaunch, ProfileIsJournalledAndEverythingGoesBackAtTeardown) {
  const stdfs::path journal = appcontainer_journal_path(lease_);
  {
    // The inner block ends the worker's life before the checks on what teardown left behind.
    auto worker = launch();
    ASSERT_TRUE(worker) << error_text(worker.error());
    // Must stop the test when it fails, because the next line reads the first element of the set.
    ASSERT_EQ(sim_->live_profiles.size(), 1u);
    const std::string profile = *sim_->live_profiles.begin();
    EXPECT_TRUE(matches_profile_name(profile, kProfilePrefix));
    std::ifstream recorded(journal);
    std::string line;
    std::getline(recorded, line);
    // The journal's first line is the bare profile name, which is what a later replay needs to
    // delete it.
    EXPECT_EQ(line, profile);
    const auto canonical_private = stdfs::canonical(root_ / "private").string();
    EXPECT_TRUE(sim_->dacls.at(canonical_private).is_protected);
    // The bundle gets a single entry, read and execute, while the private folder above has its
    // list protected as well.
    EXPECT_EQ(sim_->dacls.at(stdfs::canonical(root_ / "bundle").string()).entries,
              (std::vector<testing::AccessEntry>{{"appcontainer", testing::kGenericReadExecute, false}}));
    EXPECT_FALSE(lease_free());
  }
  EXPECT_TRUE(sim_->live_profiles.empty());
  EXPECT_TRUE(sim_->dacls.empty());
  // Both names are checked because removal goes through the cleared one: a pass stopped halfway
  // would leave that file instead.
  EXPECT_FALSE(journal_state_exists(journal));
  EXPECT_FALSE(journal_state_exists(cleared_journal_path(journal)));
  EXPECT_TRUE(lease_free());
  // Restores run newest first.
  const auto grant_bundle = std::ranges::find(sim_->calls, "SetSecurityInfo restore " + stdfs::canonical(root_ / "bundle").string());
  const auto grant_private = std::ranges::find(sim_->calls, "SetSecurityInfo restore " + stdfs::canonical(root_ / "private").string());
  // Both iterators point into the same call log, so the smaller one is the earlier call. The
  // bundle was granted after the private folder and goes back before it.
  EXPECT_LT(grant_bundle, grant_private);
}

TEST_F(SimLaunch, FailedLaunchUndoesWhatItMadeAndTheNextReplays) {
  // The start is refused late enough that a profile has been journalled by then, so there is
  // something to undo.
  sim_->fail_start = true;
  auto failed = launch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "failed to launch the contained perception worker");
  EXPECT_TRUE(sim_->live_profiles.empty());
  EXPECT_TRUE(sim_->dacls.empty());
  EXPECT_TRUE(lease_free());
  // The journal stays for the next holder, whose replay retires it.
  const stdfs::path journal = appcontainer_journal_path(lease_);
  EXPECT_TRUE(journal_state_exists(journal));
  sim_->fail_start = false;
  auto next = launch();
  ASSERT_TRUE(next) << error_text(next.error());
  // One deletion undoes the failed launch, the other is the replay of its journal by the next
  // launch. The second worker is still alive here, so its own profile is not among them.
  EXPECT_EQ(std::ranges::count_if(sim_->calls, [](const std::string& c) { return c.starts_with("DeleteAppContainerProfile"); }), 2);
}

// A journal the replay cannot read stops every launch under its lease, and
// each gives the lease back, until the journal is repaired.
TEST_F(SimLaunch, AnUnreadableJournalRefusesEveryLaunchAndFreesTheLease) {
  const stdfs::path journal = appcontainer_journal_path(lease_);
  // A lone line break: the journal exists but its one line holds no profile name.
  std::ofstream(journal) << "\n";
  // The second round shows that the first refusal neither used up the journal nor kept the lease.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = launch();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the perception AppContainer recovery journal is malformed");
    EXPECT_TRUE(lease_free());
    EXPECT_TRUE(sim_->live_profiles.empty());
  }
  stdfs::remove(journal);
  auto launched = launch();
  EXPECT_TRUE(launched) << error_text(launched.error());
}

// Absolute arguments that name something reach the worker canonical, so a
// link cannot point it elsewhere after the policy was built; the rest pass
// as given.
TEST_F(SimLaunch, AbsoluteArgumentsThatNameSomethingAreCanonicalised) {
  // Points at the worker itself, so that resolving the link and resolving the ".." path must give
  // the same canonical path.
  stdfs::create_symlink(worker_, root_ / "bundle/alias");
  stdfs::create_symlink(root_ / "nothing", root_ / "dangling");
  const std::string canonical = stdfs::canonical(worker_).string();
  // Of the five, the second and third are absolute and name an existing file, so they change. The
  // option and the relative path are not absolute, and the last names nothing; these three come
  // back as they were.
  const std::vector<std::string> given{"--onnx-runtime-library",
                                       (root_ / "bundle/alias").string(),
                                       (root_ / "bundle/../bundle/worker").string(),
                                       "bundle/worker",
                                       (root_ / "nothing").string()};
  auto resolved = resolve_worker_arguments(given);
  ASSERT_TRUE(resolved) << error_text(resolved.error());
  EXPECT_EQ(*resolved, (std::vector<std::string>{"--onnx-runtime-library", canonical, canonical, "bundle/worker",
                                                 (root_ / "nothing").string()}));
  // A link whose target is gone exists but cannot be resolved.
  auto dangling = resolve_worker_arguments({"serve", (root_ / "dangling").string()});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message, "failed to resolve a perception worker argument for launch");
  // The system's own error for a missing file, ENOENT on Linux, passed on as the detail.
  EXPECT_EQ(dangling.error().detail, "os error 2");
  EXPECT_EQ(dangling.error().code, Code::worker_launch_failed);
  EXPECT_FALSE(dangling.error().retryable);
}

TEST_F(SimLaunch, LimitsMustBeNonZero) {
  // The unary plus turns the lambdas into plain function pointers of one type, which the braced
  // list needs. 500 ms counts as zero because the CPU limit is taken in whole seconds.
  for (auto change : {+[](ContainmentSettings& s) { s.cpu_time = std::chrono::milliseconds(500); },
                      +[](ContainmentSettings& s) { s.job_memory_bytes = 0; },
                      +[](ContainmentSettings& s) { s.active_process_limit = 0; },
                      +[](ContainmentSettings& s) { s.auxiliary_limit = 0; }}) {
    ContainmentSettings s = settings();
    change(s);
    auto refused = launch_contained_worker(sim_, worker_, {}, root_ / "private", s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Code::resource_limit_exceeded);
    // The limits are checked before the containment is touched, so a refusal has nothing to undo.
    EXPECT_TRUE(sim_->calls.empty());
  }
}

TEST_F(SimLaunch, ThreeFailedPassesEndTheProcessWithCodeSeven) {
  // The statement runs in a child process. Ten refusals outlast the teardown: one pass as the
  // worker is dropped, then three with pauses of 100 and 200 ms between them, after which the
  // process ends with 7. Exit code 1 would mean that the launch failed, and 0 that the teardown
  // came back instead of ending the process.
  EXPECT_EXIT(
      {
        velmoran::log::install(std::make_unique<velmoran::log::Logger>(velmoran::log::Filter::parse("warn"),
                                                                       velmoran::log::Outputs{}));
        auto worker = launch();
        if (!worker) std::_Exit(1);
        sim_->delete_results.assign(10, testing::kAccessDenied);
        { auto gone = std::move(*worker); }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(7),
      "retrying(.|\n)*cannot safely finish perception worker teardown(.|\n)*pauses: 100 ms 200 ms\n");
}

TEST_F(SimLaunch, AHookWhoseCleanupPassFailsNamesTheSystemsCode) {
  // The exit wait's pass gives the worker's access back newest first; the
  // first restore is refused, the teardown that follows finishes it.
  sim_->restore_statuses = {5};
  // The hook itself exits with 0, so the error can come only from giving its access back. One
  // refused status is queued, which leaves the next restore free to succeed.
  auto ended = run_contained_hook(sim_, std::chrono::seconds(30), worker_, {"exit", "0"}, settings());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, contract::VisualParseErrorCode::worker_crashed);
  EXPECT_EQ(ended.error().message, "failed to supervise the contained hook");
  EXPECT_EQ(ended.error().detail, "os error 5");
  EXPECT_FALSE(ended.error().retryable);
  // The failed pass kept its unfinished grant, and the teardown at the end of the call gave it
  // back, lease included.
  EXPECT_TRUE(sim_->dacls.empty());
  EXPECT_TRUE(lease_free());
}

// The exit wait of a worker that ended before anyone waited: its own code,
// at once, and the authority it was lent given back.
TEST_F(SimLaunch, TheExitWaitOfAnEndedWorkerGivesItsCode) {
  auto worker = launch({"exit", "3"});
  ASSERT_TRUE(worker) << error_text(worker.error());
  {
    // Polling the watch descriptor shows that the process has ended without collecting its exit
    // code, which is left for the wait under test.
    auto watch = worker->process().watch_fd();
    ASSERT_TRUE(watch);
    pollfd ended{watch->get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, -1), 1);  // ended, not reaped
  }
  boost::asio::io_context io;
  // The outer optional tells whether the coroutine reached its end, the inner result what it
  // returned. It is stored here because a detached coroutine's return value is dropped.
  std::optional<ParseResult<WorkerExitOutcome>> exited;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { exited = co_await wait_worker_exit(*worker); }, boost::asio::detached);
  // Returns once the coroutine is done, since nothing else is queued on this context.
  io.run();
  ASSERT_TRUE(exited);
  ASSERT_TRUE(*exited) << error_text(exited->error());
  // The 3 given to the worker comes back as eight hex digits, and a code other than zero is
  // classed as a failure.
  EXPECT_EQ(**exited, (WorkerExitOutcome{WorkerExitOutcome::Kind::failure, "exit code 0x00000003"}));
  // The worker object is still alive, so the access was given back by the exit wait and not by a
  // teardown.
  EXPECT_TRUE(sim_->dacls.empty());
}

TEST_F(SimLaunch, RevocationKeepsOnlyTheGrantThatFailed) {
  stdfs::create_directories(root_ / "extra");
  SandboxPolicy policy;
  const auto priv = stdfs::canonical(root_ / "private");
  policy.write_roots = {priv, stdfs::canonical(root_ / "extra")};
  policy.read_roots = {priv, stdfs::canonical(root_ / "bundle")};
  // Grants are taken directly, without a launch, so that revoke() can be called twice and looked
  // at in between.
  auto grants = sim_->grant(priv, policy);
  ASSERT_TRUE(grants);
  // Four roots but three folders: the private one stands in both lists and has one access list.
  ASSERT_EQ(sim_->dacls.size(), 3u);
  // Newest first: the bundle goes back, the extra folder fails, the private one goes back.
  sim_->restore_statuses = {0, 5, 0};
  auto first = (*grants)->revoke();
  // One failure makes the whole call fail, though the folder after it was still given back.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "failed to revoke temporary perception worker filesystem access");
  EXPECT_EQ(first.error().detail, "os error 5");
  EXPECT_EQ(sim_->dacls.size(), 1u);
  EXPECT_TRUE(sim_->dacls.contains(stdfs::canonical(root_ / "extra").string()));
  const auto restores = std::ranges::count_if(sim_->calls, [](const std::string& c) { return c.starts_with("SetSecurityInfo restore"); });
  // The second call has just the extra folder left. The count taken before it proves this: one
  // more restore, not three.
  ASSERT_TRUE((*grants)->revoke());
  EXPECT_TRUE((*grants)->empty());
  EXPECT_TRUE(sim_->dacls.empty());
  EXPECT_EQ(std::ranges::count_if(sim_->calls, [](const std::string& c) { return c.starts_with("SetSecurityInfo restore"); }),
            restores + 1);
}

TEST(SimProfile, DropRetriesThreeTimesThenWarns) {
  // The queued results of deleting the profile, the pauses they lead to, and whether the profile
  // is gone in the end.
  struct Case {
    std::deque<std::uint32_t> results;
    std::size_t pauses;
    bool deleted;
  };
  const Case cases[] = {
      {{testing::kFileNotFound}, 0, true},
      {{testing::kElementNotFound}, 0, true},
      {{testing::kAccessDenied, 0}, 1, true},
      {{testing::kAccessDenied, testing::kAccessDenied, testing::kAccessDenied}, 3, false},
  };
  // A profile that is not found counts as deleted, without a pause. One refusal costs one pause.
  // Three refusals cost three, as this path waits after the last try too, unlike the teardown
  // loop, which stops at two.
  for (const auto& c : cases) {
    auto sim = std::make_shared<SimContainment>();
    const std::string name = fresh_profile_name();
    ASSERT_TRUE(sim->create(name));
    sim->delete_results = c.results;
    velmoran::log::Capture logged;
    {
      // Nothing is called on the state: leaving the block with a profile still in it is what sets
      // off the release.
      AclCleanupState state;
      state.containment = sim;
      state.profile = WorkerProfile{name};
    }
    EXPECT_EQ(sim->pauses().size(), c.pauses);
    // For the not-found cases the simulated store must have dropped the profile as well, not
    // merely reported it missing.
    EXPECT_EQ(!sim->live_profiles.contains(name), c.deleted);
    // Only a profile left behind is warned about, once.
    const std::size_t warnings = c.deleted ? 0 : 1;
    EXPECT_EQ(logged.messages(),
              std::vector<std::string>(warnings, "failed to delete perception worker AppContainer profile during drop"));
    EXPECT_EQ(logged.field_names(), std::vector<std::vector<std::string>>(warnings, {"error"}));
  }
  // One known to be gone is not deleted again.
  auto sim = std::make_shared<SimContainment>();
  {
    AclCleanupState state;
    state.containment = sim;
    // The second field marks the profile as deleted, so the store is not asked although the name
    // is set.
    state.profile = WorkerProfile{fresh_profile_name(), true};
  }
  EXPECT_TRUE(sim->calls.empty());
  EXPECT_TRUE(sim->pauses().empty());
}

TEST(SimTeardown, AFailedReleaseIsRetriedAfterGrowingPausesAndWarnsOnce) {
  using std::chrono::milliseconds;
  // The expected outcome for a queue of deletion results. An empty queue lets the first deletion
  // succeed.
  struct Case {
    std::deque<std::uint32_t> results;  // of the profile's deletions
    std::vector<milliseconds> pauses;
    std::size_t warnings;
    bool released;
  };
  const std::uint32_t denied = testing::kAccessDenied;
  const Case cases[] = {
      {{}, {}, 0, true},
      {{denied, 0}, {milliseconds(100)}, 1, true},
      {{denied, denied, 0}, {milliseconds(100), milliseconds(200)}, 1, true},
      // The third failure gives up: no third pause, no second warning, and
      // the profile and the lease behind it stay for the caller's recovery.
      {{denied, denied, denied, 0}, {milliseconds(100), milliseconds(200)}, 1, false},
  };
  for (const auto& c : cases) {
    auto sim = std::make_shared<SimContainment>();
    const std::string name = fresh_profile_name();
    ASSERT_TRUE(sim->create(name));
    sim->delete_results = c.results;
    velmoran::log::Capture logged;
    AclCleanupState state;
    state.containment = sim;
    state.profile = WorkerProfile{name};
    // An open descriptor on /dev/null takes the place of the lease: the test needs to see whether
    // it is still held, not a real lock.
    state.lease = velmoran::proc::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(*state.lease);
    state.exit_confirmed = true;  // the worker was waited for already
    // With the exit confirmed, the wait loop is skipped and the failures counted are those of the
    // cleanup passes. For denied, denied, 0 the third pass succeeds after pauses of 100 and 200
    // ms.
    EXPECT_EQ(teardown_perception_worker(state), c.released);
    EXPECT_EQ(state.fully_released(), c.released);
    // The lease is the last thing a pass lets go, so it must still be there whenever the profile
    // is.
    EXPECT_EQ(state.lease.has_value(), !c.released);
    EXPECT_EQ(sim->live_profiles.contains(name), !c.released);
    EXPECT_EQ(sim->pauses(), c.pauses);
    EXPECT_EQ(logged.messages(),
              std::vector<std::string>(c.warnings, "failed to clean up perception worker authority; retrying"));
    // A state that was given up still owns its profile. It is emptied by hand and the profile
    // removed by name, so the state's end does not start another round of deletions.
    if (!c.released) {
      state.lease.reset();
      sim->delete_results.clear();
      state.profile.reset();
      (void)sim->remove(name);
    }
  }
}

TEST(SimTeardown, AWaitThatKeepsFailingGivesUpBeforeReleasingAnything) {
  using std::chrono::milliseconds;
  auto sim = std::make_shared<SimContainment>();
  const std::string name = fresh_profile_name();
  ASSERT_TRUE(sim->create(name));
  velmoran::log::Capture logged;
  AclCleanupState state;
  state.containment = sim;
  state.profile = WorkerProfile{name};
  // poll reports such a number as invalid, which the wait turns into an error instead of taking it
  // for an ended process.
  state.process = velmoran::proc::Fd(1 << 20);  // no open descriptor: every wait fails
  EXPECT_FALSE(teardown_perception_worker(state));
  EXPECT_FALSE(state.exit_confirmed);
  EXPECT_TRUE(state.profile);
  // Without a confirmed exit the worker could still be running, so its profile must not be
  // touched.
  EXPECT_TRUE(sim->live_profiles.contains(name));
  // Three failed waits with two pauses: the third gives up at once.
  EXPECT_EQ(sim->pauses(), (std::vector<milliseconds>{milliseconds(100), milliseconds(200)}));
  EXPECT_EQ(logged.messages(), std::vector<std::string>{"failed to wait for perception worker cleanup; retrying"});
  EXPECT_EQ(logged.field_names(), std::vector<std::vector<std::string>>{{"error"}});
  // Lets the number go without closing it, since the state never owned an open descriptor there.
  state.process.release();
  // Emptied so that the end of the state does not delete the profile.
  state.profile.reset();

  // Waited for and nothing left: done at once.
  AclCleanupState done;
  done.containment = sim;
  done.exit_confirmed = true;
  EXPECT_TRUE(teardown_perception_worker(done));
  // Still the two pauses and the one warning from above: the second teardown added none.
  EXPECT_EQ(sim->pauses().size(), 2u);
  EXPECT_EQ(logged.messages().size(), 1u);
}

// The journal step reads what is on disk: a journal gone or doubled is
// refused with the lease still held; a cleared one left by an earlier pass
// is only removed.
TEST_F(SimLaunch, TheJournalStepFollowsItsFilesAndKeepsTheLeaseOnARefusal) {
  // Which of the two journal files exist before the pass, and the message expected from it.
  struct Case {
    bool committed;
    bool cleared;
    std::string refusal;  // empty: the pass succeeds
  };
  const Case cases[] = {
      {false, false, "the perception AppContainer recovery journal disappeared before cleanup"},
      {true, true, "multiple perception AppContainer recovery journal states exist"},
      {true, false, ""},
      {false, true, ""},
  };
  const stdfs::path journal = appcontainer_journal_path(lease_);
  for (const auto& c : cases) {
    if (c.committed) std::ofstream(journal) << fresh_profile_name() << "\n";
    if (c.cleared) std::ofstream(cleared_journal_path(journal)) << fresh_profile_name() << "\n";
    AclCleanupState state;
    state.containment = sim_;
    state.exit_confirmed = true;
    // The state claims a committed journal in all four cases, also where the disk says otherwise.
    // The pass has to go by the files.
    state.journal = CommittedJournal{journal};
    state.lease = velmoran::proc::Fd(::open(lease_.c_str(), O_RDWR | O_CLOEXEC));
    // The lock belongs to this open file, so lease_free() reports false until the state drops it.
    ASSERT_EQ(::flock(state.lease->get(), LOCK_EX | LOCK_NB), 0);
    auto pass = clean_up_worker_authority(state);
    if (c.refusal.empty()) {
      ASSERT_TRUE(pass) << error_text(pass.error());
      EXPECT_TRUE(state.fully_released());
      EXPECT_TRUE(lease_free());
    } else {
      ASSERT_FALSE(pass);
      EXPECT_EQ(pass.error().message, c.refusal);
      EXPECT_EQ(pass.error().detail, std::nullopt);
      // The journal entry stays in the state along with the lease, so a later pass would come back
      // to this step.
      EXPECT_TRUE(state.journal);
      EXPECT_FALSE(lease_free());
    }
    // The doubled pair is left exactly as found. In the other cases neither file remains: a lone
    // journal is moved to the cleared name and removed, a lone cleared one just removed.
    EXPECT_EQ(journal_state_exists(journal), c.committed && c.cleared);
    EXPECT_EQ(journal_state_exists(cleared_journal_path(journal)), c.committed && c.cleared);
    // Removing a file that is not there is no error, so this clears the ground for the next case
    // whatever the pass left.
    stdfs::remove(journal);
    stdfs::remove(cleared_journal_path(journal));
  }
}

TEST(SimJob, LimitsFollowTheSettings) {
  ContainmentSettings s;
  // Cut to whole seconds, 900700 ms is 900 s, which in units of 100 ns is the 9000000000 expected
  // below.
  s.cpu_time = std::chrono::milliseconds(900700);
  auto limits = testing::job_limits(s);
  EXPECT_EQ(limits.limit_flags, 0x260Au);
  EXPECT_EQ(limits.ui_restrictions, 0xFFu);
  EXPECT_EQ(limits.per_process_time, 9000000000ll);
  SimContainment sim;
  // This code is set apart as a resource ceiling, while the next one, just as large, stays an
  // ordinary failure.
  EXPECT_EQ(sim.classify_exit(0xC000012D), (WorkerExitOutcome{WorkerExitOutcome::Kind::resource_ceiling, "exit code 0xc000012d"}));
  EXPECT_EQ(sim.classify_exit(0xC0000005).kind, WorkerExitOutcome::Kind::failure);
}

}  // namespace
}  // namespace quv::perception
