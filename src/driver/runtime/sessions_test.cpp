/*
 * Drives the real tool pipeline against a registry the test owns, and checks how sessions are
 * started, owned, ended, revived and listed, and what state goes with them. Time is split in two:
 * `at` ages the sessions, and the manual reaper clock sets off the passes that end them, so
 * idleness needs both moved. A call is a coroutine on the fixture's io_context, either run to its
 * end or stepped by hand while another is held in flight. Checks made outside the pipeline put the
 * runtime's prefix before a session's name. The tests after the fixture's use fixed records and
 * runtimes built in a temporary home.
 */
#include "driver/runtime/sessions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/test_support.hpp"
#include "driver/authorization/consent_store.hpp"
#include "driver/browser/engine.hpp"
#include "driver/browser/grants.hpp"
#include "driver/browser/testing/sim_platform.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/recording/recorder.hpp"
#include "driver/runtime/direct_runtime.hpp"
#include "driver/sessions/tools.hpp"
#include "driver/snapshots/session_marks.hpp"

namespace quv::runtime {
namespace {

using namespace std::chrono_literals;
using boost::json::parse;
using boost::json::value;

// The agent cursor's glide waits here until the test lets it finish, so a
// call can be held in flight.
class HeldPointer final : public input::PointerPlatform {
 public:
  std::optional<std::string> set_cursor_pos(std::int32_t, std::int32_t) override { return std::nullopt; }
  void record_cursor_position(std::string_view, double, double) override {}
  void unpin_cursor(std::string_view) override {}
  // With `hold` unset this returns at once, so ordinary moves finish without waiting. With it set,
  // the call stays suspended on a one-hour timer until the test cancels it.
  boost::asio::awaitable<void> animate_cursor_to(std::string, double, double) override {
    if (!hold) co_return;
    gliding = true;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    // The timer lives in this coroutine's frame, so the pointer is valid only while `gliding` is
    // true. Both are set before the wait suspends, so a test that sees `gliding` between two
    // run_one calls can use `wake`.
    wake = &timer;
    boost::system::error_code ignored;
    // Cancelling completes the wait with an error; redirecting it into a variable keeps it from
    // being thrown, and the move goes on to succeed.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));  // cancelled: done
    wake = nullptr;
    gliding = false;
  }
  bool hold = false;
  bool gliding = false;
  boost::asio::steady_timer* wake = nullptr;
};

// One call and the answer expected of it. An empty text asks only that the call succeed.
struct Step {
  std::string transport;
  std::string tool;
  std::string arguments;
  std::string text;  // the first text of the answer
};

struct RuntimeSessions : ::testing::Test {
  boost::asio::io_context io;
  // The registry's time. It stands still until a test moves it, so sessions age by exact amounts.
  sessions::Instant at = sessions::Instant{} + 1000s;
  // The clock reads `at` at each query, so `at` is declared first and must stay ahead of the
  // registry.
  sessions::Registry registry{[this] { return at; }};
  std::shared_ptr<HeldPointer> pointer = std::make_shared<HeldPointer>();
  std::shared_ptr<velmoran::test_support::ManualClock> reaper = std::make_shared<velmoran::test_support::ManualClock>();
  // Declared after the registry it was given a pointer to, so it is destroyed first and can still
  // end its sessions there.
  std::shared_ptr<DirectRuntime> runtime;
  std::string scope;
  std::shared_ptr<browser::BrowserPlatform> browser_platform;  // none: Linux's

  // Sessions here expire after 60 idle seconds. A test that needs other options resets the
  // runtime, sets what it needs and calls this again; the registry and its clock stay the same.
  void SetUp() override {
    ::setenv("QUV_DRIVER_RS_SESSION_IDLE_TTL_SECS", "60", 1);
    DirectRuntimeOptions options;
    options.not_interactive_reason = [] { return std::optional<std::string>(); };
    options.session_registry = &registry;
    options.pointer = pointer;
    options.embedded = true;
    options.reaper_clock = reaper;
    options.browser_platform = browser_platform;
    auto made = create_direct_runtime(std::move(options));
    ASSERT_TRUE(made) << made.error().message;
    runtime = std::move(*made);
    // The prefix the runtime puts before its session keys: "work" in a call is scope + "work" in
    // the registry.
    scope = runtime->engine()->prefix();
  }

