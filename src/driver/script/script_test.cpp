// run_script and replay_trajectory on the engine's test runtime: real QuickJS
// programs whose driver calls pass the whole pipeline to fake tools standing
// for a calculator-like window.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/signal.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/input/tools.hpp"
#include "driver/recording/turn_files.hpp"
#include "driver/script/engine.hpp"
#include "driver/script/replay.hpp"
#include "driver/script/result.hpp"
#include "driver/script/run_script.hpp"
#include "driver/tools/get_window_state.hpp"

namespace quv::script {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using boost::json::parse;
using boost::json::value;
using engine::CallScope;
using engine::ToolResult;
using engine::testing::fake;

// Holds the test-only native `__block()` until it is opened (or 20 s pass).
struct Gate {
  // Guards `opened`. The flag is changed and tested under this lock, because the engine thread
  // waits on it while a test opens it from another thread.
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  // Set by the waiting thread and read by a test's polling without the lock, hence atomic. Nothing
  // sets it back, so it means that some script has reached the gate, not that one is there now.
  std::atomic<bool> waiting = false;
  void wait() {
    std::unique_lock lock(mutex);
    waiting = true;
    // The predicate is tested before sleeping and after every wake, so a gate opened earlier lets
    // the caller through at once and a spurious wake does not. The time limit lets a blocked
    // engine thread end even if no test opens the gate.
    opened_cv.wait_for(lock, std::chrono::seconds(20), [&] { return opened; });
  }
  void open() {
    {
      // The flag is set under the waiter's mutex. Without that, a waiter could test the predicate,
      // miss the notify that follows, and sleep on until its time limit.
      std::lock_guard lock(mutex);
      opened = true;
    }
    // Notifies everyone, since several engines can block on one gate: the test of the engine cap
    // holds four. The flag stays set, so a later `__block()` on this gate returns at once.
    opened_cv.notify_all();
  }
};

// A calculator window (pid 10, window 5): buttons and a display whose value
// the equals button sets; every action's arguments are logged. Runs are on
// the steady clock, or on `clock` when one is given.
struct Desk {
  // The single window that list_windows reports. getApp resolves names, titles and pids against
  // it, so the pid 10 and window 5 expected throughout the tests come from here.
  array windows = array{object{{"pid", 10},
                               {"window_id", 5},
                               {"app_name", "Calculator"},
                               {"title", "Calculator"},
                               {"is_on_screen", true},
                               {"z_index", 0},
                               {"bounds", object{{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}}}};
  // Value of the display row. It is text, so scripts get back "42" rather than the number 42.
  std::string display = "0";
  // Number of extra push buttons listed after the display, for tests that need more matches than a
  // search returns.
  std::size_t extra_buttons = 0;
  // Tool name and arguments in the order the calls arrived. list_windows, get_window_state and
  // verify_state do not write here, so reads made while resolving an app or a target leave the log
  // unchanged. Calls that the fakes answer with an error are logged too.
  std::vector<std::pair<std::string, value>> calls;
  // Shared rather than owned: the `__block` native keeps its own reference, so an engine thread
  // that run_script has abandoned can still use the gate while or after the desk is destroyed.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // Becomes true when verify_state has been reached and is about to wait. Nothing clears it, so a
  // test that needs it false has to start with a new desk.
  std::shared_ptr<std::atomic<bool>> hanging = std::make_shared<std::atomic<bool>>(false);
  // Gives run_script and replay_trajectory access to the runtime they are themselves registered
  // in. It is empty while the tools are registered and is filled once the runtime exists.
  std::shared_ptr<engine::ToolRegistrySlot> slot = std::make_shared<engine::ToolRegistrySlot>();
  // Built in the constructor body, after the other members are ready, since its fakes capture
  // `this`. The same capture means that a desk must stay where it was constructed; this unique
  // pointer and the declared destructor leave it without a copy or move.
  std::unique_ptr<engine::testing::TestRuntime> rt;
  std::shared_ptr<velmoran::test_support::ManualClock> clock;

  // The clock is taken over in the initializer list, so it is already set when the body hands it
  // to run_script. With a null clock, run_script falls back to the steady clock.
  explicit Desk(std::shared_ptr<velmoran::test_support::ManualClock> hand = nullptr) : clock(std::move(hand)) {
    rt = std::make_unique<engine::testing::TestRuntime>([this](engine::ToolRegistry& registry) {
      registry.register_tool(fake("list_windows", [this](const CallScope&, value) -> asio::awaitable<ToolResult> {
        ToolResult r = engine::text_tool_result("windows");
        r.structured = object{{"windows", windows}};
        co_return r;
      }));
      // The arguments are logged before `shape` is looked at, so the two failing forms count as
      // calls that reached the tool as well.
      registry.register_tool(fake("list_apps", [this](const CallScope&, value args) -> asio::awaitable<ToolResult> {
        calls.emplace_back("list_apps", args);
        ToolResult r = engine::text_tool_result("apps");
        r.structured = object{{"apps", array{}}};
        // `shape` picks one of the result forms a script has to take apart.
        const value* shape = args.as_object().if_contains("shape");
        if (shape && *shape == "coded") {
          // The first line has 600 characters, past the 500 a script is shown, and a second line
          // follows. One result thus exercises both the cut within a line and the cut at the
          // line's end.
          r = engine::tool_error_result(std::string(600, 'x') + "\nsecond");
          r.structured = object{{"code", "stale_bare_row"}, {"hint", "read the state again"}};
        } else if (shape && *shape == "silent") {
          // An error with neither text nor structure, which leaves the script's side to supply
          // both the message and the code.
          r = ToolResult{};
          r.is_error = true;
        }
        co_return r;
      }));
      auto state = fake("get_window_state", [this](const CallScope&, value args) -> asio::awaitable<ToolResult> {
        ToolResult r = engine::text_tool_result("state");
        // The rows are built when the call is made, so a read after the equals button has been
        // pressed sees the new display value.
        r.structured = object{{"elements", elements()},
                              {"tree_markdown", "- calculator"},
                              {"snapshot_id", "s00000001"},
                              {"pid", args.at("pid")},
                              {"window_id", args.at("window_id")}};
        co_return r;
      });
      // Takes over the real tool's descriptor, so that calls to this fake are handled by the
      // pipeline under the same description as calls to the real tool.
      state->descriptor_ = tools::get_window_state_descriptor();
      registry.register_tool(std::move(state));
      // Answers with the desk's own pid, so an app returned by launch can be used for further
      // actions on the calculator. It gives no window id, and the launched app is therefore not
      // pinned.
      registry.register_tool(fake("launch_app", [this](const CallScope&, value args) -> asio::awaitable<ToolResult> {
        calls.emplace_back("launch_app", args);
        ToolResult r = engine::text_tool_result("launched");
        r.structured = object{{"pid", 10}};
        co_return r;
      }));
      for (const auto* d : {&input::click_descriptor(), &input::press_key_descriptor(), &input::hotkey_descriptor(),
                            &input::scroll_descriptor()}) {
        // The name is copied into the lambda, because the lambda outlives this loop and its
        // variable `d`.
        auto action = fake(d->name, [this, name = d->name](const CallScope&, value args) -> asio::awaitable<ToolResult> {
          calls.emplace_back(name, args);
          // Token 5 is the equals row, as `elements` numbers it. Nothing is computed from the keys
          // pressed before: one action on that token shows 42, whichever came earlier.
          if (const value* token = args.as_object().if_contains("element_token"); token && *token == "s00000001:5") {
            display = "42";
          }
          // An x of 999 is the tests' way to ask for a failing action. The call has been logged by
          // then, and the text has a CRLF in it, so expectations of "the click missed" also show
          // that the carriage return is dropped from the message.
          if (const value* x = args.as_object().if_contains("x"); x && *x == 999) co_return engine::tool_error_result("the click missed\r\nsecond line");
          co_return engine::text_tool_result(name + " done");
        });
        action->descriptor_ = *d;
        registry.register_tool(std::move(action));
      }
      registry.register_tool(fake("zoom", [this](const CallScope&, value args) -> asio::awaitable<ToolResult> {
        ToolResult r = engine::text_tool_result("zoomed");
        // The image's data is the number of calls logged before this one, which tells images
        // apart. Three zooms on a fresh desk carry "0", "1" and "2"; logging the call first would
        // shift them by one.
        r.content.push_back({std::nullopt, object{{"type", "image"},
                                                  {"data", std::to_string(calls.size())},
                                                  {"mimeType", "image/png"}}});
        calls.emplace_back("zoom", std::move(args));
        co_return r;
      }));
      registry.register_tool(fake("drag", [this](const CallScope&, value args) -> asio::awaitable<ToolResult> {
        calls.emplace_back("drag", std::move(args));
        co_return engine::text_tool_result("dragged");
      }));
      registry.register_tool(fake("verify_state", [this](const CallScope&, value args) -> asio::awaitable<ToolResult> {
        // Answers once `wait_ms` have passed on the desk's clock; without
        // them it hangs until its call is dropped. `hanging` once it waits.
        velmoran::async::Signal waited;
        // Keeps what `call_after` returned in the coroutine's frame for as long as the call waits,
        // so it goes away together with a dropped call.
        std::shared_ptr<void> timer;
        // Both conditions are needed: on a desk without a hand-moved clock even a call with
        // `wait_ms` hangs, since there is no clock to set a timer on.
        if (const value* ms = args.as_object().if_contains("wait_ms"); ms && clock) {
          timer = clock->call_after(std::chrono::milliseconds(ms->to_number<std::int64_t>()),
                                    [waited] { waited.fire(); });
        }
        // Set after the timer has been armed. A test that sees true can move the clock at once and
        // know that the move counts toward `wait_ms`; the other order would announce a call whose
        // timer is not there yet.
        hanging->store(true);
        co_await waited.wait();
        co_return engine::text_tool_result("verified");
      }));
      // The native captures the gate pointer itself and not the desk, so it stays valid in a
      // thread that outlives the desk. run_script shares the desk's clock, which puts its deadline
      // and verify_state's timer on one time line.
      registry.register_tool(make_run_script_tool({slot, {{"__block", [gate = gate] { gate->wait(); }}}, clock}));
      registry.register_tool(make_replay_trajectory_tool(slot));
    });
    // Has to follow the construction of the runtime and precede the first call of run_script or
    // replay_trajectory, since both make their inner calls through the slot.
    slot->fill(rt->runtime);
  }
  // Runs before the members are destroyed and lets blocked engine threads finish now instead of
  // after the gate's 20 s. Otherwise they could still count against the engine cap in a later
  // test.
  ~Desk() { gate->open(); }

  // Rows are numbered from 1, but each key's token ends in its row number plus one: "7" is row 1
  // with token 2, and "equals" is row 4 with token 5. The gap lets a test tell a token read from a
  // row from one built out of a number.
  array elements() const {
    array out;
    std::int64_t index = 1;
    for (const char* key : {"7", "multiply", "6", "equals"}) {
      out.push_back(object{{"role", "push button"},
                           {"label", key},
                           {"element_index", index},
                           {"element_token", "s00000001:" + std::to_string(index + 1)},
                           {"depth", 0}});
      ++index;
    }
    // The loop leaves `index` at 5, which becomes the display's row number. Its token, 9, stands
    // outside the keys' sequence, so no key shares it.
    out.push_back(object{{"role", "label"}, {"label", "display"}, {"value", display}, {"element_index", index},
                         {"element_token", "s00000001:9"}, {"depth", 0}});
    // Extra rows go on from row 6, with tokens from 100 upward that cannot meet those of the keys
    // or the display. With 120 of them the last is row 125 with token 219.
    for (std::size_t i = 0; i < extra_buttons; ++i) {
      out.push_back(object{{"role", "push button"},
                           {"label", "key " + std::to_string(i)},
                           {"element_index", ++index},
                           {"element_token", "s00000001:" + std::to_string(100 + i)},
                           {"depth", 0}});
    }
    return out;
  }

  // Makes one call through the runtime and waits for it. If the runtime itself gives no result,
  // the test is marked failed and an empty ToolResult comes back, because a function that returns
  // a value cannot use the ASSERT macros.
  ToolResult call(const std::string& tool, const value& args) {
    auto r = rt->call(tool, args);
    EXPECT_TRUE(r);
    return r ? std::move(*r) : ToolResult{};
  }
  // Takes `extra` by value and adds the source to its own copy, so a caller's options are left
  // alone. A `script` member in `extra` would be overwritten.
  ToolResult script(const std::string& source, object extra = {}) {
    extra["script"] = source;
    return call("run_script", extra);
  }
  // Returns copies in call order, so the result stays usable after `calls` has been cleared or has
  // grown.
  std::vector<value> calls_of(std::string_view tool) const {
    std::vector<value> out;
    for (const auto& [name, args] : calls) {
      if (name == tool) out.push_back(args);
    }
    return out;
  }
};

// Text of the first content block alone, or an empty string when there is no block or the first
// holds no text. Images that follow the text are therefore ignored.
std::string text_of(const ToolResult& r) { return r.content.empty() || !r.content[0].text ? "" : *r.content[0].text; }
// The result must have structured content that is an object. The reference points into `r`, so `r`
// has to outlive it; pass a named result, not a temporary, when the reference is kept.
const object& structured(const ToolResult& r) { return r.structured->as_object(); }
// Has the same preconditions as `structured` and also needs an "error" member: `at` throws if
// there is none, as on a successful run.
const object& error_of(const ToolResult& r) { return structured(r).at("error").as_object(); }

// Every key of a result in byte order, as the engine writes results.
bool keys_in_order(const ToolResult& r) {
  // Sorts a copy and compares the texts, not the values: Boost.JSON treats two objects with the
  // same members in different order as equal, so comparing values would pass for any order.
  value sorted = *r.structured;
  velmoran::json::sort_keys(sorted);
  return boost::json::serialize(sorted) == boost::json::serialize(*r.structured);
}

// Splits at each newline and keeps empty lines. "a\n" gives "a" and "", and an empty text gives
// one empty line, so the counts expected by the tests include a trailing newline if there is one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    // When no newline is left, `end` is npos and the count is larger than what remains; `substr`
    // then stops at the end of the text, which yields the last line.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

TEST(RunScript, TheDescriptionsExampleReadsTheDisplayThroughThePipeline) {
  Desk desk;
  const auto& d = run_script_descriptor();
  // Pins the length of the description. A change that adds or removes a line there has to change
  // this number as well.
  EXPECT_EQ(lines_of(d.description).size(), 20u);
  auto at = d.description.find("Example:\n");
  ASSERT_NE(at, std::string::npos);
  // Skips the 9 characters of "Example:" and its newline. Everything after them is run as the
  // script, so the example has to stay the last part of the description and work as written.
  auto r = desk.script(d.description.substr(at + 9));
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(structured(r).at("value"), "42");
  EXPECT_EQ(structured(r).at("driver_calls"), 6);
  EXPECT_TRUE(keys_in_order(r)) << boost::json::serialize(*r.structured);
  auto lines = lines_of(text_of(r));
  // Nine lines are the header, the return value, "calls:" and one for each of the six driver
  // calls: get_app, four clicks and a find.
  ASSERT_EQ(lines.size(), 9u) << text_of(r);
  EXPECT_TRUE(lines[0].starts_with("run_script: ok in ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ms, 6 driver call(s)")) << lines[0];
  EXPECT_EQ(lines[1], "return value: \"42\"");
  EXPECT_EQ(lines[2], "calls:");
  EXPECT_TRUE(lines[3].starts_with("  1. line 1 get_app ok (")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("): window 5 of pid 10")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("  2. line 2 click ok (")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with("): on [1] push button \"7\"")) << lines[4];
  EXPECT_TRUE(lines[8].starts_with("  6. line 3 find ok (")) << lines[8];
  EXPECT_TRUE(lines[8].ends_with("): 1 item(s)")) << lines[8];
  // Each click aimed at the named button's token in the app's window.
  auto clicks = desk.calls_of("click");
  ASSERT_EQ(clicks.size(), 4u);
  EXPECT_EQ(clicks[3].at("element_token"), "s00000001:5");
  EXPECT_EQ(clicks[3].at("window_id"), 5);
  const auto& log = structured(r).at("calls").as_array();
  EXPECT_EQ(log[1].at("op"), "click");
  EXPECT_EQ(log[1].at("line"), 2);
}

// A value's text cut without writing all of it reads as the driver's whole
// text cut: at, below and past the limit, with characters of four bytes
// where the written part ends, escapes that write more than they hold, and
// numbers written as the wire writes them ("1.5", never "1.5E0").
TEST(RunScript, AValuesCutTextIsItsWholeTextCut) {
  // One character in four bytes of UTF-8. With the limits counted in characters, a cut made by
  // bytes would differ from the expected text or split the emoji.
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string emojis;
  for (int i = 0; i < 40; ++i) emojis += emoji;
  const value cases[] = {
      value(nullptr),
      parse(R"({"a":1,"b":[true,false,null],"c":"x"})"),
      value(std::string(8, 'y')),    // 10 characters with its quotes: exactly the limit
      value(std::string(9, 'y')),    // one past it
      value(emojis),
      value(object{{"k", emojis}, {"n", 1.5}}),
      value(std::string(30, '\x01')),  // each written as \u0001
      value(array{value(std::string(3, '"')), value(std::string(200, 'z'))}),
      parse(R"([1.5,100.0,0.1,1e21,-7,18446744073709551615,{"x":2.25}])"),
  };
  for (const auto& v : cases) {
    // The limits fall at different places in each value. For the 30 control characters, a quote
    // and five escapes of six characters make 31, so the limit of 33 ends inside the sixth escape.
    // The 40 emojis with their quotes are 42 characters, cut at 33 and left whole at 120.
    for (std::size_t n : {std::size_t{1}, std::size_t{10}, std::size_t{33}, std::size_t{120}}) {
      EXPECT_EQ(truncate_json(v, n), truncate_chars(velmoran::json::serialize(v), n))
          << velmoran::json::serialize(v) << " " << n;
    }
  }
  EXPECT_EQ(truncate_json(parse(R"({"n":[1.5,100.0,1e21]})"), 120), R"({"n":[1.5,100.0,1e21]})");
  ScriptOutcome fractional;
  fractional.result = value(2.5);
  // The return value is on the second line of the result's text, hence index 1. This checks the
  // number format in the finished result and not just in the cutting function.
  EXPECT_EQ(lines_of(text_of(build_script_result(fractional, {}, {}, std::chrono::milliseconds(1), 3)))[1],
            "return value: 2.5");
}

// The call log reads the same in the text and the structured result: each
// call's own members, a line of 0 as null, a long failure cut in the text
// only, and a failure placed at its call's line when it has none of its own.
TEST(RunScript, TheCallLogShowsEveryCallInTheTextAndTheStructuredResult) {
  const std::string long_failure(200, 'x');
  const std::vector<CallRecord> calls = {
      {"get_app", "window 5 of pid 10", std::chrono::milliseconds(12), 1, 0, true},
      {"click", long_failure, std::chrono::milliseconds(3), 2, 4, false},
  };
  ScriptOutcome outcome;
  outcome.driver_calls = 2;
  // The failure has no line of its own but names call 2. The result looks that call up in the log
  // and takes its line, 4, for both the structured error and the header.
  outcome.result = std::unexpected(ScriptFailure{FailureKind::exception, "click failed: " + long_failure, "click",
                                                 "tool_error", std::nullopt, 2});
  const auto r = build_script_result(outcome, calls, {}, std::chrono::milliseconds(20), 7);
  EXPECT_TRUE(r.error());
  EXPECT_TRUE(keys_in_order(r));
  EXPECT_EQ(boost::json::serialize(structured(r).at("calls")),
            "[{\"call\":1,\"detail\":\"window 5 of pid 10\",\"line\":null,\"ms\":12,\"ok\":true,\"op\":\"get_app\"},"
            "{\"call\":2,\"detail\":\"" + long_failure + "\",\"line\":4,\"ms\":3,\"ok\":false,\"op\":\"click\"}]");
  EXPECT_EQ(error_of(r).at("line"), 4);
  const auto lines = lines_of(text_of(r));
  ASSERT_EQ(lines.size(), 5u) << text_of(r);
  // The header carries the failure's message uncut, all 214 characters. The limit on the text
  // applies to the details in the call log further down.
  EXPECT_EQ(lines[0], "run_script: ERROR (exception) at line 4, call 2 (click): click failed: " + long_failure);
  EXPECT_EQ(lines[1], "after 20 ms and 2 driver call(s); calls before the error took effect");
  EXPECT_EQ(lines[2], "calls:");
  EXPECT_EQ(lines[3], "  1. get_app ok (12 ms): window 5 of pid 10");
  // 160 characters of the detail remain, followed by an ellipsis, which is the three bytes at the
  // end.
  EXPECT_EQ(lines[4], "  2. line 4 click ERROR (3 ms): " + long_failure.substr(0, 160) + "\xE2\x80\xA6");
}

// A quiet success reads in two lines with its value cut for the text alone;
// a failure whose call never reached the log is placed by its op, if any.
TEST(RunScript, TheResultTextPlacesWhatItCanAndCutsOnlyTheText) {
  ScriptOutcome quiet;
  quiet.result = value(std::string(8998, 'v'));  // 9,000 characters with its quotes
  const auto ok = build_script_result(quiet, {}, {}, std::chrono::milliseconds(5), 3);
  EXPECT_FALSE(ok.error());
  const auto ok_lines = lines_of(text_of(ok));
  ASSERT_EQ(ok_lines.size(), 2u) << text_of(ok);
  EXPECT_EQ(ok_lines[0], "run_script: ok in 5 ms, 0 driver call(s)");
  // The text keeps 8,000 characters of the value: the opening quote and 7,999 letters. The
  // ellipsis follows, and the closing quote falls to the cut. The structured value checked next is
  // still whole.
  EXPECT_EQ(ok_lines[1], "return value: \"" + std::string(7999, 'v') + "\xE2\x80\xA6");
  EXPECT_EQ(structured(ok).at("value"), value(std::string(8998, 'v')));

  // The log ends at call 1 while the failures below name call 2, as when a call is refused before
  // it is recorded. No line can be looked up for it.
  const std::vector<CallRecord> calls = {{"get_app", "", std::chrono::milliseconds(1), 1, 2, true}};
  struct Case {
    std::optional<std::string> op;
    std::string first_line;
  } cases[] = {
      {"click", "run_script: ERROR (exception) at call to click: click failed: bad arguments"},
      {std::nullopt, "run_script: ERROR (exception): click failed: bad arguments"},
  };
  for (const auto& c : cases) {
    ScriptOutcome failed;
    failed.driver_calls = 1;
    failed.console = {"a", "b"};
    failed.console_truncated = true;
    failed.result = std::unexpected(
        ScriptFailure{FailureKind::exception, "click failed: bad arguments", c.op, "invalid_args", std::nullopt, 2});
    const auto r = build_script_result(failed, calls, {}, std::chrono::milliseconds(9), 3);
    EXPECT_TRUE(r.error());
    const auto lines = lines_of(text_of(r));
    // Seven lines: the header, the "after" line, the console heading, its two lines, "calls:" and
    // the one logged call. The console therefore comes before the calls.
    ASSERT_EQ(lines.size(), 7u) << text_of(r);
    EXPECT_EQ(lines[0], c.first_line);
    EXPECT_EQ(lines[2], "console (2 line(s), truncated):");
    EXPECT_EQ(lines[3], "  a");
    // A record with an empty detail ends after its duration, with no colon.
    EXPECT_EQ(lines[6], "  1. line 2 get_app ok (1 ms)");
    // Without a matching record the line is null, not the line of the nearest call. The call
    // number is still reported as the failure gave it.
    EXPECT_EQ(error_of(r).at("line"), nullptr);
    EXPECT_EQ(error_of(r).at("call"), 2);
  }
}

struct FailureCase {
  std::string script;
  std::string kind;
  std::string message;
  // Expected line of the error; none means that the result must hold null there.
  std::optional<std::int64_t> line;
  // Expected number of counted driver calls, which can be higher than the number that reached a
  // tool.
  std::int64_t driver_calls = 0;
  // Further run_script arguments for the case, such as a short time limit or a small `max_calls`.
  object extra = {};
};

// All cases run in turn on one desk, so each also shows that the run before it, even one that used
// up its memory or time, leaves run_script able to start again. The expected lines are the
// script's own, counted from 1.
TEST(RunScript, EveryWayAScriptFailsIsReportedWithItsKind) {
  Desk desk;
  const std::vector<FailureCase> cases = {
      {"throw 'boom'", "exception", "boom", std::nullopt},
      {"const a = 1;\nnull.x;", "exception", "TypeError: cannot read property 'x' of null", 2},
      {"let a = 1;\nlet b = 2;\nlet c = = 3;", "syntax", "SyntaxError: unexpected token in expression: '='", 3},
      // Only a script that does not compile is a syntax failure.
      {"const a = 1;\nJSON.parse('{');", "exception", "SyntaxError: expecting property name", 2},
      {"for (;;) {}", "timeout", "the script's wall-time limit was reached", std::nullopt, 0, {{"timeout_ms", 300}}},
      {"return Promise.reject(null)", "memory", "the script ran out of memory (limit 32 MiB)", std::nullopt},
      {"const a = [];\nfor (;;) a.push('x'.repeat(1 << 20) + a.length);", "memory",
       "the script ran out of memory (limit 32 MiB)", std::nullopt},
      {"await new Promise(() => {})", "stalled",
       "the script awaited something that never settles (a promise nothing resolves); run_script has no timers or "
       "events, only driver calls",
       std::nullopt},
      {"await quv.listApps();\nawait quv.sleep(0);\nawait quv.listApps();\nawait quv.listApps();", "exception",
       "list_apps failed: driver call limit reached (max_calls=2)", 4, 2, {{"max_calls", 2}}},
      {"await quv.call('list_apps', [1, 2])", "exception", "list_apps failed: arguments must be an object", 1, 1},
  };
  for (const auto& c : cases) {
    object extra = c.extra;
    auto r = desk.script(c.script, extra);
    ASSERT_TRUE(r.error()) << c.script;
    const auto& error = error_of(r);
    EXPECT_EQ(error.at("kind"), value(c.kind)) << c.script << "\n" << text_of(r);
    EXPECT_EQ(error.at("message"), value(c.message)) << c.script;
    EXPECT_EQ(error.at("line"), c.line ? value(*c.line) : value(nullptr)) << c.script;
    // In the `max_calls` case two listApps calls use up the limit. The sleep between them is not
    // counted, and neither is the refused third call. The call given a list as arguments is
    // counted although it is refused.
    EXPECT_EQ(structured(r).at("driver_calls"), c.driver_calls) << c.script;
    EXPECT_TRUE(keys_in_order(r)) << c.script;
  }
  // The list_apps calls refused or with bad arguments never reached the tool.
  EXPECT_EQ(desk.calls_of("list_apps").size(), 2u);
}

TEST(RunScript, ACancelledEngineStopsAtItsNextCheck) {
  EngineConfig config;
  config.script = "for (;;) {}";
  config.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Set before the engine starts. The script loops forever and the deadline is a minute away, so
  // an early return can come from the flag alone.
  config.cancel->store(true);
  // Runs the engine on the test's own thread, with no runtime or tools, and returns when the
  // script has ended. That suits scripts that make no driver calls.
  auto outcome = run_engine(config);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, FailureKind::cancelled);
  EXPECT_EQ(outcome.result.error().message, "the script was cancelled");
}

// What a script settles with becomes its value: undefined is null, a value
// JSON cannot write is its text, and awaiting settled promises never stalls.
TEST(RunScript, ASettledScriptGivesItsValue) {
  const std::pair<std::string, value> cases[] = {
      {"const a = 1;", value(nullptr)},
      {"return {n: [1, 'two']};", parse(R"({"n":[1,"two"]})")},
      {"const o = {};\no.self = o;\nreturn o;", value("[object Object]")},
      {"const a = await Promise.resolve(2);\nconst b = await new Promise((ok) => ok(3));\nreturn a * b;", value(6)},
  };
  for (const auto& [script, expected] : cases) {
    EngineConfig config;
    config.script = script;
    config.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto outcome = run_engine(config);
    ASSERT_TRUE(outcome.result) << script << ": " << outcome.result.error().message;
    EXPECT_EQ(*outcome.result, expected) << script;
  }
}

// The console keeps 200 lines or 32 KiB, each line cut at 2,000
// characters; a value JSON cannot write comes back as its text.
TEST(RunScript, TheConsoleIsBoundedAndAnUnwritableValueIsItsText) {
  EngineConfig config;
  // This one deadline serves the three runs below, which reuse the config and change just the
  // script.
  config.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  config.script =
      "console.warn('w', 1, {a: [2]});\nconsole.info('i');\nconsole.debug('d');\n"
      "console.log('\u00e9'.repeat(5000));\nfor (let i = 0; i < 300; ++i) console.log(i);\nreturn 10n;";
  auto outcome = run_engine(config);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  // The script returns the BigInt 10n, which JSON cannot hold, so the value is the string "10" and
  // not a number.
  EXPECT_EQ(*outcome.result, value("10"));
  ASSERT_EQ(outcome.console.size(), 200u);
  EXPECT_EQ(outcome.console[0], "[warn] w 1 {\"a\":[2]}");
  EXPECT_EQ(outcome.console[1], "i");
  EXPECT_EQ(outcome.console[2], "[debug] d");
  std::string cut;
  for (int i = 0; i < 2000; ++i) cut += "\u00e9";
  // The cut counts characters, not bytes: 2,000 of the 5,000 letters are kept, each two bytes
  // long, and an ellipsis is added.
  EXPECT_EQ(outcome.console[3], cut + "\u2026");
  EXPECT_EQ(outcome.console[4], "0");
  // Four lines precede the loop's output, which leaves room for 196 of its 300 numbers. They start
  // at 0, so the last one kept is 195.
  EXPECT_EQ(outcome.console.back(), "195");
  EXPECT_TRUE(outcome.console_truncated);

  config.script = "for (let i = 0; i < 20; ++i) console.log('y'.repeat(2000));";
  auto bytes = run_engine(config);
  ASSERT_TRUE(bytes.result);
  EXPECT_EQ(*bytes.result, value(nullptr));
  // Sixteen lines of 2,000 bytes make 32,000, still below 32,768, so the seventeenth is taken and
  // brings the text to 34,000. The eighteenth finds the limit passed.
  EXPECT_EQ(bytes.console.size(), 17u) << "the line that passes 32,768 bytes is kept, the next one dropped";
  EXPECT_TRUE(bytes.console_truncated);

  config.script = "console.log('one');";
  auto few = run_engine(config);
  EXPECT_EQ(few.console, std::vector<std::string>{"one"});
  EXPECT_FALSE(few.console_truncated);
}

TEST(RunScript, AFailedDriverCallCarriesItsOpCodeCallAndLine) {
  Desk desk;
  auto r = desk.script("const app = await quv.getApp('Calculator');\n"
                       "let caught = null;\n"
                       "try { await app.click([999, 2]); } catch (e) { caught = [e.name, e.code, e.call, e.line]; }\n"
                       "console.log('caught', caught);\n"
                       "await app.click([999, 4]);\n");
  // The second click is not caught and ends the run. Its failure, not the caught one, is the error
  // reported; the caught one shows up through the console line.
  ASSERT_TRUE(r.error());
  const auto& error = error_of(r);
  EXPECT_EQ(error.at("message"), "click failed: the click missed");
  EXPECT_EQ(error.at("op"), "click");
  EXPECT_EQ(error.at("code"), "tool_error");
  // Calls are numbered over the whole run, failures included: getApp is 1, the caught click 2 and
  // this one 3.
  EXPECT_EQ(error.at("call"), 3);
  EXPECT_EQ(error.at("line"), 5);
  auto lines = lines_of(text_of(r));
  EXPECT_EQ(lines[0], "run_script: ERROR (exception) at line 5, call 3 (click): click failed: the click missed");
  EXPECT_EQ(lines[2], "console (1 line(s)):");
  EXPECT_EQ(lines[3], R"(  caught ["QuvError","tool_error",2,3])");
  // The list [999, 2] has become x and y, and the app has added its pid. The fake logs before it
  // fails, so the missed click can be inspected.
  EXPECT_EQ(desk.calls_of("click")[0].at("y"), 2);
  EXPECT_EQ(desk.calls_of("click")[0].at("pid"), 10);

  // A call made inside a function of the script names the line in it.
  auto nested = desk.script("const app = await quv.getApp('Calculator');\n"
                            "async function press(at) {\n"
                            "  return app.click(at);\n"
                            "}\n"
                            "await press([999, 5]);\n");
  ASSERT_TRUE(nested.error());
  EXPECT_EQ(error_of(nested).at("line"), 3);
  EXPECT_EQ(error_of(nested).at("call"), 2);
  EXPECT_EQ(structured(nested).at("calls").as_array()[1].at("line"), 3);
}

// The nested quantifiers make the match backtrack over about 2 to the power of 40 ways to split
// the letters, so it would not finish by itself. The deadline has to be noticed inside the regex
// match, since no other script code runs meanwhile.
TEST(RunScript, ARunawayRegexEndsAtTheDeadlineNotByAbandon) {
  Desk desk;
  auto r = desk.script("return /(a+)+$/.test('a'.repeat(40) + 'b')", {{"timeout_ms", 500}});
  ASSERT_TRUE(r.error());
  EXPECT_EQ(error_of(r).at("kind"), "timeout");
  EXPECT_EQ(error_of(r).at("message"), "the script's wall-time limit was reached");
  // Abandoning would take the deadline plus 3 s.
  EXPECT_LT(structured(r).at("elapsed_ms").to_number<std::int64_t>(), 2000);
}

// A driver call is cut at the script's deadline. On a run of 100 ms whose
// clock the test moves, a call to verify_state that would end 100 ms past
// the deadline is answered as timed out when the clock reaches it, and one
// made once the clock has passed it (while the script waited in __block) is
// answered so at once, without reaching its tool.
TEST(RunScript, ADriverCallIsAnsweredAsTimedOutAtTheDeadline) {
  struct Case {
    const char* what;
    // True when the call is to be made after the clock has passed the deadline, false when it is
    // to be already running at that point.
    bool late;
    std::int64_t ms;  // the call's length on the run's clock
  } cases[] = {{"running at the deadline", false, 100}, {"made 100 ms past the deadline", true, 0}};
  for (const auto& c : cases) {
    // Each case needs a new desk: the clock, the gate and `hanging` all keep their state, and
    // either case would spoil the next.
    Desk desk(std::make_shared<velmoran::test_support::ManualClock>());
    const value args = object{{"script", std::string(c.late ? "__block(); " : "") +
                                             "try { await quv.call('verify_state', {wait_ms: 200}); } "
                                             "catch (e) { return [e.code, e.message, e.call]; }"},
                              {"timeout_ms", 100}};
    std::optional<ToolResult> r;
    velmoran::test_support::run([&](asio::io_context& io) -> asio::awaitable<void> {
      // The call runs as a coroutine of its own beside the one that moves the clock. What it
      // captures by reference is declared outside `run` and so outlives both.
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        r = co_await engine::call_tool(desk.rt->runtime, "run_script", args, engine::CallOptions{});
      }, asio::detached);
      asio::steady_timer tick(io);
      // Polls on a real timer every millisecond, since the desk's clock stands still until the
      // test moves it. After 30,000 rounds it simply returns, and the checks after `run` report
      // what is missing.
      const auto until = [&](const std::function<bool()>& ready) -> asio::awaitable<void> {
        for (int i = 0; i < 30000 && !ready(); ++i) {
          tick.expires_after(std::chrono::milliseconds(1));
          co_await tick.async_wait(asio::use_awaitable);
        }
      };
      // Named: g++ 12 destroys a temporary inside a co_await twice.
      const std::function<bool()> blocked = [&] { return desk.gate->waiting || r; };
      // Also ends when the run has already answered, so a run that fails early is reported at once
      // instead of after the whole polling time.
      const std::function<bool()> calling = [&] { return desk.hanging->load() || r; };
      const std::function<bool()> answered = [&] { return r.has_value(); };
      if (c.late) {
        co_await until(blocked);
        // The clock is moved while the script is held in `__block`, and the gate is opened after
        // that. The other way round the script could make its call before the deadline had passed.
        desk.clock->advance(std::chrono::milliseconds(200));
        desk.gate->open();
      } else {
        co_await until(calling);
        // verify_state has armed its timer at 0 for 200 ms. Moving to 100 reaches the run's
        // deadline but not the timer, so the answer has to come from the deadline.
        desk.clock->advance(std::chrono::milliseconds(100));
      }
      co_await until(answered);
      // A call still waited for is let end, and the run with it.
      if (!r) {
        // Five seconds take the clock past verify_state's timer and past the 3 s after the
        // deadline at which a run is abandoned, so the coroutine ends and the test can report a
        // failure rather than hang.
        desk.clock->advance(std::chrono::seconds(5));
        co_await until(answered);
      }
    });
    ASSERT_TRUE(r) << c.what;
    // A script that caught the failure and settled keeps its value past the deadline.
    ASSERT_FALSE(r->error()) << c.what << ": " << text_of(*r);
    EXPECT_EQ(structured(*r).at("value"),
              (array{"timeout", "verify_state failed: the script's wall-time limit was reached", 1}))
        << c.what;
    // Shows whether the tool was entered: it was in the case cut at the deadline, and it was not
    // in the late case, whose call was answered before reaching it.
    EXPECT_EQ(desk.hanging->load(), !c.late) << c.what;
    const auto& calls = structured(*r).at("calls").as_array();
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].at("ok"), false) << c.what;
    EXPECT_EQ(calls[0].at("detail"), "the script's wall-time limit was reached") << c.what;
    // The duration is measured on the moved clock, so it is exact: 100 from the call at 0 to the
    // deadline, and 0 for the call that is answered on the spot.
    EXPECT_EQ(calls[0].at("ms"), c.ms) << c.what;
  }
}

