// The application-state capture with hooks of the test's own: the codes of
// each way it can end, the walk given up after its budget and a second,
// and the process kept busy until that walk ends.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/log.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"
#include "base/fs.hpp"
#include "driver/recording/state_capture.hpp"

namespace quv::recording {
namespace {

using namespace std::chrono_literals;
using Shot = std::variant<std::string, std::string>;

// Builds hooks that ignore the target, window, pid and budget they are called with, so a test
// decides the outcome by the two arguments alone. Both alternatives of `Shot` are strings, so the
// index has to be named: 0 holds PNG bytes, 1 holds a code.
StateCaptureHooks hooks_with(std::function<std::optional<std::string>()> walk, Shot shot = Shot(std::in_place_index<0>, "png")) {
  StateCaptureHooks h;
  h.screenshot = [shot](const CaptureTarget&) { return shot; };
  h.walk = [walk = std::move(walk)](std::optional<std::uint64_t>, std::uint64_t, std::uint64_t) { return walk(); };
  return h;
}

TEST(StateCapture, EachEndHasItsCode) {
  // The expected `state` and `code` are compared as optionals, so `std::nullopt` asserts that the
  // field stays unset, not that it goes unchecked.
  struct Case {
    std::string name;
    StateCaptureHooks hooks;
    std::optional<std::uint64_t> window;
    std::optional<std::int64_t> pid;
    StateCapturePlan plan;
    std::optional<std::string> state;
    std::optional<std::string> code;
    bool skipped;
  };
  // The text is valid JSON but an array, and walk details are taken from objects only. That is why
  // the loop can expect no `walk_details` even where the state is kept.
  const auto walked = [] { return std::optional<std::string>(R"(["a"])"); };
  std::vector<Case> cases;
  cases.push_back({"no pid: screenshot only", hooks_with(walked), 5, std::nullopt, 100u, std::nullopt, std::nullopt, false});
  // A negative pid is dropped before the registry is looked at, so the result equals that of no
  // pid: no state and no code for it.
  cases.push_back({"a negative pid is none", hooks_with(walked), 5, -3, 100u, std::nullopt, std::nullopt, false});
  cases.push_back({"skip reason", hooks_with(walked), 5, 9, std::string("state_capture_disabled"), std::nullopt,
                   "state_capture_disabled", true});
  // This end needs both conditions, no window and a screenshot code of `target_unavailable`. With
  // window 5 the same screenshot code would let the walk run.
  cases.push_back({"gone window", hooks_with(walked, Shot(std::in_place_index<1>, "target_unavailable")),
                   std::nullopt, 9, 100u, std::nullopt, "target_unavailable", true});
  cases.push_back({"walker answers nothing", hooks_with([] { return std::optional<std::string>(); }), 5, 9, 100u,
                   std::nullopt, "capture_failed", false});
  // The walking thread turns an exception into an empty text, so a throw ends with the same code
  // as a walker that answers nothing.
  cases.push_back({"walker throws", hooks_with([]() -> std::optional<std::string> { throw std::runtime_error("x"); }),
                   5, 9, 100u, std::nullopt, "capture_failed", false});
  cases.push_back({"an array state", hooks_with(walked), 5, 9, 100u, R"(["a"])", std::nullopt, false});
  // Without a walk hook the capture returns before any state code is set, so the missing walker
  // shows as neither a state nor a problem.
  cases.push_back({"no walker", StateCaptureHooks{}, 5, 9, 100u, std::nullopt, std::nullopt, false});
  for (auto& c : cases) {
    // Each case has a capture of its own, but the registry is the process's. Most cases use pid 9,
    // which works because a walk that ends in time has its entry erased before the call returns.
    StateCapture capture(std::move(c.hooks));
    const PhaseCapture got = capture.capture_application_state(c.window, c.pid, c.plan);
    EXPECT_EQ(got.state, c.state) << c.name;
    EXPECT_EQ(got.state_classification, c.code) << c.name;
    EXPECT_EQ(got.state_not_applicable, c.skipped) << c.name;
    EXPECT_FALSE(got.walk_details) << c.name;
  }
  StateCapture unhooked{StateCaptureHooks{}};
  EXPECT_EQ(unhooked.capture_application_state(5, 9, 100u).image_classification, "capture_hook_unavailable");
  // Only the known diagnostic members are kept.
  StateCapture partial(hooks_with([] { return std::optional<std::string>(R"({"truncated":true,"timeout_ms":100,"tree":"x"})"); }));
  const auto got = partial.capture_application_state(5, 9, 100u);
  ASSERT_TRUE(got.walk_details);
  EXPECT_EQ(boost::json::value(*got.walk_details), boost::json::parse(R"({"truncated":true,"timeout_ms":100})"));
}

// Holds the walks until it opens, or until their limit passes.
struct Gate {
  // Guards `open`, while `walks` is atomic because the tests read it without this lock.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> walks{0};
  // Counts the walk before it blocks, so the count also covers walks that are still held. Once the
  // gate is open it stays open, and later walks pass straight through.
  void pass(std::chrono::milliseconds limit) {
    ++walks;
    std::unique_lock lock(m);
    cv.wait_for(lock, limit, [&] { return open; });
  }
  void release() {
    {
      // The flag changes under the mutex so that a walk between its check of `open` and its sleep
      // cannot miss the notification.
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(StateCapture, AHungWalkIsGivenUpAfterOneSecondAndKeepsItsProcessBusy) {
  // This test's process logs at debug level into a file of its own.
  velmoran::test_support::TempDir dir;
  const auto log_path = dir.path() / "log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  // Debug level matters here: the line about a skipped walk is written at that level, while the
  // one about the exceeded budget is a warning.
  ASSERT_TRUE(velmoran::log::install(std::make_unique<velmoran::log::Logger>(
      velmoran::log::Filter::parse("debug"), velmoran::log::Outputs{.console_fd = log_fd})));
  const auto logged = [&] { return velmoran::fs::read_file(log_path)->value_or(""); };
  Gate gate;
  auto& walks = gate.walks;
  StateCapture capture(hooks_with([&]() -> std::optional<std::string> {
    gate.pass(60s);  // held until released below, so the busy checks see it running
    return R"({"late":true})";
  }));
  const auto asked = std::chrono::steady_clock::now();
  // With a budget of 0 the deadline is 0 + 1000 ms from now, so the wait is the grace period
  // alone.
  auto got = capture.capture_application_state(5, 9, std::uint64_t{0});
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(got.state_classification, "state_capture_timeout");
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 30s) << "the capture gave up rather than waiting for the held walk";
  // The given-up walk still runs: this pid is busy without a new walk,
  // others are not.
  EXPECT_NE(logged().find("application-state capture for pid 9 exceeded its 0 ms budget; recording the turn without "
                          "state"),
            std::string::npos)
      << logged();
  // This call returns without waiting, because the entry that holds the instant of giving up is
  // found before any thread is started.
  EXPECT_EQ(capture.capture_application_state(5, 9, std::uint64_t{0}).state_classification, "state_capture_busy");
  EXPECT_TRUE(std::regex_search(
      logged(), std::regex("application-state capture for pid 9 skipped; a walk abandoned \\d+ ms ago is still running")))
      << logged();
  // Still one: the busy answer came without calling the walker again.
  EXPECT_EQ(walks.load(), 1);
  gate.release();
  // Pid 10 has no entry and one abandoned walk is below the limit of four, so its walk starts,
  // finds the gate open and answers. The same text from pid 9's late walk is dropped by its
  // thread.
  EXPECT_EQ(capture.capture_application_state(5, 10, std::uint64_t{100}).state, R"({"late":true})");
  // Once the abandoned walk has ended, its pid walks again.
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] { return capture.capture_application_state(5, 9, std::uint64_t{100}).state.has_value(); }, 10s));
}

TEST(StateCapture, ABudgetPastTheClocksRangeWaitsForTheWalk) {
  Gate gate;
  StateCapture capture(hooks_with([&]() -> std::optional<std::string> {
    gate.pass(1500ms);  // longer than the grace second
    return R"({"walked":true})";
  }));
  // The largest 64-bit value exceeds the milliseconds left before the clock's maximum, so the
  // capture takes the wait without a deadline. Adding it to the current time would overflow.
  const auto got = capture.capture_application_state(5, 9, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(got.state, R"({"walked":true})");
  EXPECT_FALSE(got.state_classification);
}

TEST(StateCapture, FourAbandonedWalksAreTheMost) {
  Gate gate;
  StateCapture capture(hooks_with([&]() -> std::optional<std::string> {
    gate.pass(60s);
    return "{}";
  }));
  // Each call waits out its grace second before the next begins, so this loop takes at least four
  // seconds and leaves four marked entries.
  for (std::int64_t pid = 1; pid <= 4; ++pid) {
    EXPECT_EQ(capture.capture_application_state(5, pid, std::uint64_t{0}).state_classification,
              "state_capture_timeout");
  }
  // Pid 5 has no entry of its own; it is refused because the count of abandoned walks has reached
  // 4.
  EXPECT_EQ(capture.capture_application_state(5, 5, std::uint64_t{0}).state_classification, "state_capture_busy");
  EXPECT_EQ(gate.walks.load(), 4);
  gate.release();
  // Every given-up walk ends and frees its process; none outlives the gate.
  for (std::int64_t pid = 1; pid <= 5; ++pid) {
    // Polling is needed because `release` returns before the threads have erased their entries,
    // and until then a call may answer busy. It also leaves the shared registry without these
    // entries for the tests that follow.
    ASSERT_TRUE(velmoran::time::poll_until(
        [&] { return capture.capture_application_state(5, pid, std::uint64_t{100}).state.has_value(); }, 10s))
        << pid;
  }
}

// Recorders of two runtimes share one registry: a walk the first gave up
// keeps its process busy for the second too.
TEST(StateCapture, AGivenUpWalkKeepsItsProcessBusyForEveryRecorder) {
  Gate gate;
  StateCapture first(hooks_with([&]() -> std::optional<std::string> {
    gate.pass(60s);
    return "{}";
  }));
  StateCapture second(hooks_with([] { return std::optional<std::string>("{}"); }));
  EXPECT_EQ(first.capture_application_state(5, 21, std::uint64_t{0}).state_classification, "state_capture_timeout");
  // The second walker would answer at once, so the busy code can come only from the entry the
  // first capture left.
  EXPECT_EQ(second.capture_application_state(5, 21, std::uint64_t{100}).state_classification, "state_capture_busy");
  EXPECT_EQ(second.capture_application_state(5, 22, std::uint64_t{100}).state, "{}");
  gate.release();
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] { return second.capture_application_state(5, 21, std::uint64_t{100}).state.has_value(); }, 10s));
}

}  // namespace
}  // namespace quv::recording
