/*
 * Exercises the driver SDK from its C entries and from the QuvDriver handle, over an in-process
 * engine runtime, a private worker process, a trusted service on a socket and an in-process
 * carrier. Coroutines go through run_to_end, which drives them to completion and hands back their
 * value; shown and shown_error then flatten results to text, so that many expectations compare a
 * whole message. HeldTool takes the place of a real tool and records each call that reached it,
 * which is how a test proves that a refused call stopped earlier. QuvDriver::over_runtime accepts
 * one live direct runtime per process, so a test must let its runtime go before the next one
 * claims the place.
 */
#include "driver/sdk/driver.hpp"

#include <gtest/gtest.h>

#include <future>
#include <pthread.h>
#include <sys/wait.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <regex>
#include <sstream>

#include "base/async_test_support.hpp"
#include "base/fs.hpp"
#include "base/json_tree.hpp"
#include "base/loops.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"
#include "driver/engine/results.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/sdk/executor.hpp"
#include "driver/sdk/session_authorizer.hpp"

// Zero means that the checks passed. Otherwise the test prints what was written to `failure`, so
// the caller passes a zeroed buffer with its real size.
extern "C" int quv_c_abi_call_table(const QuvDriverHandle* handle, char* failure, size_t capacity);
// The return value says only whether the call was started. Its outcome arrives later through
// `completion`, which gets `user_data` back, and the operation written to `out_operation` is the
// caller's to release.
extern "C" int32_t quv_c_start_call(const QuvDriverHandle* handle, const char* name, const char* arguments,
                                    QuvAbiCompletion completion, void* user_data, QuvAbiOperation** out_operation);

namespace quv::sdk {
namespace {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using engine::testing::TestRuntime;

// What one completion delivered, and the thread it ran on.
struct Delivered {
  // Starts at a value that no expectation accepts, so an unfilled record cannot be taken for the
  // success status 0.
  std::int32_t status = -1;
  std::string result;
  std::string error;
  // The thread's name as read inside the completion, so it tells where the callback ran and not
  // where the test waits.
  std::string thread;
};

// Gathers completions that arrive on other threads. Its address travels as `user_data`, so it must
// outlive each operation started with it.
struct Completions {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Delivered> delivered;

  // Runs on the thread that delivers the completion. It takes over both buffers: their text is
  // copied out first and they are released before the mutex is taken.
  static void record(void* user_data, std::int32_t status, QuvOwnedBuffer* result, QuvOwnedBuffer* error) {
    auto* self = static_cast<Completions*>(user_data);
    // Linux keeps thread names within 16 bytes, terminator included, so 32 is ample. The zero fill
    // leaves an empty name if the lookup fails.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // The texts must be copied here, because the two releases below end the buffers that
    // buffer_text reads from.
    Delivered d{status, std::string(buffer_text(*result)), std::string(buffer_text(*error)), name};
    quv_driver_buffer_release(result);
    quv_driver_buffer_release(error);
    std::lock_guard lock(self->mutex);
    self->delivered.push_back(std::move(d));
    // Notified with the mutex still held. A waiter cannot return from `await` before the lock is
    // dropped, so `arrived` is not touched after a test has seen its count and gone on to destroy
    // this object.
    self->arrived.notify_all();
  }
  // Waits for a running total, not for new arrivals: the test passes 1, 2 and 3 for its successive
  // calls. The predicate also accepts a completion that came before the wait began. False means
  // that 20 seconds passed without reaching the count.
  bool await(std::size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return delivered.size() >= count; });
  }
};

// A tool that waits until the test lets it go, and what it saw.
struct HeldTool {
  // Awaited only by calls whose arguments have a "hold" member; other calls return without
  // touching it.
  velmoran::async::Oneshot<bool> release{asio::any_io_executor{}};
  // One entry per call that reached the tool, added before any wait. A size that has grown
  // therefore tells a test that a held call is already inside the tool.
  std::shared_ptr<std::vector<value>> seen = std::make_shared<std::vector<value>>();
  // Runs parallel to `seen`: entry i is the download approval that the engine gave to call i.
  std::shared_ptr<std::vector<bool>> approved = std::make_shared<std::vector<bool>>();

  // The returned closure keeps the address of this object, so a HeldTool must outlive the runtime
  // it is registered with and any body still running there. The tests declare it before the
  // runtime for that reason.
  engine::testing::Body body() {
    return [this](const engine::CallScope& scope, value args) -> asio::awaitable<engine::ToolResult> {
      seen->push_back(args);
      approved->push_back(scope.options.download_approved);
      // The wait comes before the failure check, so arguments with both members would wait first
      // and then fail. `as_object` throws for anything but an object, so the body counts on its
      // arguments having been checked before it runs.
      if (args.as_object().contains("hold")) co_await release.wait();
      if (args.as_object().contains("fail")) co_return engine::tool_error_result("held failed");
      co_return engine::text_tool_result("held done");
    };
  }
};

// The runtime knows the single tool "get_config", whose body keeps a reference to `held`.
TestRuntime runtime_with(HeldTool& held) {
  return TestRuntime([&](engine::ToolRegistry& r) {
    r.register_tool(engine::testing::fake("get_config", held.body(), object{{"type", "object"}}));
  });
}

template <class F>
auto run_to_end(F body) {
  using R = typename decltype(body())::value_type;
  // An optional, so that R needs no default constructor. R itself is deduced from the type of
  // `body()` in an unevaluated context, so the call is not started there.
  std::optional<R> out;
  // `body` is invoked inside the coroutine, once, on the io_context that `run` provides. The
  // awaitable it returns is finished when `run` returns, which is why the value can be moved out
  // below.
  velmoran::test_support::run([&](asio::io_context&) -> asio::awaitable<void> { out = co_await body(); });
  return std::move(*out);
}

// The "ok " prefix means that the SDK call succeeded, not that the tool did. A tool that answers
// with an error result still shows as "ok held failed", while an SDK error shows as its bare text.
std::string shown(const SdkResult<ToolCallOutcome>& r) { return r ? "ok " + r->text : r.error().display(); }
template <class T>
std::string shown_error(const SdkResult<T>& r) {
  // Leaves the value out, so it also serves results without one, such as SdkResult<void>.
  return r ? "ok" : r.error().display();
}

// The C side goes through the call entry with arguments of its own choosing; none of its checks
// may reach the tool, which the empty `seen` proves.
TEST(AbiCall, EntryCheckedFromC) {
  HeldTool held;
  TestRuntime rt = runtime_with(held);
  auto handle = make_driver_handle(rt.runtime);
  char failure[256] = {};
  EXPECT_EQ(quv_c_abi_call_table(handle.get(), failure, sizeof failure), 0) << failure;
  EXPECT_TRUE(held.seen->empty());
}

// Three operations run one after the other on one collection: one that completes, one that is
// cancelled while its tool would wait, and one released while it may still be running. Entry i of
// `delivered` belongs to start i, because each start waits for the completion before it.
TEST(AbiCall, CompletesOnceOnAnExecutorThreadAndCancels) {
  HeldTool held;
  TestRuntime rt = runtime_with(held);
  auto handle = make_driver_handle(rt.runtime);
  Completions completions;
  // Internal keys pass the entry unchanged; the engine drops them, so a
  // host's own approval approves nothing.
  QuvAbiOperation* operation = nullptr;
  ASSERT_EQ(quv_c_start_call(handle.get(), "get_config", R"({"_quv_browser_download_mcp_host_approved":true,"a":1})",
                             &Completions::record, &completions, &operation),
            0);
  ASSERT_TRUE(completions.await(1));
  quv_driver_operation_cancel(operation);  // after the completion: nothing
  // A release is owed for each started operation, even one that has completed. It has to come
  // before the next start, which overwrites the same pointer.
  quv_driver_operation_release(operation);
  // Read without the mutex: the only operation started so far has delivered, and the next is not
  // yet started.
  EXPECT_EQ(completions.delivered[0].status, 0);
  EXPECT_EQ(completions.delivered[0].error, "");
  EXPECT_EQ(completions.delivered[0].thread, "quv-driver-abi");
  EXPECT_NE(completions.delivered[0].result.find("held done"), std::string::npos);
  ASSERT_EQ(held.seen->size(), 1u);
  // The host's approval key is gone from the arguments the tool saw, and the approval flag below
  // stayed false, so the key neither passes through nor takes effect.
  EXPECT_FALSE(held.seen->at(0).as_object().contains("_quv_browser_download_mcp_host_approved"));
  EXPECT_FALSE(held.approved->at(0));

  ASSERT_EQ(quv_c_start_call(handle.get(), "get_config", R"({"hold":true})", &Completions::record, &completions,
                             &operation),
            0);
  // The cancel may land before or after the tool body starts. The expectations hold either way,
  // since they look only at the completion and not at how often the tool was reached.
  quv_driver_operation_cancel(operation);
  quv_driver_operation_release(operation);
  ASSERT_TRUE(completions.await(2));
  // A cancelled operation completes like any other, once, with its own status, an empty result and
  // a fixed text.
  EXPECT_EQ(completions.delivered[1].status, 5);
  EXPECT_EQ(completions.delivered[1].result, "");
  EXPECT_EQ(completions.delivered[1].error, "Quv Driver operation was cancelled");
  // The body of the cancelled call may still be waiting in the tool; this lets it finish.
  held.release.send(true);
  // Released without a cancel, an operation still completes.
  ASSERT_EQ(quv_c_start_call(handle.get(), "get_config", "{}", &Completions::record, &completions, &operation), 0);
  quv_driver_operation_release(operation);
  ASSERT_TRUE(completions.await(3));
  EXPECT_EQ(completions.delivered[2].status, 0);
  // The lock covers a completion that might still come in. Three starts must have given exactly
  // three completions, so neither the late cancel nor the early release added one.
  std::lock_guard lock(completions.mutex);
  EXPECT_EQ(completions.delivered.size(), 3u);
}