// The script sets no short limit and verify_state gets no `wait_ms`, so closing the runtime is
// what ends the call. The test waits for `hanging` first, because closing earlier would test a
// call that had not yet reached its tool.
TEST(RunScript, ARuntimeThatClosesAnswersAHangingCallAsCancelled) {
  Desk desk;
  std::optional<ToolResult> r;
  const value args = object{{"script", "await quv.call('verify_state', {}); return 1;"}};
  const auto script_call = [&]() -> asio::awaitable<void> {
    engine::CallOptions options;
    r = co_await engine::call_tool(desk.rt->runtime, "run_script", args, std::move(options));
  };
  velmoran::test_support::run([&](asio::io_context& io) -> asio::awaitable<void> {
    asio::co_spawn(io, script_call, asio::detached);
    asio::steady_timer tick(io);
    for (int i = 0; i < 10000 && !desk.hanging->load(); ++i) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(desk.hanging->load());
    // Closes the runtime while the driver call is still waiting in verify_state. The run still has
    // to deliver a complete result, with the interrupted call in its log.
    co_await engine::close_runtime(*desk.rt->runtime);
  });
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->error()) << text_of(*r);
  const auto& calls = structured(*r).at("calls").as_array();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("ok"), false);
  EXPECT_EQ(calls[0].at("detail"), "the script was cancelled");
}