  // Only queues the call: nothing runs until the test runs `io`. This is what lets a test have two
  // calls open at once.
  std::future<std::optional<engine::ToolResult>> start(const std::string& transport, std::string tool,
                                                       const std::string& arguments) {
    engine::CallOptions options;
    options.transport_session_id = transport;
    return boost::asio::co_spawn(io, engine::call_tool(runtime->engine(), std::move(tool), parse(arguments), options),
                                 boost::asio::use_future);
  }
  // Runs one call to its end, along with any other work still queued on `io`. It must not be used
  // while a glide is held, as run would then wait for the one-hour timer.
  engine::ToolResult call(const std::string& transport, std::string tool, const std::string& arguments) {
    auto done = start(transport, std::move(tool), arguments);
    // An io_context that has run out of work counts as stopped, and run would return at once
    // without this.
    io.restart();
    io.run();
    auto result = done.get();
    EXPECT_TRUE(result);
    return result ? std::move(*result) : engine::ToolResult{};
  }
  // The text without the recovery hint's line.
  static std::string text_of(const engine::ToolResult& r) {
    if (!r.first_text()) return std::string();
    const std::string& all = *r.first_text();
    // Without a hint, find gives npos and substr keeps the whole text.
    return all.substr(0, all.find("\nNext: "));
  }
  // A step without a text must succeed; one with a text must answer it.
  static void expect(const Step& s, const engine::ToolResult& r) {
    if (s.text.empty()) {
      EXPECT_FALSE(r.error()) << s.transport << " " << s.tool << " " << s.arguments << ": " << text_of(r);
    } else {
      // Compares the text alone, so a step that expects a refusal names its exact words.
      EXPECT_EQ(text_of(r), s.text) << s.transport << " " << s.tool << " " << s.arguments;
    }
  }
};

TEST_F(RuntimeSessions, AgentCursorEnableGoesThroughThePipelineIntoTheRegistry) {
  // The call has not started the session first: naming "work" in an action is enough to create it.
  EXPECT_EQ(text_of(call(":mcp-A", "set_agent_cursor_enabled", R"({"session":"work","enabled":false})")),
            "Agent cursor for session 'work' disabled.");
  const auto record = runtime->cursors()->get(scope + "work");  // cursor keys are the runtime's own
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->settings.enabled);
  // "enabled" has no default: leaving it out is an error, not a request to turn the cursor on.
  EXPECT_TRUE(call(":mcp-A", "set_agent_cursor_enabled", R"({"session":"work"})").error());
}

// get_session only reads. A connection's own session that no call has
// started yet is not attached; a labelled one it cannot see is hidden, as
// another connection's is.
TEST_F(RuntimeSessions, GetSessionDescribesOnlyALiveSessionOfTheCallersConnection) {
  const std::string hidden = "session is not visible to this transport";
  const std::string unattached = "no implicit session is attached to this transport";
  // The steps depend on their order. The unnamed session exists only after the move, which is why
  // {} is refused before it. Afterwards "" finds that session while "default" does not, and
  // unknown keys such as "extra" are ignored.
  const Step steps[] = {
      {":mcp-A", "get_session", R"({})", unattached},
      {":mcp-A", "get_session", R"({"session":""})", unattached},
      {":mcp-A", "get_session", R"({"session":"work"})", hidden},
      {":mcp-A", "move_cursor", R"({"x":1,"y":2})", ""},
      {":mcp-A", "get_session", R"({"session":"","extra":1,"_extra":2})", "Session is active."},
      {":mcp-A", "get_session", R"({"session":"default"})", unattached},
      {":mcp-B", "start_session", R"({"session":"work"})", "✅ Session 'work' is active."},
      {":mcp-A", "get_session", R"({"session":"work"})", hidden},
  };
  for (const auto& s : steps) {
    auto r = call(s.transport, s.tool, s.arguments);
    expect(s, r);
    // The two refusals differ in their words but share one code, so a client can test the code
    // alone.
    if (r.error()) {
      ASSERT_TRUE(r.structured) << s.arguments;
      EXPECT_EQ(r.structured->at("code"), "session_not_started") << s.arguments;
    }
  }
  // The move above started the connection's unnamed session, and the row marks it as implicit.
  auto row = call(":mcp-A", "get_session", R"({})");
  ASSERT_TRUE(row.structured);
  EXPECT_EQ(row.structured->at("implicit"), true);
  // A value of the wrong type is refused before any session is looked up, with a code of its own
  // and the tool's name.
  auto bad = call(":mcp-A", "get_session", R"({"session":5})");
  ASSERT_TRUE(bad.error());
  EXPECT_TRUE(text_of(bad).starts_with("get_session: invalid arguments")) << text_of(bad);
  ASSERT_TRUE(bad.structured);
  EXPECT_EQ(bad.structured->at("code"), "invalid_arguments");
  EXPECT_EQ(bad.structured->at("tool"), "get_session");
}

TEST_F(RuntimeSessions, ConnectionsOwnAdoptEndAndReviveTheirSessions) {
  const std::string elsewhere =
      "session 'work' is live on another connection (mcp_stdio); make this call from that connection, or use a new "
      "session label here";
  const std::string ended =
      "session 'work' has ended; call start_session with session 'work' to start it again, or use a new session "
      "label";
  // While A's connection is live, B can neither use nor see "work". B's end_session still answers
  // as a success, and the last step shows that A's session was left alone.
  const Step before[] = {
      {":mcp-A", "start_session", R"({"session":"work"})", "✅ Session 'work' is active."},
      {":mcp-A", "move_cursor", R"({"session":"work","x":1,"y":2})", ""},
      {":mcp-B", "move_cursor", R"({"session":"work","x":1,"y":2})", elsewhere},
      {":mcp-B", "get_session", R"({"session":"work"})", "session is not visible to this transport"},
      {":mcp-B", "end_session", R"({"session":"work"})", "✅ Session 'work' ended."},  // not B's: unchanged
      {":mcp-A", "get_session", R"({"session":"work"})", "Session is active."},
  };
  for (const auto& s : before) {
    auto r = call(s.transport, s.tool, s.arguments);
    expect(s, r);
    // Only the refused move carries a refusal object, which names the kind of connection that owns
    // the session.
    if (s.text == elsewhere) {
      EXPECT_EQ(r.structured->at("refusal").at("owner_transport"), "mcp_stdio");
    }
  }
  // A's connection goes: B adopts the session, which then ends on B's request.
  EXPECT_EQ(runtime->sessions().release_transport_sessions(scope + ":mcp-A"), 1u);
  // Ownership outlasts the end. After B has adopted and ended "work", a plain move is refused for
  // both connections, A may not start it again, and B may. An unnamed session ends in the same
  // way, and its refusal has words of its own because there is no label to give.
  const Step after[] = {
      {":mcp-B", "move_cursor", R"({"session":"work","x":3,"y":4})", ""},
      {":mcp-B", "get_session", R"({"session":"work"})", "Session is active."},
      {":mcp-B", "end_session", R"({"session":"work"})", "✅ Session 'work' ended."},
      {":mcp-B", "move_cursor", R"({"session":"work","x":3,"y":4})", ended},
      {":mcp-A", "move_cursor", R"({"session":"work","x":3,"y":4})", ended},
      {":mcp-A", "start_session", R"({"session":"work"})", "session is not available to this transport"},
      {":mcp-B", "start_session", R"({"session":"work"})", "✅ Session 'work' is active."},
      {":mcp-C", "move_cursor", R"({"x":1,"y":1})", ""},
      {":mcp-C", "end_session", R"({})", "✅ Session 'implicit' ended."},
      {":mcp-C", "move_cursor", R"({"x":1,"y":1})",
       "this transport's unnamed session has ended; call start_session without a session label to start a new one"},
  };
  for (const auto& s : after) {
    auto r = call(s.transport, s.tool, s.arguments);
    expect(s, r);
    // The one start that succeeds here is B's, and it must say that it revived an ended session
    // and did not make a new one.
    if (s.tool == "start_session" && !r.error()) {
      EXPECT_EQ(r.structured->at("revived"), true);
    }
  }
  // C's unnamed session has ended and so is not among the live rows. The one left is "work", now
  // under B's key.
  auto rows = registry.snapshot_sessions(scope);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].owner_transport, scope + ":mcp-B");
}