// Follows one direct driver from its claim on the process to its shutdown, with a call still
// running when the shutdown begins.
TEST(DirectDriver, ListsReadsCallsAndShutsDown) {
  HeldTool held;
  TestRuntime rt = runtime_with(held);
  auto driver = QuvDriver::over_runtime(rt.runtime);
  ASSERT_TRUE(driver);
  HeldTool other_held;
  TestRuntime other = runtime_with(other_held);
  // The first runtime is still alive and claimed, so a second, different one is refused. Its own
  // state plays no part: it was built without trouble just above.
  EXPECT_EQ(shown_error(QuvDriver::over_runtime(other.runtime)),
            "runtime_already_exists: one direct Quv Driver runtime is already active in this process");

  auto listed = run_to_end([&] { return driver->list_driver_tools(); });
  ASSERT_TRUE(listed) << listed.error().display();
  // Looks for the one member only, so the rest of the listing's shape stays open here.
  EXPECT_NE(listed->find(R"("name":"get_config")"), std::string::npos);
  auto metadata = run_to_end([&] { return driver->metadata(); });
  ASSERT_TRUE(metadata) << metadata.error().display();
  // An embedded driver runs in this very process, so the process it reports must be the test's
  // own.
  EXPECT_EQ(metadata->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(metadata->embedded);
  // An array is valid JSON but no argument object, so the call is refused before the tool; the
  // count of two checked further down confirms it.
  EXPECT_EQ(shown(run_to_end([&] { return driver->call("get_config", value(boost::json::array{})); })),
            "invalid arguments for get_config: arguments must be a JSON object");
  EXPECT_EQ(shown(run_to_end([&] { return driver->call("get_config", object{{"a", 1}}); })), "ok held done");

  // Shutdown waits for the running call and refuses the next.
  std::optional<SdkResult<ToolCallOutcome>> running;
  // Empty until the shutdown coroutine has returned, so it tells "not finished" apart from
  // "finished with an error".
  std::optional<SdkResult<void>> stopped;
  // A local context instead of run_to_end, because the call and the shutdown must be in flight
  // together. Both coroutines move only while run_for pumps it, so the locals they write need no
  // lock.
  asio::io_context io;
  const value hold = object{{"hold", true}};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { running = co_await driver->call("get_config", hold); },
                 asio::detached);
  // One deadline for both waiting loops below: together they get 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (held.seen->size() < 2 && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(5));
  // Two entries: the {"a":1} call and the held one. The array call left none.
  ASSERT_EQ(held.seen->size(), 2u);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { stopped = co_await driver->shutdown(); }, asio::detached);
  // Gives the shutdown 100 ms in which it could wrongly finish. It must still be waiting, since
  // the held call has not been let go.
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped);
  held.release.send(true);
  while ((!stopped || !running) && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(stopped && running);
  EXPECT_TRUE(*stopped);
  // The call that was running keeps its real result; the shutdown neither cuts it nor replaces its
  // answer.
  EXPECT_EQ(shown(*running), "ok held done");
  EXPECT_EQ(shown(run_to_end([&] { return driver->call("get_config", object{}); })), "the Quv Driver SDK has been shut down");
  EXPECT_EQ(shown_error(run_to_end([&] { return driver->list_driver_tools(); })), "the Quv Driver SDK has been shut down");
  // Still two: the call made after the shutdown was refused without reaching the tool.
  EXPECT_EQ(held.seen->size(), 2u);
}

// A call its caller drops ends at once, its operation cancelled; the
// handle serves the next call as before.
TEST(DirectDriver, ADroppedCallEndsAndTheNextOneRuns) {
  // Declared outside the block below, because the dropped call's body goes on using it on the
  // runtime's threads after the driver has gone out of scope.
  HeldTool held;
  // Watches the runtime without keeping it alive, so the end of the test can tell when the last
  // owner let go.
  std::weak_ptr<engine::SessionRuntime> runtime;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  {
    TestRuntime rt = runtime_with(held);
    runtime = rt.runtime;
    auto driver = QuvDriver::over_runtime(rt.runtime);
    ASSERT_TRUE(driver);
    asio::io_context io;
    // The caller's side of the drop: its slot is bound to the spawned coroutine's completion
    // handler, so emitting on it cancels the call.
    asio::cancellation_signal drop;
    bool ended = false;
    const value hold = object{{"hold", true}};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await driver->call("get_config", hold); },
                   asio::bind_cancellation_slot(drop.slot(), [&](std::exception_ptr) { ended = true; }));
    while (held.seen->empty() && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(5));
    // The call has to be inside the tool before it is dropped, or the test would cover only a call
    // that had not begun.
    ASSERT_EQ(held.seen->size(), 1u);
    // Terminal is the cancellation type that Asio's awaitable coroutines honour by default.
    drop.emit(asio::cancellation_type::terminal);
    while (!ended && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(5));
    // The release has not been sent yet, so it was the drop that ended the call and not the tool's
    // answer.
    EXPECT_TRUE(ended);
    // Runs while the dropped call's body is still waiting, so an unfinished body does not block
    // the handle.
    EXPECT_EQ(shown(run_to_end([&] { return driver->call("get_config", object{{"a", 1}}); })), "ok held done");
    held.release.send(true);
  }
  // The dropped call's body, let go, ends on the runtime's threads and holds
  // the runtime (and the held tool) until then: a later direct runtime of
  // this process would be refused as a second one.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return runtime.expired(); }, std::chrono::seconds(30)));
}

// Uses two clocks. Advancing the manual clock makes the idle pass run, while the wall clock, moved
// by hand, supplies the time from which idleness is measured.
TEST(DirectDriver, ListingAndMetadataCountAsActivity) {
  auto clock = std::make_shared<velmoran::test_support::ManualClock>();
  std::int64_t wall_ms = 1'000'000;
  std::vector<std::uint64_t> idle;
  auto options = engine::testing::test_options(nullptr);
  options.clock = clock;
  options.wall_clock = [&wall_ms] { return wall_ms; };
  // Collects the idle seconds that each pass reports; one pass is expected for each 30-second
  // advance.
  options.reap_idle = [&](const engine::IdlePass& p) { idle.push_back(p.idle_secs); };
  auto driver = QuvDriver::over_runtime(engine::build_session_runtime(std::move(options)).value());
  ASSERT_TRUE(driver);
  // A long quiet stretch before the listing. Had the listing not counted as activity, the first
  // pass would report 105 seconds instead of 5.
  wall_ms += 100'000;
  ASSERT_TRUE(run_to_end([&] { return driver->list_driver_tools(); }));
  wall_ms += 5'000;
  clock->advance(std::chrono::seconds(30));
  // The same check for metadata: 50 s pass, metadata is read, 2 s more pass. The second pass must
  // say 2; measured from the listing it would say 57.
  wall_ms += 50'000;
  ASSERT_TRUE(run_to_end([&] { return driver->metadata(); }));
  wall_ms += 2'000;
  clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(idle, (std::vector<std::uint64_t>{5, 2}));
}

// ---- direct sessions ----

struct SessionRuntime {
  // A test fixture, not the engine's type of the same name. The order of its members matters:
  // `gates` is built from `clock`, and `runtime`, being last, is destroyed before the `held` tool
  // that its registered bodies point into.
  std::shared_ptr<velmoran::test_support::ManualClock> clock = std::make_shared<velmoran::test_support::ManualClock>();
  std::shared_ptr<engine::LeaseGates> gates = std::make_shared<engine::LeaseGates>(clock);
  HeldTool held;
  std::shared_ptr<engine::SessionRuntime> runtime;

  // Sets up the ceiling that session requests are measured against. `delegation` switches trusted
  // sessions on at all, and `unrestricted` widens the allowed modes. The tool bodies keep the
  // address of `held`, so an object must stay where it was built.
  explicit SessionRuntime(bool delegation = true, bool unrestricted = false) {
    policy::RuntimeAuthorizationCeiling limits;
    limits.allowed_modes = {policy::PermissionMode::standard, policy::PermissionMode::bounded};
    if (unrestricted) limits.allowed_modes.insert(policy::PermissionMode::unrestricted);
    // The ceiling allows an hour for each lifetime. The tests ask for 600 and 60 seconds, well
    // inside it; a lifetime of zero is refused all the same.
    limits.max_session_ttl = policy::Lifetime{3600, 0};
    limits.max_idle_ttl = policy::Lifetime{3600, 0};
    limits.session_mode_delegation_enabled = delegation;
    auto options = engine::testing::test_options([this](engine::ToolRegistry& r) {
      r.register_tool(engine::testing::fake("get_config", held.body(), object{{"type", "object"}}));
      // The same body under the name that ends a session when it succeeds. Calling it with a
      // "fail" member gives an end_session that answers with an error.
      r.register_tool(engine::testing::fake("end_session", held.body(), object{{"type", "object"}}));
    });
    // The runtime shares the fixture's gates, and through them its manual clock, so lease time
    // stands still unless a test moves it.
    options.gates = gates;
    options.ceiling = std::make_shared<authorization::DaemonAuthorizationCeiling>(limits);
    runtime = engine::build_session_runtime(std::move(options)).value();
  }
};

// Opens a session through the C entry and lets it go at once. The answer is the status, a space
// and the error text, so a success reads "0 " with the space at its end.
std::string open_session(const QuvDriverHandle* handle, std::string_view options) {
  QuvTrustedSession* session = nullptr;
  QuvOwnedBuffer error{nullptr, 0, 0};
  // The options go over as a pointer and a length, so the text needs no terminator.
  const auto status = quv_trusted_session_abi_open(handle, reinterpret_cast<const std::uint8_t*>(options.data()),
                                                   options.size(), &session, &error);
  // Copied before the buffer is released on the next line.
  std::string out = std::to_string(status) + " " + std::string(buffer_text(error));
  quv_driver_buffer_release(&error);
  // Ends the session straight away, which is why one test after another can open "lab" again.
  // After a refusal the pointer may still be null.
  quv_trusted_session_release(session);
  return out;
}