TEST(RunScript, AnEngineThatDoesNotStopIsAbandonedAndCountsAgainstTheCap) {
  Desk desk;
  // The native does not return, so the engine cannot notice its deadline. run_script answers
  // without it, but the thread goes on living and keeps its place in the count.
  auto r = desk.script("__block()", {{"timeout_ms", 100}});
  ASSERT_TRUE(r.error());
  EXPECT_EQ(error_of(r).at("kind"), "timeout");
  EXPECT_EQ(error_of(r).at("message"), value(kAbandoned));
  const auto elapsed = structured(r).at("elapsed_ms").to_number<std::int64_t>();
  // The limit of 100 ms and the 3 s of waiting for the engine give about 3,100 ms. The lower bound
  // shows that the engine was given its time, the upper one that run_script did not wait for the
  // gate's 20 s.
  EXPECT_GE(elapsed, 3000);
  EXPECT_LT(elapsed, 8000);
  // Three more that block, and the fifth engine is refused.
  for (int i = 0; i < 3; ++i) {
    EngineConfig config;
    // These engines are started directly, without run_script, so they answer to no call and the
    // test need not wait for them. They need their own `__block` native, which shares the desk's
    // gate.
    config.script = "__block()";
    config.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    config.natives = {{"__block", [gate = desk.gate] { gate->wait(); }}};
    ASSERT_TRUE(start_engine_thread(std::move(config)));
  }
  // One abandoned engine and these three fill the cap of 4. The count is not tied to a desk, so
  // the check relies on earlier tests having left no engine running.
  EXPECT_EQ(live_engine_threads(), kMaxEngineThreads);
  auto refused = desk.script("return 1");
  EXPECT_TRUE(refused.error());
  EXPECT_EQ(text_of(refused),
            "run_script could not start its engine: 4 script engines are already running; try again once one has "
            "ended");
  desk.gate->open();
  // The threads end on their own after the gate opens, so the count is polled down to zero. The
  // run that follows shows that their places are free again.
  EXPECT_TRUE(velmoran::time::poll_until([] { return live_engine_threads() == 0; }, std::chrono::seconds(10)));
  EXPECT_FALSE(desk.script("return 1").error());
}