TEST_F(RuntimeSessions, AnEndDuringACallInFlightWaitsForItsRelease) {
  ASSERT_FALSE(call(":mcp-A", "start_session", R"({"session":"work"})").error());
  // Set after the session was started, so the next move is the one that stays open.
  pointer->hold = true;
  auto moving = start(":mcp-A", "move_cursor", R"({"session":"work","x":5,"y":5})");
  // The call above left `io` stopped, so it must be restarted before it is stepped by hand.
  io.restart();
  while (!pointer->gliding) io.run_one();
  // The end is asked for while the move still holds the session. It is stepped with run_one, as
  // run would not return before the held timer fires.
  auto ending = start(":mcp-A", "end_session", R"({"session":"work"})");
  while (ending.wait_for(0s) != std::future_status::ready) io.run_one();
  auto pending = *ending.get();
  // The end does not wait for the move: it answers at once with a pending code, and the session
  // goes on existing in the "ending" state that the listing shows below.
  EXPECT_EQ(text_of(pending),
            "Session is ending after its in-flight action completes; retry end_session for final cleanup status.");
  EXPECT_EQ(pending.structured->at("code"), "session_cleanup_pending");
  EXPECT_EQ(pending.structured->at("cleanup_in_progress"), true);
  auto listed = start(":mcp-A", "list_sessions", R"({})");
  while (listed.wait_for(0s) != std::future_status::ready) io.run_one();
  EXPECT_EQ(listed.get()->structured->at("sessions").at(0).at("state"), "ending");
  // Cancelling the timer lets the move finish, and with it the last hold on the session is
  // released. Run then returns, as nothing is left to wait for.
  pointer->wake->cancel();
  io.run();
  EXPECT_FALSE(moving.get()->error());
  // The release completed the end without a further request: the session is now in the table of
  // ended ones. The retry that follows only reports the final status.
  EXPECT_TRUE(registry.session_table_contains(scope + "work"));
  EXPECT_EQ(text_of(call(":mcp-A", "end_session", R"({"session":"work"})")), "✅ Session 'work' ended.");
}

TEST_F(RuntimeSessions, AnEndWhoseHookFailsSaysWhichAndARetryFinishesIt) {
  bool failing = true;
  // A hook reports failure by returning a text and success by returning nothing. It refers to the
  // local flag, so it must be unregistered before the test returns.
  const auto hook = registry.register_session_end_hook(
      "held_state", [&](const std::string&) -> std::optional<std::string> {
        if (failing) return "SENTINEL the hook's own words";
        return std::nullopt;
      });
  ASSERT_FALSE(call(":mcp-A", "start_session", R"({"session":"work"})").error());
  auto partial = call(":mcp-A", "end_session", R"({"session":"work"})");
  EXPECT_EQ(text_of(partial), "Session ended, but one or more cleanup hooks failed; retry end_session.");
  ASSERT_TRUE(partial.structured);
  // Comparing the whole object shows that the hook's own text is kept out: the answer names the
  // hook and gives a fixed "cleanup failed" in place of the sentinel.
  EXPECT_EQ(*partial.structured, parse(R"({"code":"session_cleanup_partial","session":"work","cleanup_complete":false,
      "cleanup_in_progress":false,"failed_hooks":[{"hook":"held_state","error":"cleanup failed"}]})"));
  failing = false;
  // The session has already ended, yet its end can be asked for again, and with the hook now
  // succeeding the answer is the plain success.
  EXPECT_EQ(text_of(call(":mcp-A", "end_session", R"({"session":"work"})")), "✅ Session 'work' ended.");
  registry.unregister_cleanup_hook(hook);
}

// The user's browser that a session's grant changed is restored when it
// ends. A restore that fails is the browser hook's own failure, and the
// retry runs it again.
TEST_F(RuntimeSessions, AFailedRestoreOfTheUsersBrowserFailsTheBrowserHookAndTheRetryRedoesIt) {
  // The first runtime must go before SetUp builds one with the simulated browser, as both use the
  // same registry.
  runtime.reset();
  auto sim = std::make_shared<browser::testing::SimBrowserPlatform>();
  // One failure is listed: the first cleanup uses it up, and the second succeeds.
  sim->cleanup_failures = {"could not restore the setting"};
  browser_platform = sim;
  SetUp();
  ASSERT_FALSE(call(":mcp-A", "start_session", R"({"session":"work"})").error());
  browser::GrantApproval approval;
  approval.window_id = 7;
  approval.fingerprint = {4000, 1, std::optional(sim->executable)};
  approval.remote_debugging_enabled = true;
  // The grant is put straight into the browser engine under the session's full key, so no consent
  // step takes part in this test.
  browser::record_browser_grant(*runtime->browser(), scope + "work", std::nullopt, 4000, std::move(approval),
                                policy::PermissionMode::standard);
  auto partial = call(":mcp-A", "end_session", R"({"session":"work"})");
  ASSERT_TRUE(partial.structured);
  // The failure is reported under the browser hook alone, and the simulated platform's own message
  // is not passed on.
  EXPECT_EQ(partial.structured->at("failed_hooks"), parse(R"([{"hook":"browser_state","error":"cleanup failed"}])"));
  EXPECT_EQ(text_of(call(":mcp-A", "end_session", R"({"session":"work"})")), "✅ Session 'work' ended.");
  // Window 7 appears twice: once for the failed restore and once for the retry. A retry that only
  // marked the session as cleaned would leave one entry.
  EXPECT_EQ(sim->cleaned_windows, (std::vector<std::uint64_t>{7, 7}));
}