// A table of options and their answers. Accepted are an object, an array by position, a mode
// written as {"standard":null} and a label with spaces around it. Refused are faulty JSON shapes,
// blank labels, conflicting paths and whatever the ceiling forbids; a null handle has a status of
// its own, 2.
TEST(DirectSession, OpenReadsItsOptionsAndAsksTheCeiling) {
  SessionRuntime rt;
  // A runtime whose ceiling has delegation switched off. Options that open a session on the other
  // one are refused here, so the ceiling alone makes the difference.
  SessionRuntime closed(false);
  auto handle = make_driver_handle(rt.runtime);
  auto undelegated = make_driver_handle(closed.runtime);
  // The parser's detail follows this prefix and differs from case to case, so these rows compare
  // only the start.
  const std::string invalid = "1 invalid trusted session options JSON: ";
  struct Case {
    const QuvDriverHandle* handle;
    std::string options;
    std::string want;  // the whole answer, or its start when it ends in "*"
  } cases[] = {
      {handle.get(), R"({"public_session":"lab","mode":"standard","ttl_seconds":600,"idle_ttl_seconds":60})", "0 "},
      {handle.get(), R"(["lab","standard",600,60])", "0 "},
      {handle.get(), R"({"public_session":" lab ","mode":{"standard":null},"ttl_seconds":600,"idle_ttl_seconds":60})",
       "0 "},
      // "autonomous" is bounded, which needs a manifest.
      {handle.get(), R"({"public_session":"lab","mode":"autonomous","ttl_seconds":600,"idle_ttl_seconds":60})",
       "1 bounded mode requires an immutable capability manifest"},
      {handle.get(), R"(["lab","standard",600])", invalid + "*"},
      {handle.get(), R"({"public_session":"lab","mode":"Standard","ttl_seconds":600,"idle_ttl_seconds":60})",
       invalid + "*"},
      {handle.get(), R"({"public_session":"lab","mode":"standard","ttl_seconds":600,"idle_ttl_seconds":60,"x":1})",
       invalid + "*"},
      {handle.get(), R"({"public_session":"   ","mode":"standard","ttl_seconds":600,"idle_ttl_seconds":60})",
       "1 public_session must not be empty"},
      {handle.get(),
       R"({"public_session":"lab","mode":"standard","ttl_seconds":600,"idle_ttl_seconds":60,"capability_manifest_path":"/a","bounded_manifest_path":"/b"})",
       "1 capability manifest path conflicts with its deprecated bounded-manifest alias"},
      {handle.get(), R"({"public_session":"lab","mode":"unrestricted","ttl_seconds":600,"idle_ttl_seconds":60})",
       "1 the requested session mode is outside the daemon authorization ceiling"},
      {handle.get(), R"({"public_session":"lab","mode":"standard","ttl_seconds":0,"idle_ttl_seconds":60})",
       "1 session and idle TTLs must be non-zero and within the daemon ceiling"},
      {undelegated.get(), R"({"public_session":"lab","mode":"standard","ttl_seconds":600,"idle_ttl_seconds":60})",
       "1 trusted per-session mode delegation is not enabled for this daemon"},
      {nullptr, "{}", "2 driver handle must not be null"},
  };
  for (const auto& c : cases) {
    const std::string got = open_session(c.handle, c.options);
    if (c.want.ends_with('*')) {
      // Drops the star and compares the start, so "1 invalid trusted session options JSON: *"
      // accepts any parser detail after the prefix.
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.options;
    }
  }
  // Three elements fall short of the four that the array form was accepted with above. The text
  // still speaks of seven, because it counts the optional members too.
  EXPECT_NE(open_session(handle.get(), R"(["lab","standard",600])").find("struct AbiTrustedSessionOptions with 7 elements"),
            std::string::npos);
}

// Bounded mode takes its limits from a manifest file. The labels "a" to "e" keep the openings
// apart.
TEST(DirectSession, OpenReadsTheManifestItsOptionsName) {
  SessionRuntime rt;
  auto handle = make_driver_handle(rt.runtime);
  velmoran::test_support::TempDir dir;
  // Puts a manifest into the test's own directory and returns its full path, ready to be spliced
  // into the options.
  const auto write = [&](std::string name, std::string_view yaml) {
    const auto path = dir.path() / name;
    EXPECT_TRUE(velmoran::fs::write_file_atomically(path, yaml));
    return path.string();
  };
  // The two manifests allow the same tool and differ only in their lifetimes: `lasting` states an
  // expiry and an idle timeout, `lifeless` states neither and is refused for bounded mode.
  const std::string lasting = write("lasting.yaml", "version: 3\nexpires_after: 1h\nidle_timeout: 10m\nallow:\n  tools: [click]\n");
  const std::string lifeless = write("lifeless.yaml", "version: 3\nallow:\n  tools: [click]\n");
  // `paths` is spliced in as finished JSON members, so it carries its own quotes and, for two
  // members, the comma between them.
  const auto bounded = [](std::string label, std::string paths) {
    return R"({"public_session":")" + label + R"(","mode":"bounded","ttl_seconds":600,"idle_ttl_seconds":60,)" + paths + "}";
  };
  // The file name is put between quotes without escaping, so it must hold no quote or backslash.
  const auto path = [](std::string_view key, const std::string& file) { return "\"" + std::string(key) + "\":\"" + file + "\""; };
  EXPECT_EQ(open_session(handle.get(), bounded("a", path("capability_manifest_path", lasting))), "0 ");
  EXPECT_EQ(open_session(handle.get(), bounded("b", path("bounded_manifest_path", lasting))), "0 ");
  // Naming the manifest under both keys is accepted as long as they agree; different paths such as
  // "/a" and "/b" are refused as a conflict.
  EXPECT_EQ(open_session(handle.get(), bounded("c", path("capability_manifest_path", lasting) + "," +
                                                        path("bounded_manifest_path", lasting))),
            "0 ");
  EXPECT_EQ(open_session(handle.get(), bounded("d", path("capability_manifest_path", lifeless))),
            "1 the capability manifest is invalid for the selected permission mode");
  // Only the start is compared, because the reason for the failed read follows it.
  EXPECT_TRUE(open_session(handle.get(), bounded("e", path("capability_manifest_path", lasting + ".gone")))
                  .starts_with("1 invalid capability manifest: "));
}

// Past its first checks a fresh lease can only meet some refusals in a
// race; each is scripted here, and must reach the entry and the handle
// with its own text and status.
TEST(DirectSession, EveryCreationRefusalKeepsItsTextAndStatus) {
  using E = authorization::SessionAuthorizationError;
  // The C handle and the driver share this runtime, so each scripted refusal can be sent through
  // both routes and the two answers compared.
  SessionRuntime rt;
  auto handle = make_driver_handle(rt.runtime);
  auto driver = QuvDriver::over_runtime(rt.runtime);
  ASSERT_TRUE(driver);
  // Each refusal with the status and text the entry must give. A stopping runtime answers 4; the
  // other refusals share 1 and differ only in their text.
  const struct {
    E error;
    std::int32_t status;
    std::string_view text;
  } cases[] = {
      {E::runtime_stopping, 4, "the owning runtime is not accepting new sessions"},
      {E::delegation_disabled, 1, "trusted per-session mode delegation is not enabled for this daemon"},
      {E::mode_outside_ceiling, 1, "the requested session mode is outside the daemon authorization ceiling"},
      {E::unrestricted_unacknowledged, 1, "unrestricted session mode lacks trusted launch-time risk acceptance"},
      {E::other_generation, 1, "the trusted host or action connection belongs to another daemon generation"},
      {E::connection_not_owned, 1, "the action connection is not owned by this trusted host lease"},
      {E::connection_bound, 1, "the action connection already has an authorization context"},
      {E::session_bound, 1, "the public or transport session is already bound to a live authorization context"},
      {E::no_live_context, 1, "the action connection has no live authorization context"},
      {E::binding_mismatch, 1, "the public or transport session does not match the bound authorization context"},
      {E::context_expired, 1, "the authorization context expired"},
      {E::lifetimes_outside_ceiling, 1, "session and idle TTLs must be non-zero and within the daemon ceiling"},
      {E::bounded_requires_manifest, 1, "bounded mode requires an immutable capability manifest"},
      {E::manifest_invalid_for_mode, 1, "the capability manifest is invalid for the selected permission mode"},
  };
  // The mode "autonomous" reads as bounded, and no manifest is given, which the real step would
  // refuse. The scripted step answers in its place, so the request gets as far as being recorded.
  const std::string lab = R"({"public_session":"lab","mode":"autonomous","ttl_seconds":600,"idle_ttl_seconds":60})";
  // Two requests per case: even entries come from the C entry, odd ones from the driver.
  std::vector<authorization::TrustedSessionRequest> asked;
  for (const auto& c : cases) {
    // Replaces the authorizing step for as long as it lives, so it has to stay in scope across
    // both openings below. Each turn of the loop installs a new one with that turn's error.
    ScopedSessionAuthorizer scripted(
        [&](const authorization::OwningRuntime&, authorization::TrustedSessionRequest request) -> SessionAuthorization {
          // Keeps the request before refusing it, so the checks after the loop can see what was
          // asked.
          asked.push_back(std::move(request));
          return std::unexpected(c.error);
        });
    EXPECT_EQ(open_session(handle.get(), lab), std::to_string(c.status) + " " + std::string(c.text));
    auto bound = driver->bind_trusted_session({"lab", policy::PermissionMode::standard, 600, 60, {}, {}});
    ASSERT_FALSE(bound);
    // The handle folds status 4 into a plain "Shutdown" and drops the text; the other refusals
    // become a configuration error that carries it word for word.
    EXPECT_EQ(bound.error().debug(),
              c.status == kAbiShutDown ? "Shutdown" : "Configuration { reason: \"" + std::string(c.text) + "\" }");
  }
  // What the entry asked: the options as given, under a transport session
  // drawn anew for each open.
  ASSERT_EQ(asked.size(), 2 * std::size(cases));
  // The shape of a version 4 UUID after "direct-": the fixed 4 is its version digit, and one of 8,
  // 9, a or b holds its variant.
  const std::regex drawn("direct-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_EQ(asked[0].public_session, "lab");
  // "autonomous" in the options has become bounded by the time it is authorized.
  EXPECT_EQ(asked[0].mode, policy::PermissionMode::bounded);
  EXPECT_EQ(asked[0].ttl, (policy::Lifetime{600, 0}));
  EXPECT_EQ(asked[0].idle_ttl, (policy::Lifetime{60, 0}));
  EXPECT_FALSE(asked[0].manifest);
  EXPECT_TRUE(std::regex_match(asked[0].transport_session, drawn)) << asked[0].transport_session;
  EXPECT_TRUE(std::regex_match(asked[2].transport_session, drawn)) << asked[2].transport_session;
  // Entries 0 and 2 are two openings with the same options, so a difference between them shows
  // that the transport session is not derived from the options.
  EXPECT_NE(asked[0].transport_session, asked[2].transport_session);
  // Entry 1 came through the driver, which asked for standard mode; this confirms the even and odd
  // order used above.
  EXPECT_EQ(asked[1].mode, policy::PermissionMode::standard);
  // Out of scope the real step answers again, and no refusal left a binding.
  EXPECT_EQ(open_session(handle.get(), R"({"public_session":"lab","mode":"standard","ttl_seconds":600,"idle_ttl_seconds":60})"),
            "0 ");
}

TEST(DirectSession, OpenRefusesWhatTheCeilingAndTheLiveSessionsForbid) {
  // Both switches are on, so unrestricted mode passes the ceiling and runs into the next check,
  // the launch-time acceptance. With the default fixture the same options are refused as outside
  // the ceiling.
  SessionRuntime rt(true, true);
  auto handle = make_driver_handle(rt.runtime);
  EXPECT_EQ(open_session(handle.get(), R"({"public_session":"lab","mode":"unrestricted","ttl_seconds":600,"idle_ttl_seconds":60})"),
            "1 unrestricted session mode lacks trusted launch-time risk acceptance");
  auto driver = QuvDriver::over_runtime(rt.runtime);
  ASSERT_TRUE(driver);
  // Kept in a variable, so this session stays live and holds the label "lab", unlike those that
  // open_session lets go at once.
  auto held = driver->bind_trusted_session({"lab", policy::PermissionMode::standard, 600, 60, {}, {}});
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_EQ(open_session(handle.get(), R"({"public_session":"lab","mode":"standard","ttl_seconds":600,"idle_ttl_seconds":60})"),
            "1 the public or transport session is already bound to a live authorization context");
  // An explicit end frees the label right away, as the successful opening below shows.
  held->end();
  EXPECT_EQ(open_session(handle.get(), R"({"public_session":"lab","mode":"standard","ttl_seconds":600,"idle_ttl_seconds":60})"),
            "0 ");
  // A closed runtime hands its handle no more sessions.
  ASSERT_TRUE(run_to_end([&] { return driver->shutdown(); }));
  // Compares the status alone: 4 is the answer of a runtime that takes no new sessions.
  EXPECT_EQ(open_session(handle.get(), R"({"public_session":"x","mode":"standard","ttl_seconds":600,"idle_ttl_seconds":60})")
                .substr(0, 2),
            "4 ");
}

// Follows the label through a session's life, and compares a session ended by its own end_session
// tool with one ended through the handle.
TEST(DirectSession, CallsCarryTheBoundLabelUntilTheSessionEnds) {
  SessionRuntime rt;
  auto driver = QuvDriver::over_runtime(rt.runtime);
  ASSERT_TRUE(driver);
  auto session = driver->bind_trusted_session({"lab", policy::PermissionMode::standard, 600, 60, {}, {}});
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", R"({"_session_id":"other"})"); })),
            "ok held done");
  ASSERT_EQ(rt.held.seen->size(), 1u);
  // The tool runs with the bound label; the host's internal key was dropped
  // before it, and nothing of the engine's is written there.
  EXPECT_EQ(rt.held.seen->at(0).at("session").as_string(), "lab") << rt.held.seen->at(0);
  // No member that begins with an underscore reached the tool, neither the host's nor one of the
  // engine's own.
  for (const auto& member : rt.held.seen->at(0).as_object()) EXPECT_FALSE(member.key().starts_with("_")) << member.key();
  // The engine refuses this with a tool result, hence the "ok ". A "session" that is not a string
  // counts as a mismatch too.
  EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", R"({"session":5})"); })),
            "ok public session substitution does not match the bound authorization context");
  EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", R"({"session":"lab2"})"); })),
            "ok public session substitution does not match the bound authorization context");
  // An end_session that failed leaves the session bound.
  EXPECT_EQ(shown(run_to_end([&] { return session->call("end_session", R"({"fail":true})"); })), "ok held failed");
  // Works as before, so the failed end_session did not end the session.
  EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", "{}"); })), "ok held done");
  EXPECT_EQ(shown(run_to_end([&] { return session->call("end_session", "{}"); })), "ok held done");
  // Ended by its own end_session: the engine refuses its calls as revoked,
  // and the tool is not reached.
  const std::string revoked = shown(run_to_end([&] { return session->call("get_config", "{}"); }));
  // The refusal goes on after the line feed, so only its first line is compared. It too comes as a
  // tool result, because the handle itself was not ended.
  EXPECT_TRUE(revoked.starts_with("ok this session authorization context has been revoked\n")) << revoked;

  auto second = driver->bind_trusted_session({"lab2", policy::PermissionMode::standard, 600, 60, {}, {}});
  ASSERT_TRUE(second) << second.error().display();
  // Ends the second session through the handle, so its later calls are refused by the SDK and not
  // by the engine.
  second->end();
  // The arguments are checked before the session's state: even an ended session complains about
  // the array first, and only the valid "{}" below learns that it is shut down.
  EXPECT_EQ(shown(run_to_end([&] { return second->call("get_config", "[]"); })),
            "invalid arguments for get_config: arguments must be a JSON object");
  EXPECT_EQ(shown(run_to_end([&] { return second->call("get_config", "{}"); })), "the Quv Driver SDK has been shut down");
  // Four calls reached the tools: two of get_config, the failed end_session and the successful
  // one. The mismatched, revoked and ended calls added none.
  EXPECT_EQ(rt.held.seen->size(), 4u);
}