// Each case catches the error in the script and returns its message. Messages that begin with an
// op and "failed:" belong to a driver call; those without, such as for `getApp()` or a row number
// used too early, are the script library's own errors.
TEST(RunScript, HostOperationsCheckTheirArguments) {
  Desk desk;
  const std::string allowed =
      "click, double_click, right_click, set_value, type_text, press_key, hotkey, scroll, drag, move_cursor, "
      "launch_app, list_apps, list_windows, get_window_state, verify_state, zoom";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quv.call('list_apps', {session: 'x', _meta: 1})", "list_apps failed: `_meta` is reserved and cannot be set"},
      {"quv.call('list_apps', {session: 'other'})",
       "list_apps failed: a script runs in its run_script call's session; drop `session`"},
      {"quv.call('kill_app', {pid: 1})", "kill_app failed: `kill_app` is not available to scripts; allowed: " + allowed},
      {"quv.getApp({})", "get_app failed: getApp needs an app name, bundle id, pid or windowId"},
      {"quv.getApp()", "getApp needs an app name, bundle id, or {pid, windowId}"},
      {"quv.getApp('Calculator').then((a) => a.click(3))",
       "element 3 needs a getState() first, or pass a token string or {role, name}"},
      {"quv.getApp('Calculator').then((a) => a.click({role: 'button', name: '7', x: 1}))",
       "click failed: target by role/name OR by `x`, not both"},
      {"quv.getApp('Calculator').then((a) => a.click(null, {timeout_ms: 2.5}))",
       "click failed: `timeout_ms` must be an integer 0 to 10000"},
      {"quv.getApp({app: 'Nothing', timeout_ms: 300})",
       "get_app failed: no window of app \"Nothing\""},
  };
  for (const auto& [call, message] : cases) {
    auto r = desk.script("try { await " + call + "; return 'no error'; } catch (e) { return e.message; }");
    ASSERT_FALSE(r.error()) << text_of(r);
    const std::string got(structured(r).at("value").as_string());
    // Compares the beginning only, since some messages go on after the part given in the table;
    // the one for a missing app, for example, continues with a hint to launch it.
    EXPECT_TRUE(got.starts_with(message)) << call << "\n" << got;
  }
  auto missing = desk.script("try { await quv.getApp('Nothing'); } catch (e) { return [e.code, e.message]; }");
  EXPECT_EQ(structured(missing).at("value").at(0), "app_not_found");
  EXPECT_TRUE(std::string(structured(missing).at("value").at(1).as_string()).ends_with("; launch it with quv.launch()"));
  // "default" names the call's own session when it has no label; a number is dropped.
  auto own = desk.script("await quv.call('list_apps', {session: 'default'}); await quv.call('list_apps', {session: 7});");
  EXPECT_FALSE(own.error()) << text_of(own);
}