TEST_F(RuntimeSessions, TheReaperReclaimsAnIdleSessionAndItsOwnerRevivesIt) {
  ASSERT_FALSE(call(":mcp-A", "move_cursor", R"({"session":"idle","x":1,"y":1})").error());
  ASSERT_FALSE(call(":mcp-A", "move_cursor", R"({"session":"busy","x":1,"y":1})").error());
  // Turning the cursor off gives each session a cursor record, whose removal can be checked later.
  for (const char* session : {"idle", "busy"}) {
    ASSERT_FALSE(call(":mcp-A", "set_agent_cursor_enabled",
                      std::string(R"({"enabled":false,"session":")") + session + "\"}").error());
  }
  // Both sessions were last used at 1000 s. "busy" is used again at 1059 s, and the clock then
  // goes to 1061 s: "idle" has been unused for 61 s, over the limit of 60, and "busy" for 2 s.
  at += 59s;
  ASSERT_FALSE(call(":mcp-A", "move_cursor", R"({"session":"busy","x":1,"y":1})").error());
  at += 2s;
  reaper->advance(30s);  // the runtime's reaper passes once
  // This table lists ended sessions, so true means reclaimed and false means still live.
  EXPECT_TRUE(registry.session_table_contains(scope + "idle"));
  EXPECT_FALSE(registry.session_table_contains(scope + "busy"));
  // The idle session's cursor went with it; the live one's stays.
  EXPECT_FALSE(runtime->cursors()->get(scope + "idle"));
  EXPECT_TRUE(runtime->cursors()->get(scope + "busy"));
  // After an idle end the owner still counts: B is told that the session has ended, while the same
  // move from A revives it without a start_session.
  EXPECT_EQ(text_of(call(":mcp-B", "move_cursor", R"({"session":"idle","x":1,"y":1})")),
            "session 'idle' has ended; call start_session with session 'idle' to start it again, or use a new "
            "session label");
  EXPECT_FALSE(call(":mcp-A", "move_cursor", R"({"session":"idle","x":1,"y":1})").error());
  // Reviving takes the session out of the table of ended ones.
  EXPECT_FALSE(registry.session_table_contains(scope + "idle"));
  // The runtime's end ends and forgets its sessions.
  runtime.reset();
  EXPECT_TRUE(registry.snapshot_sessions().empty());
  EXPECT_FALSE(registry.session_table_contains(scope + "idle"));
}