// A session-bound call refused before the engine is reached answers with the
// whole tool result, written as a caller reads it.
TEST(DirectSession, BoundCallsRefusedBeforeTheEngineAnswerWithTheWholeResult) {
  SessionRuntime rt;
  // Built by hand instead of from JSON, which also lets the test name the transport session
  // itself. The mode keeps its default.
  AbiTrustedSessionOptions options;
  options.public_session = "lab";
  options.ttl_seconds = 600;
  options.idle_ttl_seconds = 60;
  options.transport_session = "direct-bound-refusals";
  auto session = open_direct_session(rt.runtime, options);
  ASSERT_TRUE(session) << session.error().message;
  // Writes the expected result as text, so the order of members counts as well. The message
  // appears twice, once for readers and once in the structured part, and goes in unescaped, so it
  // must hold no quotes.
  const auto refusal = [](std::string_view code, std::string_view message) {
    return R"({"content":[{"type":"text","text":")" + std::string(message) +
           R"("}],"isError":true,"structuredContent":{"refusal":{"code":")" + std::string(code) + R"(","message":")" +
           std::string(message) + R"("},"status":"refused"}})";
  };
  const std::string substitution = "public session substitution does not match the bound authorization context";
  // The first two rows are no objects at all. The others name a session that is not the bound
  // "lab": a number, a null, which is not the same as leaving the member out, and "Lab", since the
  // comparison heeds case.
  const std::pair<value, std::string> cases[] = {
      {boost::json::array{}, refusal("permission_denied", "session-bound actions require an object argument")},
      {value("lab"), refusal("permission_denied", "session-bound actions require an object argument")},
      {object{{"session", 5}}, refusal("permission_denied", substitution)},
      {object{{"session", nullptr}}, refusal("permission_denied", substitution)},
      {object{{"session", "Lab"}}, refusal("permission_denied", substitution)},
  };
  for (const auto& [arguments, text] : cases) {
    auto answer = run_to_end([&] { return run_session_bound_call(*session, "get_config", arguments); });
    // A refusal is still an answered call, so the status is the success one and only the text says
    // refused.
    EXPECT_EQ(answer.status, kAbiOk) << arguments;
    EXPECT_EQ(answer.text, text) << arguments;
  }
  // A pending permission gate refuses first, whatever the arguments.
  rt.runtime->set_gate(engine::GateState::permissions_pending);
  // On its own the empty object would pass and the array would be refused with
  // "permission_denied". Both now answer "permissions_pending", so the gate is asked before the
  // arguments.
  for (const value& arguments : {value(object{}), value(boost::json::array{})}) {
    auto answer = run_to_end([&] { return run_session_bound_call(*session, "get_config", arguments); });
    EXPECT_EQ(answer.status, kAbiOk) << arguments;
    EXPECT_EQ(answer.text, refusal("permissions_pending", engine::kPermissionsPendingMessage)) << arguments;
  }
  // Holds for all the calls above, those refused by the arguments and those refused by the gate.
  EXPECT_TRUE(rt.held.seen->empty());
}

// Calls `interrupt` every 10 ms from a thread of its own until `call`
// returns, starting once `running` has returned; what the call returned. The
// loop has ended before this returns: a dropped pool does not wait for its
// work.
template <class F, class Running = void (*)()>
auto interrupted_while(const DriverSession& session, F call, Running running = [] {}) {
  std::atomic<bool> done{false};
  // The posted task holds this promise too. The wait at the end can return while set_value is
  // still finishing, so the promise must be able to outlive this frame.
  auto stopped = std::make_shared<std::promise<void>>();
  auto ended = stopped->get_future();
  velmoran::async::WorkerPool pool(1);
  // Captures locals and `session` by reference, which holds only because this function waits for
  // `ended` before it returns.
  boost::asio::post(pool.executor(), [&done, &session, &running, stopped] {
    running();
    // Repeats because an interrupt that finds no running call does nothing. A single one sent too
    // early would be lost and the call would go on.
    while (!done.load()) {
      session.interrupt();
      velmoran::time::pause(std::chrono::milliseconds(10));
    }
    stopped->set_value();
  });
  auto out = run_to_end(call);
  // Set after the call has returned. The loop sees it on its next turn, so it ends after at most
  // about one more pause.
  done = true;
  ended.wait();
  return out;
}

// ---- private worker ----

WorkerLaunch worker(std::string mode, std::string generation = "g1") {
  WorkerLaunch launch;
  // The script plays the worker, and its mode picks which rule of the channel it keeps or breaks.
  // The generation is copied here, before the move below empties it.
  launch.argv = {"node", ::velmoran::test_support::source_dir() + "/tests/peers/driver_private_worker.mjs", "--generation",
                 generation, "--mode", std::move(mode)};
  // The same generation as on the command line: replies are matched against it, and the
  // "wrong-generation" mode shows what a mismatch does.
  launch.generation = std::move(generation);
  launch.initialization = object{{"configured_driver", object{}}, {"host_bundle_id", "test"}};
  // Bounds how long a graceful exit may take. Tests that want the deadline to pass lower it to 300
  // ms.
  launch.shutdown_timeout = std::chrono::seconds(2);
  return launch;
}