// A driver call's arguments reach the tool as their JSON text reads, whether
// they are plain data read in place or need the text (a toJSON, an
// accessor, a proxy, a date); what JSON.stringify refuses throws, uncounted.
TEST(RunScript, ArgumentsReachTheToolAsTheirJsonTextReads) {
  Desk desk;
  const std::vector<std::pair<std::string, std::string>> reached = {
      {"{n: 1, f: 0.5, big: 2 ** 64, neg: -0, s: 'x\\u00e9', list: [undefined, 1, NaN], gone: undefined}",
       R"({"n":1,"f":0.5,"big":1.8446744073709552E19,"neg":0,"s":"x\u00e9","list":[null,1,null]})"},
      {"{when: new Date(0), get g() { return 2; }, o: {toJSON() { return 'j'; }}}",
       R"({"when":"1970-01-01T00:00:00.000Z","g":2,"o":"j"})"},
      {"new Proxy({p: [1]}, {})", R"({"p":[1]})"},
      {"undefined", "{}"},
  };
  for (const auto& [args, expected] : reached) {
    // Clears the log so that exactly one list_apps call is expected for each case.
    desk.calls.clear();
    auto r = desk.script("await quv.call('list_apps', " + args + ");");
    ASSERT_FALSE(r.error()) << args << "\n" << text_of(r);
    const auto seen = desk.calls_of("list_apps");
    ASSERT_EQ(seen.size(), 1u) << args;
    // Texts are compared so that the order of members and the written form of numbers count. For
    // example, -0 has to arrive as the integer 0, undefined and NaN inside a list as null, and a
    // member that is undefined not at all.
    EXPECT_EQ(boost::json::serialize(seen[0]), boost::json::serialize(parse(expected))) << args;
  }

  struct Refused {
    std::string script;
    std::string message;
    // 0 where the error is thrown while the arguments are being written as JSON, before a driver
    // call exists; 1 where the call was made and its arguments were then refused.
    std::int64_t driver_calls;
  };
  const std::vector<Refused> refused = {
      {"const o = {};\no.o = o;\nawait quv.call('list_apps', o);", "TypeError: circular reference", 0},
      {"await quv.call('list_apps', {n: 1n});", "TypeError: bigint are forbidden in JSON.stringify", 0},
      {"await quv.call('list_apps', {s: '\\ud800'});", "list_apps failed: bad arguments: ", 1},
      {"await quv.call('list_apps', () => 1);", "list_apps failed: arguments must be an object", 1},
  };
  desk.calls.clear();
  for (const auto& c : refused) {
    auto r = desk.script(c.script);
    ASSERT_TRUE(r.error()) << c.script;
    EXPECT_TRUE(std::string(error_of(r).at("message").as_string()).starts_with(c.message))
        << c.script << "\n" << text_of(r);
    EXPECT_EQ(structured(r).at("driver_calls"), c.driver_calls) << c.script;
  }
  // Refused arguments stop short of the tool whether or not the call was counted.
  EXPECT_TRUE(desk.calls_of("list_apps").empty());
}