// A pass says how many of the runtime's sessions it ended, and a pass that
// ends none says nothing.
TEST_F(RuntimeSessions, AReaperPassLogsOnlyTheSessionsItEnded) {
  velmoran::log::Capture logged;
  // Counts exact matches of the message, so the captured log may hold other lines without changing
  // the result.
  const auto reclaim_logs = [&] {
    return std::ranges::count(logged.messages(), std::string("idle-TTL reclaimed runtime-owned sessions"));
  };
  for (const char* session : {"a", "b"}) {
    const std::string arguments = std::string(R"({"session":")") + session + R"(","x":1,"y":1})";
    ASSERT_FALSE(call(":mcp-A", "move_cursor", arguments).error());
  }
  // Neither session has aged, as `at` has not moved: the pass runs and must stay silent.
  reaper->advance(30s);  // used just now
  EXPECT_EQ(reclaim_logs(), 0);
  at += 61s;
  reaper->advance(30s);
  // Both sessions end in the same pass, which writes one line for the two and not one for each.
  EXPECT_TRUE(registry.ended_for_idleness(scope + "a") && registry.ended_for_idleness(scope + "b"));
  ASSERT_EQ(reclaim_logs(), 1);
  const auto messages = logged.messages();
  // Field names are kept in step with the messages, so the position of the message finds its
  // fields.
  const auto at_log = std::ranges::find(messages, std::string("idle-TTL reclaimed runtime-owned sessions"));
  // "count" is the only field, so the line does not name the sessions it ended.
  EXPECT_EQ(logged.field_names()[at_log - messages.begin()], std::vector<std::string>{"count"});
  reaper->advance(30s);  // nothing left to end
  EXPECT_EQ(reclaim_logs(), 1);
}

TEST_F(RuntimeSessions, TheReaperStopsARecordingOnceTheRuntimeIsIdle) {
  runtime.reset();
  // Idleness is counted in whole seconds of the wall clock, so a lifetime of
  // one second may end on the first second boundary after a call: two hold
  // for at least one second.
  ::setenv("QUV_DRIVER_RS_RECORDING_IDLE_TTL_SECS", "2", 1);
  // The runtime must be built while the variable is set. It is removed straight afterwards, so
  // that runtimes built later do not get the short lifetime.
  SetUp();
  ::unsetenv("QUV_DRIVER_RS_RECORDING_IDLE_TTL_SECS");
  velmoran::test_support::TempDir dir("quv-reaper-recording-XXXXXX");
  const std::string start = R"({"output_dir":")" + (dir.path() / "rec").string() + R"("})";
  ASSERT_FALSE(call(":mcp-A", "start_recording", start).error()) << text_of(call(":mcp-A", "get_recording_state", "{}"));
  reaper->advance(30s);  // used just now: the recording goes on
  // The pass itself does not stop a recording: with the runtime used a moment ago, it must still
  // be on.
  EXPECT_EQ(call(":mcp-A", "get_recording_state", "{}").structured->at("enabled"), true);
  // The wall clock moves on by the lifetime without a call.
  const auto idle_from = velmoran::time::wall_ms();
  // Waits in real time, because this lifetime follows neither `at` nor the reaper's clock. The 10
  // s limit only keeps the test from hanging.
  ASSERT_TRUE(velmoran::time::poll_until([&] { return velmoran::time::wall_ms() - idle_from >= 2000; }, 10s));
  reaper->advance(30s);
  EXPECT_EQ(call(":mcp-A", "get_recording_state", "{}").structured->at("enabled"), false);
}

TEST_F(RuntimeSessions, ASessionsEndFinishesItsRecordingAndClosingTheRuntimeEndsWhatItOwns) {
  velmoran::test_support::TempDir dir("quv-session-recording-XXXXXX");
  // Starts a recording that belongs to the named session, in a folder of its own, so the two
  // recordings below can be told apart on disk.
  auto start_in = [&](const std::string& session, const std::string& folder) {
    return call(":mcp-A", "start_recording",
                R"({"session":")" + session + R"(","output_dir":")" + (dir.path() / folder).string() + R"("})");
  };
  // Asks from B, so that the question does not count as use of A's sessions. It also shows that
  // the state can be read from another connection.
  auto recording = [&] { return call(":mcp-B", "get_recording_state", "{}").structured->at("enabled") == true; };
  ASSERT_FALSE(start_in("rec", "one").error());
  // Another session's end leaves it running.
  ASSERT_FALSE(call(":mcp-A", "move_cursor", R"({"session":"other","x":1,"y":1})").error());
  ASSERT_FALSE(call(":mcp-A", "end_session", R"({"session":"other"})").error());
  EXPECT_TRUE(recording());
  // Its own session's end for idleness finishes it.
  at += 61s;
  reaper->advance(30s);
  ASSERT_TRUE(registry.ended_for_idleness(scope + "rec"));
  // The recording may finish a little after the pass returns, so its state is polled for up to 10
  // s.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return !recording(); }, 10s));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "one" / "session.json"));

  // Closing the runtime ends its sessions and the recording before it answers.
  ASSERT_FALSE(start_in("rec", "two").error());
  // "rec" was ended for idleness, and its owner's new call has revived it, so the session can own
  // a second recording.
  ASSERT_TRUE(recording());
  auto closed = boost::asio::co_spawn(io, engine::close_runtime(*runtime->engine()), boost::asio::use_future);
  io.restart();
  io.run();
  closed.get();
  // No polling here, unlike above: once close_runtime has answered, the recording must already be
  // finished and its file written.
  EXPECT_FALSE(runtime->recorder()->recording_snapshot().recording);
  EXPECT_TRUE(registry.snapshot_sessions().empty());
  const auto written = velmoran::fs::read_file(dir.path() / "two" / "session.json");
  // Two checks in one: the read succeeded, and the file was there.
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(parse(**written).at("video"), parse(R"({"present":false})"));
}

TEST_F(RuntimeSessions, AnEndedSessionLosesItsGrantsAndAnIdleOneKeepsItsProcesses) {
  auto& engine = *runtime->engine();
  std::map<std::string, std::shared_ptr<authorization::Latch>> revoked;
  // "gonex" and "Gone" are near misses of "gone": they catch a cleanup that matches by prefix or
  // ignores case.
  for (std::string session : {"idle", "gone", "gonex", "Gone"}) {
    authorization::record_consent_grant(engine.process_table(), scope + session, {4000, 1, std::nullopt});
    const auto key = authorization::protected_grant_key(engine.authorization(), scope + session, "clipboard", "d");
    authorization::GrantEvidence evidence;
    // Keeps a share of the latch, so the test can see a revocation after the store has dropped the
    // grant itself.
    revoked[session] = evidence.revoked;
    const auto now = std::chrono::steady_clock::now();
    authorization::insert_protected_grant(engine.consent_store(), key,
                                          {"clipboard", "d", evidence, std::nullopt, std::nullopt, now, now, 1h, 1h,
                                           engine.authorization().mode});
  }
  // Only these two become real sessions. The others merely have state under their keys, which must
  // survive the ends below.
  for (const char* session : {"idle", "gone"}) {
    ASSERT_FALSE(call(":mcp-A", "move_cursor", R"({"session":")" + std::string(session) + R"(","x":1,"y":1})").error());
  }
  // Each also holds a window read and a current capture generation.
  auto& captures = *runtime->captures();
  auto& store = *runtime->snapshots();
  std::map<std::string, std::uint64_t> generation;
  for (std::string session : {"idle", "gone", "gonex"}) {
    ASSERT_TRUE(store.record_snapshot(4000, 7, {}, scope + session, std::nullopt));
    // Noted before anything ends, as the checks below compare against it.
    generation[session] = captures.binding_for(scope + session).generation;
  }
  EXPECT_EQ(text_of(call(":mcp-A", "end_session", R"({"session":"gone"})")), "✅ Session 'gone' ended.");
  at += 61s;
  reaper->advance(30s);  // "idle" is reclaimed for idleness
  ASSERT_TRUE(registry.session_table_contains(scope + "idle"));
  // The two kinds of end differ here: a session reclaimed for idleness keeps its consent for
  // process 4000, while one ended by request loses it.
  EXPECT_TRUE(authorization::has_consent_grant(engine.process_table(), scope + "idle", 4000));
  EXPECT_FALSE(authorization::has_consent_grant(engine.process_table(), scope + "gone", 4000));
  EXPECT_TRUE(authorization::has_consent_grant(engine.process_table(), scope + "gonex", 4000));
  // Protected grants make no such difference: either end revokes them, and the two near misses
  // keep theirs.
  EXPECT_TRUE(revoked["idle"]->is_set());
  EXPECT_TRUE(revoked["gone"]->is_set());
  EXPECT_FALSE(revoked["gonex"]->is_set());
  EXPECT_FALSE(revoked["Gone"]->is_set());
  // Either end also drops the session's window reads and moves its capture generation on by one,
  // from 3 to 4 for instance, so that earlier captures no longer count as current. "gonex" keeps
  // both.
  for (const auto& [session, ended] : {std::pair{"idle", true}, {"gone", true}, {"gonex", false}}) {
    EXPECT_EQ(store.current_snapshots(4000, scope + session).empty(), ended) << session;
    EXPECT_EQ(captures.binding_for(scope + session).generation, generation[session] + (ended ? 1 : 0)) << session;
  }
}

TEST_F(RuntimeSessions, ACallsOptionsMarkItsSessionAndItsEndClearsTheSanitizerMark) {
  using engine::ObservationOrigin;
  using engine::SanitizerSwitch;
  // Runs one move with the given marks. It does not use call(), which sets no options besides the
  // transport.
  const auto with = [&](const std::string& arguments, SanitizerSwitch sanitizer,
                        std::optional<ObservationOrigin> origin) {
    engine::CallOptions options;
    options.transport_session_id = ":mcp-A";
    options.sanitizer = sanitizer;
    options.observation_origin = origin;
    auto done = boost::asio::co_spawn(
        io, engine::call_tool(runtime->engine(), "move_cursor", parse(arguments), options), boost::asio::use_future);
    io.restart();
    io.run();
    ASSERT_TRUE(done.get());
  };
  const std::string work = scope + "work";
  const std::string marked = R"({"session":"work","x":1,"y":1})";
  struct Case {
    SanitizerSwitch sanitizer;
    std::optional<ObservationOrigin> origin;
    bool sanitized, proxied;
  };
  // The cases run in order on one session. The second sets nothing and must find the marks of the
  // first, the third clears both, and the last sets them again so that the end below has something
  // to clear.
  for (const auto& c : {Case{SanitizerSwitch::on, ObservationOrigin::mcp_proxy, true, true},
                        Case{SanitizerSwitch::unchanged, std::nullopt, true, true},  // left as they were
                        Case{SanitizerSwitch::off, ObservationOrigin::direct, false, false},
                        Case{SanitizerSwitch::on, ObservationOrigin::mcp_proxy, true, true}}) {
    with(marked, c.sanitizer, c.origin);
    EXPECT_EQ(snapshots::sanitizer_marked(work), c.sanitized);
    EXPECT_EQ(snapshots::observed_through_proxy(work), c.proxied);
  }
  // A call that names no session marks the connection's own; "default" is never marked.
  with(R"({"x":1,"y":1})", SanitizerSwitch::on, ObservationOrigin::mcp_proxy);
  // The unnamed session's key is the runtime's prefix followed by the transport's id.
  EXPECT_TRUE(snapshots::sanitizer_marked(scope + ":mcp-A"));
  EXPECT_TRUE(snapshots::observed_through_proxy(scope + ":mcp-A"));
  // "default" is looked up without the prefix.
  with(R"({"session":"default","x":1,"y":1})", SanitizerSwitch::on, ObservationOrigin::mcp_proxy);
  EXPECT_FALSE(snapshots::sanitizer_marked("default"));
  EXPECT_FALSE(snapshots::observed_through_proxy("default"));

  EXPECT_EQ(text_of(call(":mcp-A", "end_session", R"({"session":"work"})")), "✅ Session 'work' ended.");
  // The mark was on until the end, by the last case above, so a false here is the work of
  // end_session.
  EXPECT_FALSE(snapshots::sanitizer_marked(work));
}

TEST_F(RuntimeSessions, ListSessionsPagesThroughTheConnectionsOwnSessions) {
  for (int i = 0; i < 120; ++i) {
    ASSERT_FALSE(call(":mcp-A", "start_session", R"({"session":"s)" + std::to_string(i) + R"("})").error());
    // Gives each session a start time of its own, so the oldest-first order is certain and s0
    // comes first.
    at += 1ms;
  }
  // A session of another connection, which must not appear: the pages below add up to A's 120 and
  // not 121.
  ASSERT_FALSE(call(":mcp-B", "start_session", R"({"session":"other"})").error());
  // Without a limit a page has 50 rows, so 120 sessions give 50, 50 and 20, and the last page has
  // no next cursor. The offset may carry a plus sign. An offset past the end gives an empty page
  // and no error.
  const struct {
    std::string arguments;
    std::size_t rows;
    value next;
  } pages[] = {{R"({})", 50, "o:50"}, {R"({"cursor":"o:50"})", 50, "o:100"}, {R"({"cursor":"o:+100"})", 20, nullptr},
               {R"({"cursor":"o:500","limit":100})", 0, nullptr}};
  for (const auto& p : pages) {
    auto r = call(":mcp-A", "list_sessions", p.arguments);
    ASSERT_FALSE(r.error()) << text_of(r);
    EXPECT_EQ(r.structured->at("sessions").as_array().size(), p.rows) << p.arguments;
    EXPECT_EQ(r.structured->at("next_cursor"), p.next) << p.arguments;
    // The text counts the rows of this page, not all the sessions.
    EXPECT_EQ(text_of(r), std::to_string(p.rows) + " visible session(s).");
  }
  auto first = call(":mcp-A", "list_sessions", R"({"limit":1})");
  EXPECT_EQ(first.structured->at("sessions").at(0).at("session"), "s0");
  // The limit runs from 1 to 100, both ends allowed, so 0 and 101 are the nearest refused values.
  // A cursor needs the "o:" prefix and then nothing but a whole number that is not negative.
  for (const auto* bad : {R"({"limit":0})", R"({"limit":101})", R"({"cursor":"o:"})", R"({"cursor":"o:-1"})",
                          R"({"cursor":"x:5"})", R"({"cursor":"o:1a"})"}) {
    EXPECT_TRUE(call(":mcp-A", "list_sessions", bad).error()) << bad;
  }
}

// Listing needs the caller's connection: a call without one, or with an
// empty one, is refused even when it names a session.
TEST_F(RuntimeSessions, ListSessionsRefusesACallWithoutATransport) {
  ASSERT_FALSE(call(":mcp-A", "start_session", R"({"session":"work"})").error());
  // Empty options mean no transport at all; the second answer below comes from an empty transport
  // id. Both must be refused in the same words.
  auto unleased = boost::asio::co_spawn(
      io, engine::call_tool(runtime->engine(), "list_sessions", parse(R"({"session":"work"})"), {}),
      boost::asio::use_future);
  io.restart();
  io.run();
  auto answered = unleased.get();
  ASSERT_TRUE(answered);
  for (const auto& r : {std::move(*answered), call("", "list_sessions", R"({"session":"work"})")}) {
    EXPECT_TRUE(r.error());
    EXPECT_EQ(text_of(r), "list_sessions requires an authenticated transport lease");
    EXPECT_EQ(r.structured, parse(R"({"code":"transport_lease_required"})"));
  }
}

// The session a session tool acts on: the named one unless it is "" or
// "default", else the one the call runs in by the same rule.
TEST_F(RuntimeSessions, TheSessionKeyIsTheNamedSessionElseTheCallsOwn) {
  // In each case the named session comes first, then the call's own, then the expected key.
  // "default" counts as no name in either place, so two of them still give no key.
  const struct {
    std::optional<std::string> named, id, key;
  } cases[] = {{"a", "z", "a"},
               {"", "b", "b"},
               {std::nullopt, "b", "b"},
               {"default", std::nullopt, std::nullopt},
               {"default", "default", std::nullopt},
               {std::nullopt, std::nullopt, std::nullopt}};
  auto& engine = *runtime->engine();
  const engine::CallOptions options;
  for (const auto& c : cases) {
    // The call's own session goes in as the first argument and the named one as the last. The
    // scope only points to this object, which must therefore outlive it.
    const engine::CallSession who(c.id, std::nullopt, std::nullopt, c.named);
    engine::CallScope scope{engine, engine.authorization(), options, nullptr};
    scope.session = &who;
    EXPECT_EQ(sessions::session_key_from_arguments(scope), c.key) << c.named.value_or("-") << c.id.value_or("-");
  }
  // A scope whose session is not set yet gives no key, and the function must cope with that.
  engine::CallScope before_the_session_stage{engine, engine.authorization(), options, nullptr};
  EXPECT_EQ(sessions::session_key_from_arguments(before_the_session_stage), std::nullopt);
}

TEST_F(RuntimeSessions, StartSessionEchoesWhatItReadAndFixesTheCapturePolicy) {
  auto started = call(":mcp-A", "start_session",
                      R"({"session":"m","capture_scope":"desktop",)"
                      R"("cursor_motion":{"style":"dubins-glide","glide_duration_ms":900}})");
  ASSERT_FALSE(started.error()) << text_of(started);
  EXPECT_EQ(text_of(started), "✅ Session 'm' is active with deprecated capture_scope compatibility.");
  const auto& out = started.structured->as_object();
  // The echo is what was understood and not what was sent: the style "dubins-glide" comes back as
  // "classic", and 900 as 900.0.
  EXPECT_EQ(out.at("cursor_motion"), parse(R"({"glide_duration_ms":900.0,"style":"classic"})"));
  EXPECT_TRUE(out.at("cursor_motion").at("glide_duration_ms").is_double());
  // Asking for the desktop scope makes it effective at once and authorizes desktop capture.
  EXPECT_EQ(out.at("effective_scope"), "desktop");
  EXPECT_EQ(out.at("desktop_capture_authorized"), true);
  // What the call read, member for member: whole numbers as floats, an
  // empty effects object kept, no motion no key.
  const struct {
    const char* label;
    const char* motion;
    const char* echo;
  } echoes[] = {{"e1", R"({"effects":{}})", R"({"effects":{}})"},
                {"e2", R"({"spring":1430,"effects":{"trail":"off"}})", R"({"effects":{"trail":"off"},"spring":1430.0})"},
                {"e3", nullptr, nullptr}};
  for (const auto& e : echoes) {
    const std::string arguments = std::string(R"({"session":")") + e.label + "\"" +
                                  (e.motion ? std::string(R"(,"cursor_motion":)") + e.motion : "") + "}";
    auto echoed = call(":mcp-A", "start_session", arguments);
    ASSERT_FALSE(echoed.error()) << text_of(echoed);
    const auto& o = echoed.structured->as_object();
    if (e.echo) {
      // Written with sorted keys, so the order in which the call gave its members does not matter:
      // "spring" is sent first and compared last.
      EXPECT_EQ(velmoran::json::write_sorted(o.at("cursor_motion")), e.echo) << arguments;
    } else {
      // The exact size catches a member added to the answer, which the single lookups below would
      // miss.
      EXPECT_EQ(o.size(), 7U) << arguments;
      EXPECT_FALSE(o.contains("cursor_motion"));
      // Without a capture_scope the session gets "auto", which takes effect as window capture with
      // the desktop still locked.
      EXPECT_EQ(o.at("capture_scope"), "auto");
      EXPECT_EQ(o.at("effective_scope"), "window");
      EXPECT_EQ(o.at("desktop_unlocked"), false);
    }
  }
  // "m" was fixed to the desktop scope above, so a valid but different scope is a conflict. An
  // explicit null is not the same as leaving the key out, and the names are case-sensitive.
  const struct {
    std::string arguments;
    std::string text;
  } refused[] = {
      {R"({"session":"m","capture_scope":"window"})", "session already uses a different deprecated capture policy"},
      {R"({"session":"m","capture_scope":null})", "start_session.capture_scope must be one of: auto, window, desktop."},
      {R"({"session":"m","capture_scope":"Desktop"})",
       "invalid capture_scope 'Desktop'; expected auto, window, or desktop"},
  };
  for (const auto& r : refused) {
    auto answer = call(":mcp-A", "start_session", r.arguments);
    EXPECT_TRUE(answer.error()) << r.arguments;
    EXPECT_EQ(text_of(answer), r.text) << r.arguments;
  }
}

// A runtime built in a home of its own, with this config.json.
std::shared_ptr<DirectRuntime> built_with(const std::filesystem::path& home, const std::string& config) {
  std::filesystem::create_directories(home / ".quv-driver");
  // The stream is a temporary, so the file is closed and complete by the end of this statement,
  // before the runtime reads it. Opening it also empties the config of an earlier case.
  std::ofstream(home / ".quv-driver" / "config.json") << config;
  ::setenv("HOME", home.c_str(), 1);
  DirectRuntimeOptions options;
  options.not_interactive_reason = [] { return std::optional<std::string>(); };
  auto made = create_direct_runtime(std::move(options));
  EXPECT_TRUE(made) << made.error().message;
  // Null after a failed build, so callers must check before use.
  return made ? *made : nullptr;
}

// A directory of fixed records: what the daemon's sessions_list makes of
// each one.
class FixedDirectory final : public SessionDirectory {
 public:
  explicit FixedDirectory(std::vector<SessionRecord> records) : records_(std::move(records)) {}
  std::vector<SessionRecord> snapshot() override { return records_; }
  std::size_t release_transport_sessions(std::string_view) override { return 0; }
  bool session_key_admitted(std::string_view, std::string_view) override { return true; }
  // The cursor belongs to one record and the recording to the other, so a row that mixed up the
  // two questions or the two ids would show.
  bool cursor_visible(std::string_view id) override { return id == "k/b"; }
  bool recording_active(std::string_view id) override { return id == "k/a"; }

 private:
  std::vector<SessionRecord> records_;
};

TEST(SessionListing, RowsKeepTheSnapshotsOrderAndShortenTheOwner) {
  // No sessions must give a zero count and an empty array, not a missing or null one.
  FixedDirectory none({});
  EXPECT_EQ(velmoran::json::serialize(list_runtime_sessions(none, {}, true)), R"({"count":0,"sessions":[]})");

  // The owner has 12 letters and digits among its separators, of which the last eight are kept:
  // "efgh12ij".
  SessionRecord a{.label = "work", .owner = "ab-cd_ef:gh12ij", .session_id = "k/a", .started_seconds_ago = 9,
                  .idle_seconds = 2, .expires_in_seconds = 5};
  // Has no label, so its "session" is null, and its owner id is too short to fill eight
  // characters. The times are left at zero.
  SessionRecord b{.implicit = true, .ending = true, .transport = engine::TransportKind::mcp_http, .client_kind = "mcp",
                  .owner = "x-y", .session_id = "k/b"};
  FixedDirectory two({a, b});
  // Compares the text, so the order of the keys and of the rows counts too.
  EXPECT_EQ(velmoran::json::serialize(list_runtime_sessions(two, {}, true)),
            R"({"count":2,"sessions":[)"
            R"({"client_kind":"cli","cursor_visible":false,"expires_in_seconds":5,"idle_seconds":2,"implicit":false,)"
            R"("owner_short_id":"efgh12ij","recording_active":true,"session":"work","started_seconds_ago":9,)"
            R"("state":"active","transport":"daemon"},)"
            R"({"client_kind":"mcp","cursor_visible":true,"expires_in_seconds":0,"idle_seconds":0,"implicit":true,)"
            R"("owner_short_id":"xy","recording_active":false,"session":null,"started_seconds_ago":0,)"
            R"("state":"ending","transport":"mcp_http"}]})");
}

TEST(RuntimeBuild, ListsTheTableInOrderAndSeedsTheCaptureSettings) {
  velmoran::test_support::TempDir home;
  // A size is taken when it is a whole number that fits 32 unsigned bits: 4294967295 is kept, and
  // one more falls back to 1568, as do negative, fractional and quoted values. A file that is not
  // JSON gives the defaults and does not stop the build.
  const struct {
    std::string config;
    engine::CaptureSettings settings;
  } cases[] = {
      {R"({"max_image_dimension":4096,"capture_mode":"uia"})", {"uia", 4096}},
      {R"({"max_image_dimension":-1,"capture_mode":3})", {"ax", 1568}},
      {R"({"max_image_dimension":2.5})", {"ax", 1568}},
      {R"({"max_image_dimension":"4096"})", {"ax", 1568}},
      {R"({"max_image_dimension":4294967296})", {"ax", 1568}},
      {R"({"max_image_dimension":4294967295})", {"ax", 4294967295u}},
      {"not json", {"ax", 1568}},
  };
  for (const auto& c : cases) {
    auto runtime = built_with(home.path(), c.config);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->capture_settings(), c.settings) << c.config;
  }
  ::setenv("QUV_DRIVER_DISABLE_RUN_SCRIPT", "yes", 1);
  // Built after the variable above is set, so its table must lack run_script.
  auto runtime = built_with(home.path(), "{}");
  // Names are compared in order, so adding, removing or moving a tool means changing this list as
  // well.
  EXPECT_EQ(runtime->engine()->registry().names(),
            (std::vector<std::string>{"list_apps", "list_windows", "get_window_state", "verify_state", "launch_app",
                                      "kill_app", "bring_to_front", "set_window_frame", "invoke_menu",
                                      "debug_window_info", "click", "double_click", "right_click", "drag",
                                      "type_text", "press_key", "hotkey", "set_value", "scroll", "clipboard_read",
                                      "clipboard_write", "get_screen_size", "get_desktop_state",
                                      "get_cursor_position", "move_cursor", "set_agent_cursor_enabled",
                                      "set_agent_cursor_motion", "get_agent_cursor_state", "set_agent_cursor_theme",
                                      "check_permissions", "health_report", "get_config", "set_config",
                                      "get_accessibility_tree", "zoom", "page",
                                      "get_browser_state", "browser_prepare", "browser_navigate",
                                      "browser_motion_policy", "browser_click", "browser_type", "browser_select",
                                      "browser_dialog", "browser_set_input_files", "browser_download",
                                      "browser_pointer", "start_recording", "stop_recording", "get_recording_state",
                                      "replay_trajectory", "install_ffmpeg", "start_session", "get_session",
                                      "list_sessions", "end_session", "get_guide", "run_steps",
                                      "check_for_update", "install_extension", "parse_visual_regions"}));
  boost::asio::io_context io;
  // A disabled tool is not only hidden from the list: calling it gets the answer of a name that
  // does not exist.
  auto called = boost::asio::co_spawn(io, engine::call_tool(runtime->engine(), "run_script", parse("{}"), {}),
                                      boost::asio::use_future);
  io.run();
  auto result = called.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result->first_text(), "Unknown tool: run_script");
}

}  // namespace
}  // namespace quv::runtime