// Signal 0 only asks whether the process exists. A child that has exited but is not yet reaped
// still exists, so true means killed or ended and reaped as well.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Ended (every thread of it) and not yet reaped.
bool exited_unreaped(pid_t pid) {
  // Zeroed because waitid with WNOHANG also returns 0 when the child has not exited; si_pid then
  // stays 0 and the comparison with `pid` fails, as it should.
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped, so looking at it here does not take the exit status
  // away from the client.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// One worker serves the whole life of a handle: listing, metadata, plain calls, two bound sessions
// and the shutdown.
TEST(PrivateWorker, ListsReadsCallsAndBindsThroughTheHandle) {
  auto client = PrivateWorkerClient::launch(worker("normal"));
  ASSERT_TRUE(client) << client.error().display();
  const pid_t pid = (*client)->pid();
  QuvDriver driver = QuvDriver::private_worker(*client);
  EXPECT_EQ(run_to_end([&] { return driver.list_driver_tools(); }).value(),
            R"({"tools":[{"inputSchema":{"type":"object"},"name":"click"}]})");
  // A worker's versions are its own: no compatibility check.
  auto metadata = run_to_end([&] { return driver.metadata(); });
  ASSERT_TRUE(metadata) << metadata.error().display();
  // The trusted service tests refuse a daemon whose contract version differs from the SDK's 0.9.0;
  // here 0.1.0 is passed on as read.
  EXPECT_EQ(metadata->contract_version, "0.1.0");
  EXPECT_EQ(metadata->pid, static_cast<std::uint32_t>(pid));
  // The worker answers with what it received, so the null session shows that a plain call names
  // none.
  EXPECT_EQ(shown(run_to_end([&] { return driver.call("get_config", object{{"x", 1}}); })),
            R"(ok {"name":"get_config","session":null,"arguments":{"x":1}})");

  auto first = driver.bind_trusted_session({"one", policy::PermissionMode::standard, 60, 30, {}, {}});
  auto second = driver.bind_trusted_session({"two", policy::PermissionMode::bounded, 60, 30, {}, {}});
  ASSERT_TRUE(first && second);
  // The worker names its sessions in the order they were bound: "two" is h2 although it makes the
  // first call.
  EXPECT_EQ(shown(run_to_end([&] { return second->call("get_config", R"({"y":2})"); })),
            R"(ok {"name":"get_config","session":"h2:two","arguments":{"y":2}})");
  EXPECT_EQ(shown(run_to_end([&] { return first->call("get_config", "[1]"); })),
            "invalid arguments for get_config: arguments must be a JSON object");
  // Empty text is not taken as an empty object; it is refused as JSON that ends too early.
  EXPECT_EQ(shown(run_to_end([&] { return first->call("get_config", ""); })),
            "invalid arguments for get_config: EOF while parsing a value at line 1 column 0");
  // The second end does nothing more, so ending a session twice is allowed.
  first->end();
  first->end();
  EXPECT_EQ(shown(run_to_end([&] { return first->call("get_config", "{}"); })), "the Quv Driver SDK has been shut down");
  // Only the second session is left in the worker, so the end of "one" reached the worker and did
  // not stop at the handle.
  EXPECT_EQ(velmoran::json::write_sorted((*client)->worker_exchange("sessions_list").value()), R"(["h2:two"])");

  EXPECT_EQ(shown_error(run_to_end([&] { return driver.shutdown(); })), "ok");
  // No polling is needed: after a graceful shutdown the process is already reaped when the answer
  // arrives.
  EXPECT_TRUE(process_gone(pid));
  // A second shutdown is an error here, while a remote driver's second one succeeds.
  EXPECT_EQ(shown_error(run_to_end([&] { return driver.shutdown(); })), "the Quv Driver SDK has been shut down");
  EXPECT_EQ(shown(run_to_end([&] { return second->call("get_config", "{}"); })), "the Quv Driver SDK has been shut down");
}

// Each block starts a worker that breaks the channel in its own way, and checks both the error and
// what becomes of the process.
TEST(PrivateWorker, FaultsOfTheChannel) {
  {
    auto client = PrivateWorkerClient::launch(worker("wrong-generation"));
    ASSERT_TRUE(client);
    // A handle outlives what its operations return: they read it when they run.
    QuvDriver driver = QuvDriver::private_worker(*client);
    // The worker may well have answered, but a reply under another generation cannot be tied to
    // the request, so it is refused and the worker ended.
    EXPECT_EQ(shown_error(run_to_end([&] { return driver.metadata(); })),
              "invalid daemon response: private worker response identity mismatch");
    EXPECT_TRUE(process_gone((*client)->pid()));
  }
  {
    auto client = PrivateWorkerClient::launch(worker("exit-after-reply"));
    ASSERT_TRUE(client);
    QuvDriver driver = QuvDriver::private_worker(*client);
    EXPECT_EQ(shown(run_to_end([&] { return driver.call("get_config", object{}); })).substr(0, 3), "ok ");
    // Waits until the worker is dead but not reaped. Without this the next request might still be
    // written to a living process and fail with another text.
    ASSERT_TRUE(velmoran::time::poll_until([&] { return exited_unreaped((*client)->pid()); }, std::chrono::seconds(10)));
    // NotStarted, because the request was not written: the operation cannot have had any effect.
    EXPECT_EQ(shown_error(run_to_end([&] { return driver.list_driver_tools(); })),
              "driver action was interrupted (NotStarted): private worker exited before the request was written");
    // The first failure closed the client, so later operations say only that it is shut down.
    EXPECT_EQ(shown_error(run_to_end([&] { return driver.metadata(); })), "the Quv Driver SDK has been shut down");
  }
  {
    // A worker's record is read, never compared: only a missing member fails it.
    auto client = PrivateWorkerClient::launch(worker("no-pid"));
    ASSERT_TRUE(client);
    QuvDriver driver = QuvDriver::private_worker(*client);
    const auto read = run_to_end([&] { return driver.metadata(); });
    ASSERT_FALSE(read);
    ASSERT_TRUE(std::holds_alternative<SdkError::Protocol>(read.error().kind)) << read.error().display();
    const std::string shown = read.error().display();
    // The parser's own words follow this start; that they name "pid" is checked separately.
    EXPECT_TRUE(shown.starts_with("invalid daemon response: private worker returned invalid metadata: ")) << shown;
    EXPECT_NE(shown.find("pid"), std::string::npos) << shown;
  }
  {
    // A completion word the channel does not have makes the reply unreadable.
    auto client = PrivateWorkerClient::launch(worker("odd-completion"));
    ASSERT_TRUE(client);
    QuvDriver driver = QuvDriver::private_worker(*client);
    const std::string answered = shown(run_to_end([&] { return driver.call("get_config", object{}); }));
    // Here an unknown word fails the whole reply, and the worker is ended as after any reply that
    // cannot be read.
    EXPECT_TRUE(answered.starts_with("invalid daemon response: parse private worker response: ")) << answered;
    EXPECT_NE(answered.find("finished"), std::string::npos) << answered;
    EXPECT_TRUE(process_gone((*client)->pid()));
  }
  {
    WorkerLaunch launch = worker("silent");
    // The limit comes back in the error text, as does the number of the request, which is 1 for
    // the first on a channel.
    launch.reply_limit = std::chrono::milliseconds(300);
    auto client = PrivateWorkerClient::launch(std::move(launch));
    ASSERT_TRUE(client);
    QuvDriver driver = QuvDriver::private_worker(*client);
    // Unknown and not NotStarted: the request was written, so the worker may have acted on it.
    EXPECT_EQ(shown(run_to_end([&] { return driver.call("get_config", object{}); })),
              "driver action was interrupted (Unknown): private worker did not answer request 1 within 300ms");
    EXPECT_TRUE(process_gone((*client)->pid()));
  }
  {
    WorkerLaunch launch = worker("ignore-shutdown");
    // Short enough to pass quickly, since this worker gets the "shutdown" request and does not
    // exit.
    launch.shutdown_timeout = std::chrono::milliseconds(300);
    auto client = PrivateWorkerClient::launch(std::move(launch));
    ASSERT_TRUE(client);
    const pid_t pid = (*client)->pid();
    QuvDriver driver = QuvDriver::private_worker(*client);
    // The request was transmitted, so the outcome is Unknown; a deadline that passes before
    // transmission is reported as NotStarted.
    EXPECT_EQ(shown_error(run_to_end([&] { return driver.shutdown(); })),
              "driver action was interrupted (Unknown): private worker shutdown exceeded its deadline; graceful exit "
              "was not observed");
    // Killed and reaped by the clean-up thread: no zombie is left.
    EXPECT_TRUE(velmoran::time::poll_until([&] { return process_gone(pid); }, std::chrono::seconds(10)));
  }
}

// The members of the request keep a fixed order and unset ones are left out. Within the arguments
// the keys are sorted: y, x goes in and x, y comes out. The line feed is not part of what the
// function returns.
TEST(PrivateWorker, ARequestIsOneLineOfItsGivenMembersInOrder) {
  EXPECT_EQ(write_channel_request({.request_id = 7, .generation = "g1", .operation = "list"}) + "\n",
            "{\"protocol_version\":1,\"request_id\":7,\"generation\":\"g1\",\"operation\":\"list\"}\n");
  EXPECT_EQ(write_channel_request({.request_id = 8,
                                   .generation = "g1",
                                   .operation = "call",
                                   .name = "click",
                                   .arguments = object{{"y", 2}, {"x", 1}},
                                   .session_handle = "h1"}),
            R"({"protocol_version":1,"request_id":8,"generation":"g1","operation":"call","name":"click",)"
            R"("arguments":{"x":1,"y":2},"session_handle":"h1"})");
}

// The worker's own refusals leave it serving; a reply it cannot read ends it.
TEST(PrivateWorker, RepliesWithoutTheirOptionalMembers) {
  auto client = PrivateWorkerClient::launch(worker("normal"));
  ASSERT_TRUE(client) << client.error().display();
  // Works on the client below the handle: worker_exchange blocks, takes an operation with an
  // optional name, arguments and session handle, and returns the raw value.
  auto& worker_client = **client;
  // A refusal without details is filled in with the code "worker_error" and the message "request
  // failed".
  const auto refused = worker_client.worker_exchange("refuse_bare");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<SdkError::Worker>(refused.error().kind)) << refused.error().display();
  EXPECT_NE(refused.error().display().find("worker_error: request failed"), std::string::npos)
      << refused.error().display();
  // A result left out and one given as null read alike.
  EXPECT_EQ(worker_client.worker_exchange("no_result").value(), value(nullptr));
  // The exchanges after the refusal succeed, so a refusal leaves the channel open.
  EXPECT_EQ(worker_client.worker_exchange("close_session", {}, {}, "h9").value(), value(nullptr));
  const auto unreadable = worker_client.worker_exchange("not_utf8");
  ASSERT_FALSE(unreadable);
  const std::string shown = unreadable.error().display();
  // The reply could not be decoded, and the request had been written, so its completion is
  // Unknown.
  EXPECT_TRUE(shown.starts_with("driver action was interrupted (Unknown): read private worker response: ")) << shown;
  EXPECT_TRUE(process_gone(worker_client.pid()));
  // The unreadable reply ended the worker and closed the client, so this exchange is refused at
  // once.
  EXPECT_EQ(worker_client.worker_exchange("list").error().display(), "the Quv Driver SDK has been shut down");
}