// quv.call settles its promise at once, and reads as an async method would:
// a failure rejects rather than throws, an await takes one turn of the job
// queue after jobs queued before it, and a thenable result is followed.
TEST(RunScript, QuvCallSettlesAsAnAsyncMethodWould) {
  // Each script returns the order in which things happened, so the timing is checked by position.
  // In the first, kill_app is refused but is still call 1, its rejection can be awaited later, and
  // the job queued before the await runs first.
  Desk desk;
  // In the `then` case the script's function removes itself from Object.prototype before
  // resolving; otherwise other objects would be treated as thenables too. The last case starts
  // both waits together and expects the driver call's to finish no later than that of a plain
  // async function.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"const order = [];\n"
       "const failing = quv.call('kill_app', {});\n"
       "order.push(failing instanceof Promise, typeof quv.call('list_apps', {}).then);\n"
       "Promise.resolve().then(() => order.push('queued first'));\n"
       "await quv.call('list_apps', {});\n"
       "order.push('awaited');\n"
       "try { await failing; } catch (e) { order.push(e.name, e.code, e.call); }\n"
       "return order;",
       R"([true,"function","queued first","awaited","QuvError","not_allowed",1])"},
      {"const seen = [];\n"
       "const p = quv.call({toString() { throw new TypeError('no name'); }}, {});\n"
       "seen.push(p instanceof Promise);\n"
       "try { await p; } catch (e) { seen.push(e.name); }\n"
       "return seen;",
       R"([true,"TypeError"])"},
      {"Object.prototype.then = function (resolve) { delete Object.prototype.then; resolve('followed'); };\n"
       "return await quv.call('list_apps', {});",
       R"("followed")"},
      {"const ticks = [];\n"
       "const direct = (async () => { await quv.call('list_apps', {}); ticks.push('call'); })();\n"
       "const plain = (async () => { await (async () => 1)(); ticks.push('async'); })();\n"
       "await Promise.all([direct, plain]);\n"
       "return ticks;",
       R"(["call","async"])"},
  };
  for (const auto& [script, expected] : cases) {
    auto r = desk.script(script);
    ASSERT_FALSE(r.error()) << script << "\n" << text_of(r);
    EXPECT_EQ(boost::json::serialize(structured(r).at("value")), boost::json::serialize(parse(expected))) << script;
  }
}

TEST(RunScript, AppMethodsShapeTheirDriverCalls) {
  Desk desk;
  auto r = desk.script(
      "const app = await quv.getApp('Calculator');\n"
      "await app.getState();\n"
      "await app.click(3);\n"
      "await app.click({role: 'button', name: '6', foo: 1});\n"
      "await app.pressKey('ctrl + shift + t');\n"
      "await app.pressKey('return+');\n"
      "return app.snapshotId;");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(structured(r).at("value"), "s00000001");
  auto clicks = desk.calls_of("click");
  ASSERT_EQ(clicks.size(), 2u);
  // The number 3 is joined to the snapshot id as it is. Row 3 of the desk is "6", whose own token
  // is 4, so this shows that a number is not looked up in the rows.
  EXPECT_EQ(clicks[0].at("element_token"), "s00000001:3");
  // A role and name are searched for instead, and the click uses the token of the row found: "6"
  // has token 4. The role "button" matches the desk's "push button".
  EXPECT_EQ(clicks[1].at("element_token"), "s00000001:4");
  // Members that do not belong to a target are dropped and do not reach the tool.
  EXPECT_FALSE(clicks[1].as_object().contains("foo"));
  // A combination is split at the plus signs, its parts are trimmed, and it becomes a hotkey call
  // with a list of keys.
  EXPECT_EQ(desk.calls_of("hotkey").at(0).at("keys"), (array{"ctrl", "shift", "t"}));
  // "return+" has an empty second part. One key remains, so this becomes a press_key call and not
  // a hotkey.
  EXPECT_EQ(desk.calls_of("press_key").at(0).at("key"), "return");
}

TEST(RunScript, LaunchNamesABundleIdOrAnAppAndAScrollsAmountBeatsItsOptions) {
  Desk desk;
  auto r = desk.script(
      "const app = await quv.launch('org.example.Calc');\n"
      "await quv.launch('Calc 2.0');\n"
      "await quv.launch({name: 'Calculator', args: ['-x']}, {wait: true});\n"
      "await app.scroll(null, undefined, 3, {amount: 9});\n"
      "return [app.pid, app.pinned];");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(structured(r).at("value"), parse("[10,false]"));
  const auto launches = desk.calls_of("launch_app");
  ASSERT_EQ(launches.size(), 3u);
  // A dotted name without spaces is sent as a bundle id. "Calc 2.0" also has a dot, but its space
  // makes it an app name in the next check.
  EXPECT_EQ(boost::json::serialize(launches[0]), R"({"bundle_id":"org.example.Calc"})");
  EXPECT_EQ(boost::json::serialize(launches[1]), R"({"name":"Calc 2.0"})");
  // An object is passed on with its own members, and the options from the second argument are
  // added after them.
  EXPECT_EQ(boost::json::serialize(launches[2]), R"({"name":"Calculator","args":["-x"],"wait":true})");
  const auto scrolls = desk.calls_of("scroll");
  ASSERT_EQ(scrolls.size(), 1u);
  // The amount given by position is 3 and the options say 9; the position wins. The direction was
  // left undefined and falls back to "down", as the next check shows.
  EXPECT_EQ(scrolls[0].at("amount"), 3);
  EXPECT_EQ(scrolls[0].at("direction"), "down");
  EXPECT_EQ(scrolls[0].at("pid"), 10);
}