// A worker that does not exit gracefully is killed and reaped by the
// clean-up thread while the client is still held, whatever stopped it.
TEST(PrivateWorker, AFailedShutdownHandsTheWorkerToTheCleanUp) {
  {
    auto client = PrivateWorkerClient::launch(worker("refuse-shutdown"));
    ASSERT_TRUE(client) << client.error().display();
    const pid_t pid = (*client)->pid();
    QuvDriver driver = QuvDriver::private_worker(*client);
    EXPECT_EQ(shown_error(run_to_end([&] { return driver.shutdown(); })),
              "private worker error: shutdown_refused: busy");
    // Polled, because the kill happens on the clean-up thread after the shutdown has already
    // answered. `client` still holds the worker here, so it is not its destruction that ends the
    // process.
    EXPECT_TRUE(velmoran::time::poll_until([&] { return process_gone(pid); }, std::chrono::seconds(10)));
  }
  {
    // The channel is busy with a call past the deadline: "shutdown" is never
    // written, and the call ends with its worker.
    velmoran::test_support::TempDir dir;
    // The wait for this file makes sure that the call already occupies the channel when the
    // shutdown begins.
    const std::string mark = (dir.path() / "call").string();
    WorkerLaunch launch = worker("silent");
    launch.argv.insert(launch.argv.end(), {"--mark", mark});
    launch.shutdown_timeout = std::chrono::milliseconds(300);
    auto client = PrivateWorkerClient::launch(std::move(launch));
    ASSERT_TRUE(client) << client.error().display();
    const pid_t pid = (*client)->pid();
    QuvDriver driver = QuvDriver::private_worker(*client);
    // The exchange blocks, so it needs a thread of its own for the shutdown to run beside it.
    auto call =
        std::async(std::launch::async, [&] { return (*client)->worker_exchange("call", "get_config", object{}); });
    ASSERT_TRUE(velmoran::time::poll_until([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(30)));
    // "shutdown" could not be sent while the call held the channel, which makes this NotStarted
    // and not Unknown.
    EXPECT_EQ(shown_error(run_to_end([&] { return driver.shutdown(); })),
              "driver action was interrupted (NotStarted): private worker shutdown deadline expired before "
              "transmission");
    EXPECT_TRUE(velmoran::time::poll_until([&] { return process_gone(pid); }, std::chrono::seconds(10)));
    // Comes after the process is gone: this worker does not answer, so its death is what ends the
    // call.
    auto answered = call.get();
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().display(),
              "driver action was interrupted (Unknown): private worker channel closed before completion was reported");
  }
}

// The deadline is watched on a thread of its own: with every blocking
// worker busy, the shutdown still answers once it passes, "shutdown" is
// never written, and the worker goes to the clean-up.
TEST(PrivateWorker, AShutdownAnswersAtItsDeadlineWhileTheBlockingPoolIsBusy) {
  WorkerLaunch launch = worker("normal");
  // Must stay far below the 20 seconds for which the jobs hold their workers, or an answer at the
  // deadline could not be told from one that waited for the pool.
  launch.shutdown_timeout = std::chrono::milliseconds(300);
  auto client = PrivateWorkerClient::launch(std::move(launch));
  ASSERT_TRUE(client) << client.error().display();
  const pid_t pid = (*client)->pid();
  QuvDriver driver = QuvDriver::private_worker(*client);
  auto executor = abi_executor();
  ASSERT_TRUE(executor);
  std::mutex mutex;
  std::condition_variable changed;
  int busy = 0;
  int left = 0;  // jobs that stopped holding a worker
  bool released = false;
  // Holds a pool worker until `released` or for 20 seconds at most, so a failed test cannot keep
  // it for good. It keeps references to the locals above, which must stay alive until each job has
  // left.
  const auto occupy = [&] {
    std::unique_lock lock(mutex);
    ++busy;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    ++left;
    changed.notify_all();
  };
  for (int i = 0; i < 8; ++i) boost::asio::post((*executor)->blocking(), occupy);
  {
    std::unique_lock lock(mutex);
    // More than zero and not eight, because a smaller pool leaves some jobs queued, and those
    // start only after others have left.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return busy > 0; }));
  }
  const auto answer = run_to_end([&] { return driver.shutdown(); });
  bool held;
  {
    std::lock_guard lock(mutex);
    // Read under the same lock that sets `released`. If no job had left by then, the shutdown
    // answered with the workers still held; one that waited for the pool would have come after the
    // 20 seconds, with `left` above 0.
    held = left == 0;
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(held) << "the shutdown waited for the pool";
  EXPECT_EQ(shown_error(answer),
            "driver action was interrupted (NotStarted): private worker shutdown deadline expired before transmission");
  EXPECT_TRUE(velmoran::time::poll_until([&] { return process_gone(pid); }, std::chrono::seconds(10)));
  // The pool is free again before the next test uses it.
  std::unique_lock lock(mutex);
  // Also protects the jobs themselves: all eight must have left before the mutex, the condition
  // and the counters they refer to go out of scope.
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return left == 8; }));
}

TEST(PrivateWorker, AShutdownDeadlineBeyondTheClockIsRefusedAndTheWorkerKeepsServing) {
  WorkerLaunch launch = worker("normal");
  // Adding this to the present time would overflow the clock, so no deadline can be formed from
  // it.
  launch.shutdown_timeout = std::chrono::nanoseconds::max();
  auto client = PrivateWorkerClient::launch(std::move(launch));
  ASSERT_TRUE(client) << client.error().display();
  QuvDriver driver = QuvDriver::private_worker(*client);
  EXPECT_EQ(shown_error(run_to_end([&] { return driver.shutdown(); })),
            "invalid SDK configuration: private-worker shutdown timeout exceeds the platform clock range");
  // The refusal comes before anything is changed: the client stays open, the process lives, and
  // the call below is still answered.
  EXPECT_FALSE((*client)->closed());
  EXPECT_FALSE(process_gone((*client)->pid()));
  EXPECT_EQ(shown(run_to_end([&] { return driver.call("get_config", object{}); })).substr(0, 3), "ok ");
}

TEST(PrivateWorker, AnInterruptKillsTheWorkerOnlyWhileTheSessionsCallRuns) {
  auto idle = PrivateWorkerClient::launch(worker("normal"));
  ASSERT_TRUE(idle);
  QuvDriver quiet = QuvDriver::private_worker(*idle);
  auto resting = quiet.bind_trusted_session({"rest", policy::PermissionMode::standard, 60, 30, {}, {}});
  ASSERT_TRUE(resting);
  // No call is running, so there is nothing to interrupt and the worker survives, as the next call
  // shows.
  resting->interrupt();
  EXPECT_EQ(shown(run_to_end([&] { return resting->call("get_config", "{}"); })).substr(0, 3), "ok ");

  WorkerLaunch launch = worker("silent");
  // Long enough that the interrupt, and not the reply limit, is what ends the call to a silent
  // worker.
  launch.reply_limit = std::chrono::seconds(60);
  auto client = PrivateWorkerClient::launch(std::move(launch));
  ASSERT_TRUE(client);
  QuvDriver driver = QuvDriver::private_worker(*client);
  auto session = driver.bind_trusted_session({"one", policy::PermissionMode::standard, 60, 30, {}, {}});
  ASSERT_TRUE(session);
  // A private worker cannot drop a single call, so the interrupt ends the process and the call
  // sees its channel close. What the worker had done by then is Unknown.
  EXPECT_EQ(shown(interrupted_while(*session, [&] { return session->call("get_config", "{}"); })),
            "driver action was interrupted (Unknown): private worker channel closed before completion was reported");
  EXPECT_TRUE(process_gone((*client)->pid()));
  EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", "{}"); })), "the Quv Driver SDK has been shut down");
}

// ---- trusted service ----

struct Service {
  // A service script on a socket in its own directory. The order of members is needed: `socket`
  // comes from `dir`, and with_socket reads it while `peer` is being built.
  velmoran::test_support::TempDir dir;
  std::string socket = (dir.path() / "driver.sock").string();
  velmoran::test_support::NodePeer peer;
  // Lines read while waiting are gone from the peer's output, so they are kept here for methods()
  // to put in front of the rest.
  std::string read;  // lines taken by wait_for

  explicit Service(std::vector<std::string> args = {})
      : peer("driver_trusted_service.mjs", with_socket(std::move(args))) {
    // The script says "ready" first; connecting before that could find no one listening.
    EXPECT_EQ(peer.read_line(), "ready");
  }
  // The socket goes in front of the test's own arguments. Called from the constructor's
  // initializer list, so it may use only members declared before `peer`.
  std::vector<std::string> with_socket(std::vector<std::string> args) {
    args.insert(args.begin(), socket);
    return args;
  }
  // Waits until it has read a request for `method`.
  void wait_for(std::string_view method) {
    // An empty line ends the wait as well, without failing it, so a method that does not arrive
    // shows up in the test's later expectations.
    for (std::string line = peer.read_line(); !line.empty(); line = peer.read_line()) {
      read += line + "\n";
      if (line.find(method) != std::string::npos) return;
    }
  }
  // The methods it read, in order.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    // Reads the rest of the output, so the tests call methods() as the last step on a service.
    std::string all = read + peer.read_all();
    for (std::size_t at = 0; at < all.size();) {
      const auto end = all.find('\n', at);
      // The last piece may have no line feed: `end` is then npos, substr takes the rest, and `at`
      // jumps to the end of the text. Lines that are not JSON are skipped.
      auto line = velmoran::json::parse_tree(all.substr(at, end - at));
      if (line) {
        std::string m(line->at("method").as_string());
        // Adds the tool to calls, so an entry reads "trusted_session_call drop" while others stay
        // a bare "metadata".
        if (const auto* n = line->as_object().if_contains("name"); n && n->is_string()) m += " " + std::string(n->as_string());
        out.push_back(m);
      }
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }
};

// Ordered as label, mode, lifetime, idle lifetime, capability manifest path and bounded manifest
// path; the two paths are left empty.
TrustedSessionOptions session_options() { return {"agent", policy::PermissionMode::standard, 600, 60, {}, {}}; }

TEST(TrustedService, HandleChecksTheDaemonFirst) {
  // A daemon whose contract version differs from the SDK's.
  Service old({"--contract", "0.8.0"});
  QuvDriver driver = QuvDriver::trusted_service(old.socket, "s1", pipe::ClientKind::typescript_sdk);
  const std::string refused =
      "invalid daemon response: incompatible daemon: contract version 0.8.0 does not match SDK 0.9.0";
  EXPECT_EQ(shown_error(run_to_end([&] { return driver.metadata(); })), refused);
  EXPECT_EQ(shown_error(run_to_end([&] { return driver.list_driver_tools(); })), refused);
  EXPECT_EQ(shown_error(driver.bind_trusted_session(session_options())), refused);
  // Three operations, three metadata reads and nothing else: the check comes first each time, and
  // no list or bind reaches a daemon that fails it.
  EXPECT_EQ(old.methods(), (std::vector<std::string>{"metadata", "metadata", "metadata"}));

  Service current;
  QuvDriver ok = QuvDriver::trusted_service(current.socket, "s1", pipe::ClientKind::typescript_sdk);
  EXPECT_EQ(run_to_end([&] { return ok.list_driver_tools(); }).value(),
            R"({"tools":[{"inputSchema":{"type":"object"},"name":"click"}]})");
  // The answer repeats "s1", the session named when the handle was made.
  EXPECT_EQ(shown(run_to_end([&] { return ok.call("get_config", object{}); })), "ok direct get_config s1");
}

// The daemon is not the handle's to end: its shutdown sends nothing, and the
// handle goes on serving.
TEST(TrustedService, ShutdownLeavesTheDaemonAlone) {
  Service service;
  QuvDriver driver = QuvDriver::trusted_service(service.socket, "s1", pipe::ClientKind::typescript_sdk);
  EXPECT_TRUE(run_to_end([&] { return driver.shutdown(); }));
  EXPECT_EQ(shown(run_to_end([&] { return driver.call("get_config", object{}); })), "ok direct get_config s1");
  const auto methods = service.methods();
  // Without this the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(methods.empty());
  for (const auto& method : methods) {
    EXPECT_TRUE(method.starts_with("metadata") || method.starts_with("call")) << method;
  }
}

// A handle of its own names a daemon session that its last release ends;
// a blank socket is refused before any traffic.
TEST(TrustedService, AServiceSessionEndsItsDaemonSessionWhenReleased) {
  EXPECT_EQ(shown_error(QuvDriver::open_service_session("   ", pipe::ClientKind::unknown)),
            "invalid SDK configuration: socket_path must not be empty");
  Service service;
  // Two rounds, so that the labels of two separate handles can be compared.
  for (int i = 0; i < 2; ++i) {
    auto driver = QuvDriver::open_service_session(service.socket, pipe::ClientKind::unknown);
    ASSERT_TRUE(driver) << driver.error().display();
    // A copy shares the session with the original: each round has two handles but sends one
    // "session_end", when the last of them goes.
    const QuvDriver copy = *driver;
    ASSERT_TRUE(run_to_end([&] { return copy.metadata(); }));
  }
  std::vector<std::string> shown;
  std::vector<std::string> labels;
  // Reads the raw lines instead of using methods(), because the client kind and the session label
  // are needed too.
  std::istringstream lines(service.peer.read_all());
  for (std::string line; std::getline(lines, line);) {
    auto request = velmoran::json::parse_tree(line);
    ASSERT_TRUE(request) << line;
    const auto& o = request->as_object();
    const std::string method(o.at("method").as_string());
    shown.push_back(method);
    if (method != "session_end") continue;
    EXPECT_EQ(o.at("client_kind"), "unknown");
    labels.emplace_back(o.at("session_id").as_string());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"metadata", "session_end", "metadata", "session_end"}));
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_NE(labels[0], labels[1]);
  // "sdk-" takes 4 of the 40 characters, which leaves 36 for the part that differs between
  // handles.
  for (const auto& label : labels) EXPECT_TRUE(label.starts_with("sdk-") && label.size() == 40) << label;
}

TEST(TrustedService, OptionsReadAsTheirWriterWritesThem) {
  const TrustedSessionOptions options{"agent", policy::PermissionMode::bounded, 600, 60, std::nullopt, "/m"};
  // Members are written in sorted order, and the path that was not given is written as null
  // instead of being left out.
  EXPECT_EQ(velmoran::json::write_sorted(trusted_session_options_json(options)),
            R"({"bounded_manifest_path":"/m","capability_manifest_path":null,"idle_ttl_seconds":60,"mode":"bounded",)"
            R"("public_session":"agent","ttl_seconds":600})");
  // The text of a row and whether it reads. The order of members is free, an array by position
  // works, and an unknown member is passed over, where the C entry refuses one. "autonomous" is
  // refused here although the C entry takes it, as are negative, fractional, absent and repeated
  // members.
  const std::pair<const char*, bool> cases[] = {
      {R"({"public_session":"agent","mode":"bounded","ttl_seconds":600,"idle_ttl_seconds":60,"capability_manifest_path":null,"bounded_manifest_path":"/m"})", true},
      {R"({"bounded_manifest_path":"/m","idle_ttl_seconds":60,"ttl_seconds":600,"mode":"bounded","public_session":"agent","extra":1})", true},
      {R"(["agent","bounded",600,60,null,"/m"])", true},
      {R"({"public_session":"agent","mode":"autonomous","ttl_seconds":600,"idle_ttl_seconds":60,"bounded_manifest_path":"/m"})", false},
      {R"({"public_session":"agent","mode":"bounded","ttl_seconds":-1,"idle_ttl_seconds":60,"bounded_manifest_path":"/m"})", false},
      {R"({"public_session":"agent","mode":"bounded","ttl_seconds":6.5,"idle_ttl_seconds":60,"bounded_manifest_path":"/m"})", false},
      {R"({"public_session":"agent","mode":"bounded","idle_ttl_seconds":60,"bounded_manifest_path":"/m"})", false},
      {R"({"public_session":"agent","public_session":"b","mode":"bounded","ttl_seconds":600,"idle_ttl_seconds":60,"bounded_manifest_path":"/m"})", false},
  };
  for (const auto& [text, reads] : cases) {
    auto read = velmoran::json::read_text<TrustedSessionOptions>(text);
    EXPECT_EQ(read.has_value(), reads) << text;
    // A row that was read against expectation has already failed above and has no options to
    // compare with.
    if (read && reads) {
      EXPECT_EQ(*read, options) << text;
    }
  }
}

// What the daemon answers, or that none is there, decides the text; with no
// daemon, nothing but the compatibility read is tried.
TEST(TrustedService, ListAndCallFaultsKeepTheirTexts) {
  {
    velmoran::test_support::TempDir dir;
    // Inside a fresh directory, so nothing can be listening there.
    const std::string socket = (dir.path() / "none.sock").string();
    QuvDriver driver = QuvDriver::trusted_service(socket, "s1", std::nullopt);
    for (const auto& failed : {run_to_end([&] { return driver.list_driver_tools(); }).error(),
                               SdkError(run_to_end([&] { return driver.metadata(); }).error())}) {
      const auto* transport = std::get_if<SdkError::Transport>(&failed.kind);
      ASSERT_TRUE(transport) << failed.display();
      EXPECT_EQ(transport->socket_path, socket);
      // The wording comes from the system, so it only has to be there.
      EXPECT_FALSE(transport->reason.empty());
    }
  }
  {
    Service bare({"--list", "bare"});
    QuvDriver driver = QuvDriver::trusted_service(bare.socket, "s1", std::nullopt);
    // A list reply without a result reads as null and not as an error.
    EXPECT_EQ(run_to_end([&] { return driver.list_driver_tools(); }).value(), "null");
    const auto rejected = run_to_end([&] { return driver.call("rejected", object{}); });
    ASSERT_FALSE(rejected);
    // A refused call is an error of the tool, named in its own member, apart from errors of the
    // daemon or the transport.
    const auto* tool = std::get_if<SdkError::Tool>(&rejected.error().kind);
    ASSERT_TRUE(tool) << rejected.error().display();
    EXPECT_EQ(tool->tool, "rejected");
    EXPECT_EQ(tool->message, "daemon rejected the request");
  }
  // The mode handed to the script and the text that must come of it: one daemon gives no message
  // and gets a default, the other's message is passed on.
  const std::pair<const char*, const char*> refusals[] = {
      {"refused", "invalid daemon response: list request failed"},
      {"no tools here", "invalid daemon response: no tools here"},
  };
  for (const auto& [mode, text] : refusals) {
    Service service({"--list", mode});
    QuvDriver driver = QuvDriver::trusted_service(service.socket, "s1", std::nullopt);
    EXPECT_EQ(shown_error(run_to_end([&] { return driver.list_driver_tools(); })), text) << mode;
  }
}

// The methods read at the end are the real proof: one resume after the drop, placed before the
// next call, and one end for two.
TEST(TrustedService, SessionResumesAfterADropAndEndsOnce) {
  Service service;
  QuvDriver driver = QuvDriver::trusted_service(service.socket, "s1", std::nullopt);
  auto session = driver.bind_trusted_session(session_options());
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", R"({"x":1})"); })), R"(ok get_config {"x":1})");
  // The connection is lost after the call was sent, so its outcome is Unknown. It is not sent
  // again: "drop" appears once in the list below.
  EXPECT_EQ(shown(run_to_end([&] { return session->call("drop", "{}"); })),
            "driver action was interrupted (Unknown): trusted service connection closed");
  // First call after the drop, so it resumes the session before it is sent. A refusal by the
  // daemon leaves the connection usable, as the next call needs no resume.
  EXPECT_EQ(shown(run_to_end([&] { return session->call("refuse", "{}"); })), "refuse failed: not allowed here");
  EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", "{}"); })), "ok get_config {}");
  session->end();
  session->end();
  EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", "{}"); })), "the Quv Driver SDK has been shut down");
  EXPECT_EQ(service.methods(),
            (std::vector<std::string>{"metadata", "trusted_session_begin", "trusted_session_call get_config",
                                      "trusted_session_call drop", "trusted_session_resume",
                                      "trusted_session_call refuse", "trusted_session_call get_config",
                                      "trusted_session_end"}));
}