// Targets and windows the prelude builds itself: a row number needs a read
// first, a list is window coordinates, and a window id pins the app.
TEST(RunScript, ThePreludeBuildsTargetsAndPinsApps) {
  Desk desk;
  auto r = desk.script(
      "const app = await quv.getApp('Calculator');\n"
      "const seen = [app.pinned];\n"
      "try { await app.click(3); } catch (e) { seen.push(e.name, e.message); }\n"
      "try { await app.click(true); } catch (e) { seen.push(e.name, e.message); }\n"
      "await app.click([10, 20]);\n"
      "const pinned = await quv.getApp({pid: 10, windowId: 7, window_id: 5});\n"
      "seen.push(pinned.pinned);\n"
      "await pinned.click({x: 1, y: 2});\n"
      "seen.push(await quv.sleep());\n"
      "try { await quv.call('list_apps', null); } catch (e) { seen.push(e.name, e.code, e.message); }\n"
      "return seen;");
  ASSERT_FALSE(r.error()) << text_of(r);
  // In order: the app found by name is not pinned, two targets are refused with plain errors, the
  // app found by window id is pinned, sleep gives nothing, and null arguments are refused. Null
  // thus differs from arguments left undefined, which are sent as an empty object.
  EXPECT_EQ(structured(r).at("value"),
            parse(R"([false,"Error","element 3 needs a getState() first, or pass a token string or {role, name}",)"
                  R"("Error","cannot target true",true,null,)"
                  R"("QuvError","invalid_args","list_apps failed: arguments must be an object"])"));
  const auto clicks = desk.calls_of("click");
  ASSERT_EQ(clicks.size(), 2u);
  // The host aims the unpinned click at the app's frontmost window.
  EXPECT_EQ(boost::json::serialize(clicks[0]), R"({"pid":10,"x":10,"y":20,"window_id":5})");
  // Both `windowId: 7` and `window_id: 5` were given, and window 5 is used. Here the window id
  // stands before the coordinates because the app itself supplied it; in the unpinned click it was
  // added last.
  EXPECT_EQ(boost::json::serialize(clicks[1]), R"({"pid":10,"window_id":5,"x":1,"y":2})");
}

// A window title pins the app; drag and zoom name the window just resolved,
// zoom's rectangle given as a list or as members, options last; the lists
// come back as their arrays.
TEST(RunScript, DragAndZoomNameTheResolvedWindowAndListsAreTheirArrays) {
  Desk desk;
  auto r = desk.script(
      "const app = await quv.getApp({title: 'Calculator'});\n"
      "await app.drag([1, 2], [3, 4], {duration_ms: 5});\n"
      "await app.zoom({x1: 1, y1: 2, x2: 30, y2: 40, extra: 1});\n"
      "await app.zoom([5, 6, 7, 8], {x2: 9});\n"
      "const windows = await quv.listWindows();\n"
      "return [app.pinned, app.name, app.title, app.windowId, await quv.listApps(), windows.length, windows[0].pid];");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(structured(r).at("value"), parse(R"([true,"Calculator","Calculator",5,[],1,10])"));
  const auto drags = desk.calls_of("drag");
  ASSERT_EQ(drags.size(), 1u);
  // The two points become the from and to coordinates, and the options are merged into the same
  // arguments.
  EXPECT_EQ(drags[0], parse(R"({"pid":10,"window_id":5,"from_x":1,"from_y":2,"to_x":3,"to_y":4,"duration_ms":5})"));
  const auto zooms = desk.calls_of("zoom");
  ASSERT_EQ(zooms.size(), 2u);
  EXPECT_EQ(zooms[0], parse(R"({"pid":10,"window_id":5,"x1":1,"y1":2,"x2":30,"y2":40})"));
  // The list gives x2 as 7 and the options give 9. Options are applied last, so 9 reaches the
  // tool. In the zoom before it the member `extra` was left out.
  EXPECT_EQ(zooms[1], parse(R"({"pid":10,"window_id":5,"x1":5,"y1":6,"x2":9,"y2":8})"));
}

TEST(RunScript, FindStopsAtFiftyAndTwoImagesAreKept) {
  Desk desk;
  // With the four keys this makes 124 matching buttons, well past the 50 a search returns.
  desk.extra_buttons = 120;
  auto r = desk.script("const app = await quv.getApp('Calculator');\n"
                       "const found = await app.query({role: 'button'});\n"
                       "for (let i = 0; i < 3; ++i) await quv.call('zoom', {});\n"
                       "return found.length;");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(structured(r).at("value"), 50);
  // The text and two images. The three zooms produced "0", "1" and "2", and the checks below show
  // that the oldest image was the one dropped.
  ASSERT_EQ(r.content.size(), 3u);
  EXPECT_EQ(r.content[1].other.at("data"), "1");
  EXPECT_EQ(r.content[2].other.at("data"), "2");
}

// A failed tool as the script sees it: the code and hint from its
// structure, the message its text's first line cut to 500 characters, or
// "failed" when it wrote none.
TEST(RunScript, ToolFailuresAreShapedForTheScript) {
  Desk desk;
  auto r = desk.script(
      "const seen = [];\n"
      "for (const shape of ['coded', 'silent']) {\n"
      "  try { await quv.call('list_apps', {shape}); } catch (e) { seen.push([e.code, e.message]); }\n"
      "}\n"
      "return seen;");
  ASSERT_FALSE(r.error()) << text_of(r);
  const auto& seen = structured(r).at("value").as_array();
  ASSERT_EQ(seen.size(), 2u) << boost::json::serialize(seen);
  EXPECT_EQ(seen[0].at(0), "stale_bare_row");
  // The 600 characters are cut to 500 with an ellipsis, the second line is gone, and the hint from
  // the structure is added after the cut, so it is kept whole.
  EXPECT_EQ(seen[0].at(1), value("list_apps failed: " + std::string(500, 'x') + "\u2026 Hint: read the state again"));
  EXPECT_EQ(seen[1], parse(R"(["tool_error","list_apps failed: failed"])"));
}

// The assignments in the script fail silently rather than throw, so it reaches its return. `extra`
// and `app` come out undefined and are left out of the JSON value, which is why the expected
// object does not list them.
TEST(RunScript, ThePreludeLeavesOnlyFrozenQuvAndApp) {
  Desk desk;
  auto r = desk.script(
      "quv.extra = 1; quv.computer.target = 'other'; globalThis.quv = 5; App.extra = 2; App.prototype.click = 3;\n"
      "return {bridge: [typeof __host, typeof __done, typeof __log, typeof __settle, typeof __settled,\n"
      "                typeof __failure],\n"
      "        extra: quv.extra,\n"
      "        target: quv.computer.target, quv: typeof quv, app: App.extra, click: typeof App.prototype.click};");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(structured(r).at("value"),
            parse(R"({"bridge":["undefined","undefined","undefined","undefined","undefined","undefined"],)"
                  R"("click":"function",)"
                  R"("quv":"object","target":"linux"})"));
}

// The bad values sit just outside the limits, such as 99 for a minimum of 100 and 501 for a
// maximum of 500. A script of blanks counts as empty.
TEST(RunScript, ArgumentsAreCheckedBeforeAnEngineStarts) {
  Desk desk;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "`script` must be a non-empty string"},
      {R"({"script":"   "})", "`script` must be a non-empty string"},
      {R"({"script":"return 1","timeout_ms":99})", "`timeout_ms` must be an integer 100 to 120000"},
      {R"({"script":"return 1","timeout_ms":1000.5})", "`timeout_ms` must be an integer 100 to 120000"},
      {R"({"script":"return 1","max_calls":501})", "`max_calls` must be an integer 1 to 500"},
  };
  for (const auto& [args, reason] : cases) {
    auto r = desk.call("run_script", parse(args));
    EXPECT_TRUE(r.error()) << args;
    EXPECT_EQ(engine::testing::before_next_line(text_of(r)), "run_script rejected: " + reason) << args;
  }
  // The pipeline refuses an unknown key before the tool sees it.
  EXPECT_EQ(engine::testing::before_next_line(text_of(desk.call("run_script", parse(R"({"script":"1","extra":1})")))),
            "run_script: unknown argument extra; accepted: max_calls, script, timeout_ms");
  auto ok = desk.call("run_script", parse(R"({"script":"return 1","timeout_ms":null,"max_calls":null})"));
  EXPECT_FALSE(ok.error()) << text_of(ok);
  // A null argument counts as one not given, so the run succeeds and `max_calls` takes its default
  // of 100.
  EXPECT_EQ(structured(ok).at("max_calls"), 100);
}