TEST(TrustedService, AReplyCutShortBreaksTheCallAndAnEmptyCredentialTheBind) {
  Service service;
  QuvDriver driver = QuvDriver::trusted_service(service.socket, "s1", std::nullopt);
  auto session = driver.bind_trusted_session(session_options());
  ASSERT_TRUE(session) << session.error().display();
  // The reply stops in the middle of its JSON, so what the call did cannot be known.
  const auto cut = run_to_end([&] { return session->call("cut", "{}"); });
  ASSERT_FALSE(cut);
  const auto* interrupted = std::get_if<SdkError::ActionInterrupted>(&cut.error().kind);
  ASSERT_TRUE(interrupted) << cut.error().display();
  EXPECT_EQ(interrupted->completion, CompletionState::Unknown);
  EXPECT_TRUE(interrupted->reason.starts_with("parse trusted service response: ")) << interrupted->reason;
  // Resumes on a new connection and works; the broken reply cost only the call it belonged to.
  EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", "{}"); })), "ok get_config {}");
  // A reply that is not UTF-8 breaks the stream as a failed read does.
  EXPECT_EQ(shown(run_to_end([&] { return session->call("latin1", "{}"); })),
            "driver action was interrupted (Unknown): read trusted service response: stream did not contain valid "
            "UTF-8");
  EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", "{}"); })), "ok get_config {}");
  session->end();
  EXPECT_EQ(service.methods(),
            (std::vector<std::string>{"metadata", "trusted_session_begin", "trusted_session_call cut",
                                      "trusted_session_resume", "trusted_session_call get_config",
                                      "trusted_session_call latin1", "trusted_session_resume",
                                      "trusted_session_call get_config", "trusted_session_end"}));

  // Begins a session but hands out an empty credential. Without one the session could not be
  // resumed after a loss, so the bind is refused at once.
  Service empty({"--begin-credential", ""});
  QuvDriver unbound = QuvDriver::trusted_service(empty.socket, "s1", std::nullopt);
  EXPECT_EQ(shown_error(unbound.bind_trusted_session(session_options())),
            "invalid daemon response: trusted service bind omitted resume credential");
}

TEST(TrustedService, AnInterruptCutsTheRunningCallAndTheNextOneResumes) {
  Service service;
  QuvDriver driver = QuvDriver::trusted_service(service.socket, "s1", std::nullopt);
  auto session = driver.bind_trusted_session(session_options());
  ASSERT_TRUE(session) << session.error().display();
  session->interrupt();  // nothing runs: nothing is cut
  // Cut only once the service has the call: one cut while the request is
  // still being written ends the call before it reached the service.
  const auto hang_arrived = [&] { service.wait_for(R"("name":"hang")"); };
  // The wait runs on the interrupting thread, the only one that reads the service's output until
  // the call has returned.
  EXPECT_EQ(shown(interrupted_while(*session, [&] { return session->call("hang", "{}"); }, hang_arrived)),
            "driver action was interrupted (Unknown): trusted service connection closed");
  EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", "{}"); })), "ok get_config {}");
  session->end();
  // The early interrupt left no trace, for the first call goes out without a resume. Only the call
  // after the cut one needs it.
  EXPECT_EQ(service.methods(),
            (std::vector<std::string>{"metadata", "trusted_session_begin", "trusted_session_call hang",
                                      "trusted_session_resume", "trusted_session_call get_config",
                                      "trusted_session_end"}));
}

TEST(TrustedService, ResumeRefusals) {
  // How often each refusal is met with another try: "unavailable or already used" is asked 21
  // times, one attempt and 20 repeats, while "expired" is final at the first.
  struct Case {
    std::string refusal;
    std::size_t resumes;
  } cases[] = {{"trusted session resume credential is unavailable or already used", 21},
               {"trusted session resume credential expired", 1}};
  for (const auto& c : cases) {
    Service service({"--refuse-resume", c.refusal});
    QuvDriver driver = QuvDriver::trusted_service(service.socket, "s1", std::nullopt);
    auto session = driver.bind_trusted_session(session_options());
    ASSERT_TRUE(session);
    (void)run_to_end([&] { return session->call("drop", "{}"); });
    // The dropped call before it lost the connection, so this one has to resume first and fails
    // with the daemon's refusal.
    EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", "{}"); })),
              "daemon transport error on " + service.socket + ": " + c.refusal);
    // The credential is gone: nothing more reaches the daemon.
    EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", "{}"); })), "the Quv Driver SDK has been shut down");
    const auto methods = service.methods();
    EXPECT_EQ(static_cast<std::size_t>(std::count(methods.begin(), methods.end(), "trusted_session_resume")),
              c.resumes);
    // Nothing follows the last resume: neither the call that waited for it nor the one made
    // afterwards was sent.
    EXPECT_EQ(methods.back(), "trusted_session_resume");
  }
}

// A last reply cut off by the end of the stream before its line feed is
// still the reply; the call after it finds the connection gone and the one
// after that resumes.
TEST(TrustedService, AReplyEndedByTheStreamIsStillRead) {
  Service service;
  QuvDriver driver = QuvDriver::trusted_service(service.socket, "s1", std::nullopt);
  auto session = driver.bind_trusted_session(session_options());
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(shown(run_to_end([&] { return session->call("unterminated", "{}"); })), "ok unterminated");
  const auto gone = run_to_end([&] { return session->call("get_config", "{}"); });
  ASSERT_FALSE(gone);
  // Only the kind and the completion state are checked; how a dead connection shows itself is left
  // open.
  const auto* interrupted = gone.error().as<SdkError::ActionInterrupted>();
  ASSERT_TRUE(interrupted) << gone.error().display();
  EXPECT_EQ(interrupted->completion, CompletionState::Unknown);
  EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", "{}"); })), "ok get_config {}");
}

// Only an explicit end tells the daemon; a session let go of sends nothing.
TEST(TrustedService, ASessionDroppedWithoutItsEndSendsNothing) {
  Service service;
  {
    // In a block of its own, so the session and the driver are destroyed before the service's
    // record is read.
    QuvDriver driver = QuvDriver::trusted_service(service.socket, "s1", std::nullopt);
    auto session = driver.bind_trusted_session(session_options());
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(shown(run_to_end([&] { return session->call("get_config", "{}"); })), "ok get_config {}");
  }
  EXPECT_EQ(service.methods(),
            (std::vector<std::string>{"metadata", "trusted_session_begin", "trusted_session_call get_config"}));
}

// ---- remote ----

// Answers every envelope in-process: "echo" calls give their arguments
// back; replies for another request are the test's choice.
class LoopbackCarrier final : public Carrier {
 public:
  // Makes replies bear the id "other" instead of the request's, which the client has to notice.
  bool wrong_id = false;
  std::optional<std::string> close_failure;
  // Counts attempts, a failing one included.
  int closes = 0;
  std::vector<std::string> operations;

  asio::awaitable<SdkResult<EnvelopeCapabilities>> capabilities() override { co_return EnvelopeCapabilities{}; }
  asio::awaitable<velmoran::Result<DriverReplyEnvelope>> exchange(DriverRequestEnvelope e) override {
    operations.push_back(e.operation);
    DriverReplyEnvelope reply;
    reply.request_id = wrong_id ? "other" : e.request_id;
    reply.ok = true;
    if (e.operation == "list") reply.result = object{{"tools", boost::json::array{}}};
    // An incomplete record on purpose, so that the client's reading of metadata has something to
    // refuse.
    if (e.operation == "metadata") reply.result = object{{"driver_version", "1"}};
    if (e.operation == "call") {
      // The text is the name of the called tool. The name is dereferenced unchecked, so a call
      // envelope must carry one.
      reply.result = object{{"content", boost::json::array{object{{"type", "text"}, {"text", *e.name}}}}};
    }
    co_return reply;
  }
  asio::awaitable<void> cancel(std::string) override { co_return; }
  asio::awaitable<velmoran::Result<void>> close() override {
    // Counted before the failure is looked at, so a second attempt after a failed close would
    // show.
    ++closes;
    if (close_failure) co_return velmoran::fail(*close_failure);
    co_return velmoran::Result<void>{};
  }
};

TEST(RemoteDriver, ListsReadsCallsAndClosesOnce) {
  auto carrier = std::make_shared<LoopbackCarrier>();
  QuvDriver driver = QuvDriver::remote(carrier);
  EXPECT_EQ(run_to_end([&] { return driver.list_driver_tools(); }).value(), R"({"tools":[]})");
  // Read, never compared: a record that is no DriverMetadata is refused.
  const std::string metadata = shown_error(run_to_end([&] { return driver.metadata(); }));
  EXPECT_TRUE(metadata.starts_with("invalid daemon response: remote Driver returned invalid metadata: ")) << metadata;
  EXPECT_EQ(shown(run_to_end([&] { return driver.call("get_config", object{}); })), "ok get_config");
  // The first 50 characters are exactly the expected start; the rest of the message is left open.
  EXPECT_EQ(shown_error(driver.bind_trusted_session(session_options())).substr(0, 50),
            "invalid SDK configuration: remote trusted sessions");
  // Set only now, so that the calls above run with matching ids and the next one alone is
  // mismatched.
  carrier->wrong_id = true;
  EXPECT_EQ(shown(run_to_end([&] { return driver.call("get_config", object{}); })),
            "invalid daemon response: remote Driver response identity mismatch");
  EXPECT_TRUE(run_to_end([&] { return driver.shutdown(); }));
  // Shutting down again succeeds without closing the carrier a second time, unlike a private
  // worker's handle, which reports an error.
  EXPECT_TRUE(run_to_end([&] { return driver.shutdown(); }));
  EXPECT_EQ(carrier->closes, 1);
  // The mismatched call was exchanged and only its reply refused. The bind and the shutdowns
  // appear nowhere, since they send no envelope.
  EXPECT_EQ(carrier->operations, (std::vector<std::string>{"list", "metadata", "call", "call"}));
}

// A carrier that fails to close fails the shutdown; the client stays closed
// and the carrier is not closed again.
TEST(RemoteDriver, AFailedCloseIsTheShutdownsError) {
  auto carrier = std::make_shared<LoopbackCarrier>();
  carrier->close_failure = "connection reset by peer";
  QuvDriver driver = QuvDriver::remote(carrier);
  EXPECT_EQ(shown_error(run_to_end([&] { return driver.shutdown(); })), "remote Driver error: connection reset by peer");
  // Succeeds although the first shutdown failed: the client counts as closed from the first
  // attempt, and the carrier's error is reported once.
  EXPECT_TRUE(run_to_end([&] { return driver.shutdown(); }));
  EXPECT_EQ(carrier->closes, 1);
}

}  // namespace
}  // namespace quv::sdk