// A recording folder with one turn per action document.
struct Recording {
  velmoran::test_support::TempDir dir;
  void turn(const std::string& name, std::string_view tool, const value& arguments, bool redacted = false) {
    const std::optional<contract::ActionRecord> none;
    recording::ActionDocumentInput input{tool, arguments, "", false, 0, 0, 0, std::nullopt, false, none};
    // The document comes from the function the recorder itself uses, so these tests follow the
    // recording format when it changes. The redaction mark is then set by hand on the top level.
    object doc = recording::build_action_document(input, {});
    if (redacted) doc["redacted"] = true;
    // Creates parent folders as well, so a name such as "rec/turn-00001" puts the turn one folder
    // deeper.
    fs::create_directories(dir.path() / name);
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before a replay reads it.
    std::ofstream(dir.path() / name / "action.json") << boost::json::serialize(doc);
  }
};

TEST(Replay, TurnsReplayInOrderAndStopAtTheFirstFailureWhenAsked) {
  // Of the three turns the second fails, since its x is 999. Turn 10 directly follows turn 2: gaps
  // in the numbering are passed over, and "attempted" counts the turns replayed, not their
  // numbers.
  Desk desk;
  Recording rec;
  rec.turn("turn-00001", "click", parse(R"({"pid":10,"x":1,"y":1,"_public_session_label":"forged"})"));
  rec.turn("turn-00002", "click", parse(R"({"pid":10,"x":999,"y":2})"));
  rec.turn("turn-00010", "press_key", parse(R"({"pid":10,"key":"a"})"));
  auto run = [&](bool stop) {
    return desk.call("replay_trajectory",
                     object{{"dir", rec.dir.path().string()}, {"delay_ms", 0}, {"stop_on_error", stop}});
  };
  auto all = run(false);
  ASSERT_FALSE(all.error()) << text_of(all);
  const std::string name = rec.dir.path().filename().string();
  EXPECT_EQ(engine::testing::before_next_line(text_of(all)),
            "replay " + name + ": attempted=3 succeeded=2 failed=1 first_failure=turn-00002:click");
  // The failure's error keeps the tool's whole text, with the carriage return and the second line,
  // unlike the message a script gets from a failed driver call.
  EXPECT_EQ(structured(all).at("first_failure"),
            (object{{"error", "the click missed\r\nsecond line"}, {"tool", "click"}, {"turn", "turn-00002"}}));
  EXPECT_EQ(structured(all).at("turns").as_array().size(), 3u);
  // The recorded internal member did not survive the nested entry.
  if (const value* label = desk.calls_of("click").at(0).as_object().if_contains("_public_session_label")) {
    // The member may be present with another value; what matters is that the recorded one does not
    // get through.
    EXPECT_NE(*label, "forged");
  }
  auto stopped = run(true);
  // Stopping counts the failed turn itself: two attempted, one succeeded, and no entry for the
  // third turn.
  EXPECT_EQ(structured(stopped).at("attempted"), 2);
  EXPECT_EQ(structured(stopped).at("succeeded"), 1);
  EXPECT_EQ(structured(stopped).at("turns").as_array().size(), 2u);
}

TEST(Replay, RedactedTurnsHomeAndPacing) {
  Desk desk;
  Recording rec;
  rec.turn("turn-00001", "press_key", parse(R"({"pid":10,"key":"a"})"), true);
  auto redacted = desk.call("replay_trajectory", object{{"dir", rec.dir.path().string()}, {"delay_ms", 0}});
  // The redacted turn gets an entry with the reason but is not sent to its tool, since its
  // recorded arguments are no longer the real ones. The check after this one confirms that no key
  // was pressed.
  EXPECT_EQ(structured(redacted).at("turns").at(0).at("parse_error"),
            "turn arguments were redacted when recorded (start_recording redact_values); it cannot be replayed as "
            "recorded");
  EXPECT_TRUE(desk.calls_of("press_key").empty());

  Recording home;
  home.turn("rec/turn-00001", "press_key", parse(R"({"pid":10,"key":"a"})"));
  home.turn("rec/turn-00002", "press_key", parse(R"({"pid":10,"key":"b"})"));
  const auto start = std::chrono::steady_clock::now();
  // No `delay_ms` is given here, so the default pause applies. The two turns together must take at
  // least a second, measured on the real clock.
  auto paced = desk.call("replay_trajectory", object{{"dir", (home.dir.path() / "rec").string()}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(structured(paced).at("succeeded"), 2) << text_of(paced);
  EXPECT_GE(took, std::chrono::milliseconds(1000));
}

TEST(Replay, AFolderWithoutTurnsFailsTheCallAndAnUnusableTurnOnlyItsTurn) {
  // A missing set of turns is an error of the call itself, while a turn that cannot be read just
  // fails within a successful replay. The two recordings below show one of each.
  Desk desk;
  // Neither a short name, another case, a file nor another folder is a turn.
  Recording none;
  for (const char* folder : {"turn", "Turn-00001", "notes"}) fs::create_directories(none.dir.path() / folder);
  std::ofstream(none.dir.path() / "turn-00001") << "{}";
  auto empty = desk.call("replay_trajectory", object{{"dir", none.dir.path().string()}});
  EXPECT_EQ(engine::testing::before_next_line(text_of(empty)),
            "No turn-NNNNN folders found under " + none.dir.path().string());

  Recording rec;
  fs::create_directories(rec.dir.path() / "turn-00001");
  // A folder named action.json exists but cannot be read as a file, which makes it a different
  // failure from the missing file in turn 1.
  fs::create_directories(rec.dir.path() / "turn-00002" / "action.json");
  auto run = [&](bool stop) {
    return desk.call("replay_trajectory",
                     object{{"dir", rec.dir.path().string()}, {"delay_ms", 0}, {"stop_on_error", stop}});
  };
  auto stopped = run(true);
  ASSERT_FALSE(stopped.error()) << text_of(stopped);
  // A turn whose document cannot be read counts as failed but not as attempted, because no tool
  // was called. The file's name stands in the place of the tool's.
  EXPECT_EQ(engine::testing::before_next_line(text_of(stopped)),
            "replay " + rec.dir.path().filename().string() +
                ": attempted=0 succeeded=0 failed=1 first_failure=turn-00001:action.json");
  EXPECT_EQ(structured(stopped).at("turns"),
            (array{object{{"ok", false}, {"parse_error", "Missing action.json"}, {"turn", "turn-00001"}}}));
  EXPECT_EQ(structured(stopped).at("first_failure"),
            (object{{"error", "Missing action.json"}, {"tool", "action.json"}, {"turn", "turn-00001"}}));
  // An action.json that cannot be read reports the system's reason.
  auto all = run(false);
  // Without stopping, both unreadable turns are reported, each with its own reason.
  EXPECT_EQ(structured(all).at("failed"), 2);
  const std::string unreadable(structured(all).at("turns").at(1).at("parse_error").as_string());
  EXPECT_NE(unreadable.find("directory"), std::string::npos) << unreadable;
}

// An action.json without arguments calls its tool with an empty object.
TEST(Replay, ATurnWithoutArgumentsCallsWithAnEmptyObject) {
  Desk desk;
  Recording rec;
  fs::create_directories(rec.dir.path() / "turn-00001");
  std::ofstream(rec.dir.path() / "turn-00001" / "action.json") << R"({"tool":"list_apps"})";
  auto r = desk.call("replay_trajectory", object{{"dir", rec.dir.path().string()}, {"delay_ms", 0}});
  EXPECT_EQ(structured(r).at("succeeded"), 1) << text_of(r);
  ASSERT_EQ(desk.calls_of("list_apps").size(), 1u) << text_of(r);
  // The missing arguments arrive as an object without members, not as null.
  EXPECT_EQ(desk.calls_of("list_apps").at(0), object{});
}

TEST(Replay, OnlyATildeSlashIsExpandedAndOnlyWithAHome) {
  // A null home stands for one that is not set, and the path then keeps its tilde. In "~//abs"
  // what follows "~/" is "/abs", an absolute path, and joining an absolute path to the home
  // replaces the home.
  const std::vector<std::tuple<std::string, const char*, std::string>> cases = {
      {"~/rec", "/home/u", "/home/u/rec"},
      {"~/rec", nullptr, "~/rec"},
      {"~", "/home/u", "~"},
      {"~\\rec", "/home/u", "~\\rec"},
      {"~//abs", "/home/u", "/abs"},
      {"rel/dir", "/home/u", "rel/dir"},
  };
  for (const auto& [dir, home, expected] : cases) {
    EXPECT_EQ(resolve_trajectory_dir(dir, home).string(), expected) << dir;
  }
}

}  // namespace
}  // namespace quv::script
