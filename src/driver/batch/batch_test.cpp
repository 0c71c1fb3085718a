// run_steps and verify_state on the engine's test runtime: scripted window
// tools stand for the desktop, every call passes the whole pipeline, and
// waits run on a clock that moves only when the batch sleeps.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "driver/batch/run_steps.hpp"
#include "driver/batch/verify_state.hpp"
#include "driver/contract/schema_peers_test_support.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/input/tools.hpp"
#include "driver/tools/get_window_state.hpp"
#include "base/test_paths.hpp"

namespace quv::batch {
namespace {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::parse;
using boost::json::value;
using engine::CallScope;
using engine::ToolResult;
using engine::testing::fake;

// A desktop of scripted windows: list_windows lists `windows`, and
// get_window_state answers `states[window_id]`; actions run `on_action`.
struct Scripted {
  // The same clock goes to run_steps and verify_state in the constructor. Tests keep the pointer
  // too: some advance it by hand inside an action, others subtract two readings to measure how
  // long a batch slept.
  std::shared_ptr<velmoran::test_support::ManualClock> clock =
      std::make_shared<velmoran::test_support::ManualClock>(true);
  // The tool handlers capture `this` and read this list at call time. A test may therefore fill it
  // after construction, and a change made in the middle of a batch, such as clearing it on a
  // click, shows in the next list_windows answer.
  array windows;
  // Keyed by window_id alone; the pid of a read plays no part in the lookup. A window without an
  // entry makes get_window_state fail with "no such window", which several tests use on purpose. A
  // "text" member is special: it becomes the read's text content and is taken out of the
  // structured result.
  std::map<std::uint64_t, object> states;
  // Every recorded call in the order it arrived, as tool name and arguments. Handlers append
  // before they decide their answer, so refused and failed calls count as well. list_apps is the
  // one fake that leaves no entry.
  std::vector<std::pair<std::string, value>> calls;
  std::vector<bool> observation_only_reads;  // per get_window_state call, as its scope said
  // Runs for click and type_text after the call has been recorded, so a hook sees its own call
  // already in `calls`. Left empty, the action succeeds with "<name> done", the text the expected
  // step lines quote.
  std::function<ToolResult(const std::string&, const object&)> on_action;
  // Runs after the list_windows call is recorded but before its rows are gathered. A window pushed
  // here is part of that same answer, which lets a test make a window appear at an exact sample.
  std::function<void()> on_list;
  // Answers for an earlier snapshot by its id, the part of an element token before the colon.
  // Unset, or returning nullopt, it means that nothing is known of that snapshot.
  std::function<std::optional<BatchServices::RecentRead>(std::string_view, bool)> recent_read;
  // run_steps is registered while the registry is still being built, so it receives this slot
  // instead of a runtime. The constructor fills the slot afterwards; until then run_steps answers
  // that it is not available.
  std::shared_ptr<engine::ToolRegistrySlot> slot = std::make_shared<engine::ToolRegistrySlot>();
  // Declared last so that it is destroyed first: the registered handlers use the members above
  // through `this`. The order also matters at construction, because the registration lambda reads
  // `slot` and `clock`, which have to be initialised by then.
  std::unique_ptr<engine::testing::TestRuntime> rt;

  // Every handler holds the address of this object, so a Scripted has to stay where it was built:
  // moving one would leave the handlers pointing at the old place. Passing false leaves the
  // registry slot empty, the state of a runtime that has not finished starting.
  explicit Scripted(bool fill = true) {
    rt = std::make_unique<engine::testing::TestRuntime>([this](engine::ToolRegistry& registry) {
      registry.register_tool(fake("list_windows", [this](const CallScope&, value args) -> asio::awaitable<ToolResult> {
        calls.emplace_back("list_windows", args);
        if (on_list) on_list();
        array listed;
        // With a pid argument only the rows of that pid are listed; without one, all are. A row
        // whose pid is null passes any filter, so a test can present a window whose owner is not
        // known even to a caller that asks for one process.
        for (const auto& w : windows) {
          const value* pid = args.as_object().if_contains("pid");
          if (!pid || w.at("pid") == *pid || w.at("pid").is_null()) listed.push_back(w);
        }
        ToolResult r = engine::text_tool_result("windows");
        r.structured = object{{"windows", std::move(listed)}};
        co_return r;
      }));
      // Answers an empty application list and leaves no trace in `calls`, so an assertion that
      // nothing was called does not cover this tool.
      registry.register_tool(fake("list_apps", [](const CallScope&, value) -> asio::awaitable<ToolResult> {
        ToolResult r = engine::text_tool_result("apps");
        r.structured = object{{"apps", array{}}};
        co_return r;
      }));
      auto state = fake("get_window_state", [this](const CallScope& scope, value args) -> asio::awaitable<ToolResult> {
        calls.emplace_back("get_window_state", args);
        // Taken from the call's scope, not from its arguments. The verify_state test compares this
        // list with one `true` per sample and separately checks that no such flag appears among
        // the arguments.
        observation_only_reads.push_back(scope.observation_only);
        auto id = args.as_object().at("window_id").to_number<std::uint64_t>();
        auto it = states.find(id);
        // The error has two lines on purpose. The expected reports quote only "no such window", so
        // a batch that copied the whole text into its one-line report would fail the tests.
        if (it == states.end()) co_return engine::tool_error_result("no such window\nsecond line");
        // What the read's typed output needs beside the scripted rows.
        object out = it->second;
        // The scripted "text" becomes the read's visible content, which lets a test give the read
        // an exact length, such as 5000 characters. Without it the content is the word "state".
        // The member is erased next, so it does not end up in the structured output.
        ToolResult r = engine::text_tool_result(out.contains("text") ? std::string(out.at("text").as_string()) : "state");
        out.erase("text");
        // The identity comes from the request, so one scripted state fits whatever pid the caller
        // names. `at` throws when either argument is absent, so a get_window_state call has to
        // carry both.
        out["pid"] = args.at("pid");
        out["window_id"] = args.at("window_id");
        if (auto* elements = out.if_contains("elements")) {
          for (auto& e : elements->as_array()) {
            // Only rows without a depth get 0, so a scripted row may still set its own.
            if (!e.as_object().contains("depth")) e.as_object()["depth"] = 0;
          }
        }
        r.structured = std::move(out);
        co_return r;
      });
      // The fake takes over the real tool's descriptor, so callers that consult the registry see
      // the published description and schema of get_window_state rather than a stub's.
      state->descriptor_ = tools::get_window_state_descriptor();
      registry.register_tool(std::move(state));
      registry.register_tool(fake("zoom", [this](const CallScope&, value args) -> asio::awaitable<ToolResult> {
        calls.emplace_back("zoom", args);
        // One tool has to give both outcomes in a single batch: a zoom with `x2` fails and one
        // without it works. The second line of the error again serves to show that reports keep
        // the first line only.
        if (args.as_object().contains("x2")) co_return engine::tool_error_result("the region is empty\nsecond line");
        co_return engine::text_tool_result("zoomed");
      }));
      registry.register_tool(fake("invoke_menu", [this](const CallScope&, value args) -> asio::awaitable<ToolResult> {
        calls.emplace_back("invoke_menu", args);
        // Fails on each call. The menu test then has a text that can only have come from this
        // tool, and can tell the menu's own answer from the stale click that led to it.
        co_return engine::tool_error_result("the menu is closed");
      }));
      // click and type_text are the two actions registered here, both with their real descriptors,
      // so a step that reaches execution in these tests has to use one of them. Other action names
      // appear only in expected texts.
      for (const auto* d : {&input::click_descriptor(), &input::type_text_descriptor()}) {
        // The name is copied into the handler because it serves both as the recorded tool name and
        // in the default answer.
        auto action = fake(d->name, [this, name = d->name](const CallScope&, value args) -> asio::awaitable<ToolResult> {
          calls.emplace_back(name, args);
          if (on_action) co_return on_action(name, args.as_object());
          co_return engine::text_tool_result(name + " done");
        });
        action->descriptor_ = *d;
        registry.register_tool(std::move(action));
      }
      // The lookup is wrapped in a lambda instead of being copied, since tests assign
      // `recent_read` after construction. The wrapper reads the member at each call and answers
      // nullopt while it is empty, where calling an empty std::function would throw.
      registry.register_tool(make_run_steps_tool({slot, clock, nullptr, [this](std::string_view id, bool prune) {
                                                    return recent_read ? recent_read(id, prune) : std::nullopt;
                                                  }}));
      registry.register_tool(make_verify_state_tool({clock}));
    });
    // The runtime exists only once the TestRuntime has been built, so the slot cannot be filled
    // inside the registration lambda above.
    if (fill) slot->fill(rt->runtime);
  }

  // Sends one call through the runtime and waits for its result. The expectation concerns the call
  // itself; a tool that refuses or fails still yields a result, whose `error()` the tests check.
  // If there is no result, the test is marked failed and goes on with an empty one. Badly formed
  // JSON in `args` throws from `parse`.
  ToolResult call(const std::string& tool, const std::string& args) {
    auto r = rt->call(tool, parse(args));
    EXPECT_TRUE(r);
    return r ? std::move(*r) : ToolResult{};
  }
  // Returns copies of the arguments, in call order, for one tool. The result stays valid when the
  // test clears `calls` or makes further calls.
  std::vector<value> calls_of(std::string_view tool) const {
    std::vector<value> out;
    for (const auto& [name, args] : calls) {
      if (name == tool) out.push_back(args);
    }
    return out;
  }
};

// A row as list_windows reports it, on screen and with fixed bounds of 400 by 300 at the origin.
// The verify_state tests expect exactly these bounds back in their observations, so a change here
// changes those strings too.
object window(std::int64_t pid, std::uint64_t id, std::string app, std::string title, std::int64_t z = 0) {
  return {{"pid", pid},          {"window_id", id},       {"app_name", app},
          {"title", title},      {"is_on_screen", true},  {"z_index", z},
          {"bounds", object{{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}}};
}

// The first content item holds the step lines; a read and zoom results follow in later items. A
// result without content, or whose first item has no text, gives an empty string, so a failed
// comparison prints instead of crashing.
std::string text_of(const ToolResult& r) { return r.content.empty() || !r.content[0].text ? "" : *r.content[0].text; }

// A failed batch's text without the line that repeats its hint, and that hint.
std::string lines_of(const ToolResult& r) { return text_of(r).substr(0, text_of(r).find("\nNext: ")); }
// Gives an empty string when there is no structured result, no hint, or a hint that is not a text.
// The structured result has to be an object, as `as_object` throws on anything else.
std::string hint_of(const ToolResult& r) {
  const auto* hint = r.structured ? r.structured->as_object().if_contains("hint") : nullptr;
  return hint && hint->is_string() ? std::string(hint->as_string()) : "";
}

// A small dialog read: an unlabelled text field and two buttons. A token is the snapshot id, a
// colon and the element index, so "s00000001:2" is row 2, the OK button. The markdown rows carry
// the same numbers, and the step reports quote them as "[2] push button \"OK\"".
object dialog_state() {
  return parse(R"({"elements":[
      {"role":"text","label":"","element_index":1,"element_token":"s00000001:1"},
      {"role":"push button","label":"OK","element_index":2,"element_token":"s00000001:2"},
      {"role":"push button","label":"Cancel","element_index":3,"element_token":"s00000001:3"}],
      "tree_markdown":"- [1] text\n- [2] push button \"OK\"\n- [3] push button \"Cancel\""})")
      .as_object();
}

TEST(RunSteps, NamedTargetsActThenTheDialogIsGone) {
  Scripted desk;
  desk.windows.push_back(window(10, 5, "zenity", "Entry"));
  desk.states[5] = dialog_state();
  // Only the click closes the dialog. type_text has to leave the window listed, because the second
  // step still looks for its button there.
  desk.on_action = [&](const std::string& tool, const object&) {
    if (tool == "click") desk.windows.clear();
    return engine::text_tool_result(tool + " done");
  };
  // The roles are loose names: "textfield" finds the row with role "text", and "button" finds
  // "push button". The click names no window of its own and takes "zenity" from the step before
  // it.
  auto r = desk.call("run_steps", R"({"steps":[
      {"type_text":{"app":"zenity","role":"textfield","text":"hello"}},
      {"click":{"role":"button","name":"OK"},"expect":{"app":"zenity","gone":true,"role":"button","name":"OK"}}]})");
  EXPECT_FALSE(r.error()) << text_of(r);
  // Each line joins the tool's own answer, the element it acted on and the number of checks that
  // held. Comparing the whole text pins the wording and the order of these parts.
  EXPECT_EQ(text_of(r),
            "run_steps: 2/2 steps ok\n"
            "1. type_text ok: type_text done; on [1] text in zenity window 5 \"Entry\"\n"
            "2. click ok: click done; on [2] push button \"OK\" in zenity window 5 \"Entry\"; 1 check(s) held");
  auto typed = desk.calls_of("type_text");
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].at("text"), "hello");
  // The role the step named has been resolved to a token: row 1 of the scripted read, the only
  // text field.
  EXPECT_EQ(typed[0].at("element_token"), "s00000001:1");
  auto clicked = desk.calls_of("click");
  ASSERT_EQ(clicked.size(), 1u);
  EXPECT_EQ(clicked[0].at("element_token"), "s00000001:2");
  // The second step gave neither pid nor window_id. Both come from the listed window in which the
  // button was found.
  EXPECT_EQ(clicked[0].at("pid"), 10);
  EXPECT_EQ(clicked[0].at("window_id"), 5);
  const auto& steps = r.structured->at("steps").as_array();
  // The click emptied the window list, so the check finds the application closed and counts that
  // as the element being gone. It held on the first look, and the clock had not moved, hence
  // waited_ms 0.
  EXPECT_EQ(velmoran::json::write_sorted(steps[1].at("expect")),
            R"([{"check":"button \"OK\" is gone","observed":"app \"zenity\" is closed","ok":true,"waited_ms":0}])");
  EXPECT_EQ(velmoran::json::write_sorted(steps[0].at("target")),
            R"({"element":"[1] text","window":{"app":"zenity","pid":10,"title":"Entry","window_id":5}})");
}

TEST(RunSteps, FailuresSayWhereAndWhatWasFound) {
  // Two default waits are visible here: an expect check gives up after 2000 ms and a search for
  // the step's element after 3000 ms, while the second case sets its own 500 ms. Several matches
  // fail without any waiting time in the line; the answer lists each candidate with the `nth` that
  // would pick it, counted from 0.
  struct Case {
    const char* steps;
    std::string summary;
    std::string failed_line;
    std::string hint;
  } cases[] = {
      {R"([{"click":{"role":"button","name":"OK"}},
           {"click":{"role":"button","name":"Cancel"},"expect":{"role":"button","name":"Confirm"}},
           {"click":{"role":"button","name":"OK"}}])",
       "run_steps: step 2 of 3 failed; 1 step(s) ran before it, 1 not run",
       "2. click ERROR (expect): no button \"Confirm\" in zenity window 6 \"Two\"; nearest: [2] push button \"OK\"; "
       "[3] push button \"Cancel\" (searched 2 windows of the app) (checked for 2000 ms)",
       "Step 2 ran, but its expect check did not hold. Read the window before repeating it; send the batch again from "
       "step 2 only if its action did not take effect."},
      {R"([{"click":{"role":"button","name":"Nope"},"timeout_ms":500}])",
       "run_steps: step 1 of 1 failed; 0 step(s) ran before it, 0 not run",
       "1. click ERROR (find): no button \"Nope\" in zenity window 6 \"Two\"; nearest: [2] push button \"OK\"; "
       "[3] push button \"Cancel\" (searched 2 windows of the app) (waited 500 ms)",
       "Step 1 found no element to act on, so it sent nothing. Read the window, correct the step's role, name or nth "
       "from what it shows, then send the batch again from step 1."},
      {R"([{"click":{"name":"x"}}])", "run_steps: step 1 of 1 failed; 0 step(s) ran before it, 0 not run",
       "1. click ERROR (find): no element \"x\" in zenity window 6 \"Two\" (searched 2 windows of the app) (waited "
       "3000 ms)",
       "Step 1 found no element to act on, so it sent nothing. Read the window, correct the step's role, name or nth "
       "from what it shows, then send the batch again from step 1."},
      {R"([{"click":{"role":"button"}}])", "run_steps: step 1 of 1 failed; 0 step(s) ran before it, 0 not run",
       "1. click ERROR (find): 2 elements match button in zenity window 6 \"Two\"; add `nth` or a more exact name: "
       "nth 0: [2] push button \"OK\"; nth 1: [3] push button \"Cancel\"",
       "Step 1 found no element to act on, so it sent nothing. Read the window, correct the step's role, name or nth "
       "from what it shows, then send the batch again from step 1."},
  };
  for (const auto& c : cases) {
    // Each case gets its own desk, so neither recorded calls nor time already slept carry over to
    // the next one.
    Scripted desk;
    // Two windows of the app; the later one with more rows is the one reported.
    desk.windows.push_back(window(10, 5, "zenity", "One", 1));
    desk.windows.push_back(window(10, 6, "zenity", "Two", 2));
    desk.states[5] = parse(R"({"elements":[],"tree_markdown":""})").as_object();
    desk.states[6] = dialog_state();
    // `app` stands on the batch rather than on the steps, so each step searches both windows of
    // the application. This is the origin of "searched 2 windows of the app" in the expected
    // lines.
    auto r = desk.call("run_steps", std::string(R"({"app":"zenity","steps":)") + c.steps + "}");
    EXPECT_TRUE(r.error());
    const std::string text = text_of(r);
    // The summary has to open the text, and the failed step's line with the hint has to close it.
    // Lines of steps that succeeded in between are left unchecked, so the table need not repeat
    // them.
    EXPECT_TRUE(text.starts_with(c.summary + "\n")) << text;
    EXPECT_TRUE(text.ends_with("\n" + c.failed_line + "\nNext: " + c.hint)) << text;
    // The window to read is the one the step looked in.
    EXPECT_EQ(velmoran::json::write_sorted(r.structured->at("next_call")),
              R"({"arguments":{"pid":10,"since":"latest","window_id":6},"tool":"get_window_state"})");
  }
}

// A failed action's report carries the tool's own code only when it is a
// text, and its hint and next call whatever they are.
TEST(RunSteps, AFailedActionReportsTheToolsCodeHintAndNextCall) {
  // The two payloads swap which parts are usable. The first has a text code and a hint that is a
  // number; the second has a numeric code and a text hint. Between them they show that the step's
  // record copies the hint and next call unchanged, even as 7 or null, but drops a code that is
  // not a text.
  for (const char* structured : {R"({"code":"not_enabled","hint":7,"next_call":{"tool":"get_window_state"}})",
                                 R"({"code":5,"hint":"wait","next_call":null})"}) {
    Scripted desk;
    desk.on_action = [&](const std::string&, const object&) {
      // Only the first line, "the button is disabled", may reach the step's message; "more" stands
      // for detail that has to stay out of it.
      ToolResult refused = engine::tool_error_result("the button is disabled\nmore");
      refused.structured = parse(structured);
      return refused;
    };
    auto r = desk.call("run_steps", R"({"steps":[{"click":{"x":1,"y":1,"pid":10,"window_id":5}}]})");
    EXPECT_TRUE(r.error());
    const auto given = parse(structured).as_object();
    // The whole record is compared, so an additional member would fail the test as surely as an
    // absent one. `index` counts from 0, while the text calls the same step 1.
    object expected{{"index", 0}, {"tool", "click"}, {"ok", false}, {"message", "the button is disabled"},
                    {"phase", "action"}, {"hint", given.at("hint")}, {"next_call", given.at("next_call")}};
    if (given.at("code").is_string()) expected["code"] = given.at("code");
    EXPECT_EQ(velmoran::json::write_sorted(r.structured->at("steps").as_array()[0]),
              velmoran::json::write_sorted(value(expected)));
    EXPECT_TRUE(lines_of(r).ends_with("\n1. click ERROR (action): the button is disabled")) << text_of(r);
    // The batch says what the step's hint says, when it is a text, with the
    // step's next call; else to read the window before sending it again.
    const bool own = given.at("hint").is_string();
    // With the hint "wait" the batch says "Step 1: wait". With the hint 7 there is no text to
    // quote, so the batch falls back on its own advice to read the window first.
    EXPECT_EQ(hint_of(r), own ? "Step 1: wait"
                              : "Step 1 failed as its line says, and the later steps did not run. Read the window "
                                "before sending the batch again from step 1.");
    EXPECT_TRUE(text_of(r).ends_with("\nNext: " + hint_of(r))) << text_of(r);
    // The batch's next call follows the same choice as its hint. In the second case the step's
    // next call is null, so the batch carries none. In the first case the batch uses its own
    // advice and therefore its own read of window 5, not the bare next_call that the tool sent.
    const value* next = r.structured->as_object().if_contains("next_call");
    EXPECT_EQ(next ? velmoran::json::write_sorted(*next) : "none",
              own ? "none" : R"({"arguments":{"pid":10,"since":"latest","window_id":5},"tool":"get_window_state"})");
  }
}

// A failed check among several is named by its place; the checks that held
// before it stay in the report and the later ones do not run.
TEST(RunSteps, AFailedCheckIsNamedByItsPlaceAmongSeveral) {
  // `held` is how many checks are recorded as having held, and `prefix` is how the message names
  // the failed one. Of OK, Confirm and Cancel, the second fails: one check is recorded and the
  // message starts with "expect 2 of 3: ". A lone check needs no place, so its prefix is empty.
  struct Case {
    const char* expect;
    std::size_t held;
    std::string_view prefix;
  } cases[] = {
      {R"([{"role":"button","name":"OK"},{"role":"button","name":"Confirm"},{"role":"button","name":"Cancel"}])", 1,
       "expect 2 of 3: "},
      {R"([{"role":"button","name":"Confirm"}])", 0, ""},
  };
  for (const auto& c : cases) {
    Scripted desk;
    desk.windows.push_back(window(10, 6, "zenity", "Two"));
    desk.states[6] = dialog_state();
    // The step holds checks and no action. Such a step is reported under the tool name "expect",
    // and its failure has the phase "expect" as well.
    auto r = desk.call("run_steps", std::string(R"({"app":"zenity","steps":[{"expect":)") + c.expect + "}]}");
    EXPECT_TRUE(r.error());
    const auto& report = r.structured->at("steps").as_array()[0].as_object();
    EXPECT_EQ(report.at("tool"), "expect");
    EXPECT_EQ(report.at("phase"), "expect");
    // The array lists only checks that held. The failed one is described by the message, and
    // Cancel, which would have held, does not appear because the step stopped before it.
    EXPECT_EQ(report.at("expect").as_array().size(), c.held) << c.expect;
    const std::string message(report.at("message").as_string());
    EXPECT_TRUE(message.starts_with(std::string(c.prefix) + "no button \"Confirm\"")) << message;
  }
}

// A read between actions is reported as skipped, counted from 1 in its line
// and from 0 in its report, and the batch goes on.
TEST(RunSteps, AReadBetweenActionsIsSkippedAndTheBatchGoesOn) {
  // No window is listed and no state is scripted, yet the batch succeeds: clicks by coordinates
  // with pid and window_id need no lookup.
  Scripted desk;
  auto r = desk.call("run_steps", R"({"pid":10,"window_id":5,"steps":[{"click":{"x":1,"y":1}},
      {"click":{"x":2,"y":2}},{"get_window_state":{}},{"click":{"x":3,"y":3}}]})");
  EXPECT_FALSE(r.error()) << text_of(r);
  // All three clicks ran, so the read in third place did not stop the one after it.
  EXPECT_EQ(desk.calls_of("click").size(), 3u);
  const std::string skip_message =
      "skipped: a read between actions cannot change the later steps; the end read shows the result (use "
      "wait_for/expect to check a state mid-batch)";
  EXPECT_NE(text_of(r).find("\n3. get_window_state " + skip_message + "\n"), std::string::npos) << text_of(r);
  EXPECT_EQ(velmoran::json::write_sorted(r.structured->at("steps").as_array()[2]),
            R"({"index":2,"message":")" + skip_message + R"(","ok":true,"skipped":true,"tool":"get_window_state"})");
}

TEST(RunSteps, TheTimeBudgetStopsTheNextStep) {
  Scripted desk;
  desk.on_action = [&](const std::string& tool, const object&) {
    // Each click costs 25 s of the 60 s budget. The third one starts at 50 s, which is still
    // within it, and ends at 75 s. The check before the fourth step finds the budget spent. An
    // action already running is not interrupted; only the next one is held back.
    desk.clock->advance(std::chrono::seconds(25));
    return engine::text_tool_result(tool + " done");
  };
  auto r = desk.call("run_steps", R"({"pid":10,"window_id":5,"steps":[
      {"click":{"x":1,"y":1}},{"click":{"x":1,"y":1}},{"click":{"x":1,"y":1}},
      {"click":{"x":1,"y":1}},{"click":{"x":1,"y":1}},{"click":{"x":1,"y":1}}]})");
  EXPECT_TRUE(r.error());
  EXPECT_EQ(desk.calls_of("click").size(), 3u);
  const auto& s = r.structured->as_object();
  // The stopped step counts as executed here, so the value is 4 although only three clicks ran.
  // `failed_step` counts from 0 and so also means the fourth step; the text says "step 4" and "3
  // step(s) ran before it".
  EXPECT_EQ(s.at("executed"), 4);
  EXPECT_EQ(s.at("failed_step"), 3);
  // The record of a step stopped by the budget has neither index nor tool, unlike that of a failed
  // action. Its place in the array tells which step it belongs to.
  EXPECT_EQ(velmoran::json::write_sorted(s.at("steps").as_array()[3]),
            R"({"code":"time_budget","message":"the batch used its 60 s budget before this step","ok":false,)"
            R"("phase":"time_budget"})");
  EXPECT_TRUE(text_of(r).starts_with("run_steps: step 4 of 6 failed; 3 step(s) ran before it, 2 not run\n"));
  EXPECT_TRUE(lines_of(r).ends_with(
      "\n4. click ERROR (time_budget): the batch used its 60 s budget before this step"));
  EXPECT_EQ(hint_of(r), "The batch used its 60 s before step 4, which did not run. Send the batch again from step 4.");
}

TEST(RunSteps, ObservationAndTheCutAfterAFailure) {
  Scripted desk;
  desk.windows.push_back(window(10, 5, "zenity", "Entry"));
  object big = dialog_state();
  // Five thousand characters are more than a failed batch may show, so the same read serves for
  // both halves of the test: returned whole on success and cut on failure.
  big["text"] = std::string(5000, 'x');
  // The state claims a diff but carries no counts, so the observation line is expected to show
  // zeros for added, changed and removed.
  big["since_status"] = "diff";
  big["since"] = "s1";
  desk.states[5] = big;
  auto ok = desk.call("run_steps", R"({"app":"zenity","observe":{},"steps":[{"click":{"role":"button","name":"OK"}}]})");
  EXPECT_FALSE(ok.error());
  // Two items: the step lines, then the text of the end read.
  ASSERT_EQ(ok.content.size(), 2u);
  EXPECT_EQ(ok.content[1].text->size(), 5000u);  // a batch that held is returned whole
  EXPECT_TRUE(text_of(ok).ends_with(
      "\nobservation: changed since s1: 0 added, 0 changed, 0 removed (below)"));
  // The last get_window_state call is the end read. With an empty `observe` it still carries the
  // defaults: changes since the latest read, at most 250 elements and no screenshot. The pid comes
  // from the window the click was resolved in.
  const object observe_args = desk.calls_of("get_window_state").back().as_object();
  EXPECT_EQ(observe_args.at("since"), "latest");
  EXPECT_EQ(observe_args.at("max_elements"), 250);
  EXPECT_EQ(observe_args.at("include_screenshot"), false);
  EXPECT_EQ(observe_args.at("pid"), 10);
  // The first lookup read was bounded like the observation.
  EXPECT_EQ(desk.calls_of("get_window_state").front().at("max_elements"), 250);

  // The hook is replaced on the same desk, so the second batch meets the same window and the same
  // long read and differs only in the refused click.
  desk.on_action = [](const std::string&, const object&) { return engine::tool_error_result("click refused"); };
  auto failed = desk.call("run_steps",
                          R"({"app":"zenity","observe":{},"steps":[{"click":{"role":"button","name":"OK"}}]})");
  EXPECT_TRUE(failed.error());
  // The items are the step lines, the part of the read that was kept, and the notice that the rest
  // was cut.
  ASSERT_EQ(failed.content.size(), 3u);
  // The budget holds the lines and the read; the hint's line comes after it.
  std::size_t kept = velmoran::text::code_points(lines_of(failed));
  // The loop adds the items between the first and the last, which here is the shortened read; the
  // closing notice is not part of the sum. Writing `k + 1 < size` instead of subtracting from the
  // size avoids unsigned wrap-around on empty content. Step lines and read together make exactly
  // 3500 code points, so longer step lines leave less room for the read.
  for (std::size_t k = 1; k + 1 < failed.content.size(); ++k) kept += velmoran::text::code_points(*failed.content[k].text);
  EXPECT_EQ(kept, 3500u);
  EXPECT_TRUE(text_of(failed).ends_with("\nNext: " + hint_of(failed))) << text_of(failed);
  EXPECT_EQ(*failed.content.back().text,
            "[the rest of this read was cut so the step report stays readable; call get_window_state for the full "
            "window]");
  EXPECT_TRUE(text_of(failed).find("1. click ERROR (action): click refused") != std::string::npos);
}

// The end read's line follows what the read says of its window; a read that
// fails leaves the batch a success. Trailing zooms run after it on the last
// window, each with its own line and record.
TEST(RunSteps, TheEndReadAndTheZoomsSayWhatTheyFound) {
  // `line` is the whole observation line, so the table ties each `since_status` to its wording.
  // "diff" without diff_counts reads as three zeros, and "full" is explained as having no earlier
  // read to compare with.
  struct Case {
    std::string what;
    std::optional<std::string> state;  // the window's read; none: the read fails
    std::string line;
  };
  const std::vector<Case> cases{
      {"unchanged", R"({"since_status":"no_change","since":"s7"})", "observation: no change since s7 (below)"},
      {"a diff without counts", R"({"since_status":"diff","since":"s7"})",
       "observation: changed since s7: 0 added, 0 changed, 0 removed (below)"},
      {"a diff with counts", R"({"since_status":"diff","since":"s7","diff_counts":{"added":2,"changed":1,"removed":3}})",
       "observation: changed since s7: 2 added, 1 changed, 3 removed (below)"},
      {"no earlier read", R"({"since_status":"full"})",
       "observation: full read (no usable earlier read of this window to diff against) (below)"},
      {"a failed read", std::nullopt, "observation: get_window_state ERROR: no such window"},
  };
  for (const auto& c : cases) {
    Scripted desk;
    // A case without a state leaves window 5 unscripted, so the end read fails while the click
    // still works. This is how the test separates a failed read from a failed batch.
    if (c.state) {
      object state = dialog_state();
      const value extra = parse(*c.state);
      // The case's members are laid over the ordinary dialog state, so each read still has
      // elements and differs only in its since fields.
      for (const auto& m : extra.as_object()) state[m.key()] = m.value();
      desk.states[5] = state;
    }
    // The batch ends in one read and two zooms, the second with `x2` so that the fake refuses it.
    // They are not counted as steps, hence "1/1 steps ok", and the refused zoom does not turn the
    // batch into an error.
    auto r = desk.call("run_steps", R"({"pid":10,"window_id":5,"steps":[{"click":{"x":1,"y":1}},)"
                                    R"({"get_window_state":{}},{"zoom":{"x1":1}},{"zoom":{"x1":1,"x2":1}}]})");
    EXPECT_FALSE(r.error()) << c.what;
    EXPECT_EQ(text_of(r), "run_steps: 1/1 steps ok\n1. click ok: click done\n" + c.line +
                              "\nzoom: ok (below)\nzoom: ERROR: the region is empty")
        << c.what;
    const auto& s = r.structured->as_object();
    // The batch as a whole is a success in each case; whether its end read worked is recorded
    // apart, under `observation`.
    EXPECT_EQ(s.at("observation").at("ok"), c.state.has_value()) << c.what;
    EXPECT_EQ(velmoran::json::write_sorted(s.at("reads")),
              R"([{"message":"zoomed","ok":true,"tool":"zoom"},)"
              R"({"message":"the region is empty","ok":false,"tool":"zoom"}])")
        << c.what;
    // The read's content, then the zoom that worked; nothing of the failures.
    ASSERT_EQ(r.content.size(), c.state ? 3u : 2u) << c.what;
    EXPECT_EQ(*r.content.back().text, "zoomed") << c.what;
    for (const auto& zoom : desk.calls_of("zoom")) {
      // The zoom steps named no window. They have to receive the batch's pid and window_id, or the
      // tool would not know which picture to enlarge.
      EXPECT_EQ(zoom.at("pid"), 10) << c.what;
      EXPECT_EQ(zoom.at("window_id"), 5) << c.what;
    }
  }

  // No step found the window the batch names: there is nothing to read.
  Scripted desk;
  // No window is listed, so the search for "zenity" finds none and the click fails. The requested
  // observation then has no window to read. It is reported as failed, without get_window_state
  // being called at all.
  auto r = desk.call("run_steps", R"({"app":"zenity","observe":{},"steps":[{"click":{"role":"button","name":"OK"}}]})");
  EXPECT_TRUE(r.error());
  EXPECT_TRUE(desk.calls_of("get_window_state").empty());
  EXPECT_EQ(velmoran::json::write_sorted(r.structured->at("observation")),
            R"({"message":"no window to observe: no step resolved one","ok":false,"tool":"get_window_state"})");
  EXPECT_TRUE(lines_of(r).ends_with("\nobservation: get_window_state ERROR: no window to observe: no step resolved one"))
      << text_of(r);
}

// The pause comes between steps only: none before the first, none after the last.
TEST(RunSteps, TheDelayPausesBetweenStepsOnly) {
  // Each pair is the number of steps and the number of pauses expected: one step has no gap, three
  // steps have two.
  for (const auto& [steps, paused] : {std::pair{1, 0}, std::pair{3, 2}}) {
    Scripted desk;
    std::string list;
    for (int k = 0; k < steps; ++k) list += std::string(k ? "," : "") + R"({"click":{"x":1,"y":1}})";
    std::vector<std::chrono::milliseconds> at;
    const auto start = desk.clock->now();
    desk.on_action = [&](const std::string& tool, const object&) {
      // Each click notes the time since the batch began. Nothing else in this batch sleeps, so
      // these offsets consist of the pauses alone.
      at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(desk.clock->now() - start));
      return engine::text_tool_result(tool + " done");
    };
    auto r = desk.call("run_steps", R"({"pid":10,"window_id":5,"delay_ms":500,"steps":[)" + list + "]}");
    EXPECT_FALSE(r.error()) << steps;
    std::vector<std::chrono::milliseconds> expected;
    // For three steps the clicks fall at 0, 500 and 1000 ms. A pause before the first step would
    // shift them all.
    for (int k = 0; k < steps; ++k) expected.emplace_back(500 * k);
    EXPECT_EQ(at, expected) << steps;
    // The click times cannot show a pause after the last step, so the total is checked too: 1000
    // ms for three steps, where a trailing pause would make it 1500.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(desk.clock->now() - start).count(), 500 * paused)
        << steps;
  }
}

// A failed step may name the dialog that took focus, or want a screenshot:
// the end read then looks at that window, bounded, and says why.
TEST(RunSteps, AFailureNamingADialogOrAMissingScreenshotReadsThatWindow) {
  // `message` and `code` are what the refused click answers, and `observe` is the caller's own
  // setting, if there is one. With `line` empty, no recovery read may happen. With `args` empty
  // but a line given, the read's arguments are checked one by one further down.
  struct Case {
    std::string what, message, code, observe;
    std::string line;  // the recovery line; empty for none
    std::string args;  // the end read's arguments, sorted; empty for no read
  };
  // The phrase that marks a dialog. It starts with a space so that the messages can join it
  // directly to an id. The id that counts is the last one before the phrase: of 7, 9 and a later
  // 3, window 9 is read. An id of 18446744073709551616 is one more than 64 bits hold and leads to
  // no read.
  const std::string focus = " of the same app holds focus";
  const std::vector<Case> cases{
      {"a dialog", "window_id 4242" + focus, "", "",
       "recovery read: window 4242 of the same app holds focus; its state follows, act on window_id 4242",
       R"({"include_screenshot":false,"max_elements":250,"pid":77,"since":"latest","window_id":4242})"},
      {"digits up to the first other character", "the dialog window_id 12ab" + focus, "", "",
       "recovery read: window 12 of the same app holds focus; its state follows, act on window_id 12",
       R"({"include_screenshot":false,"max_elements":250,"pid":77,"since":"latest","window_id":12})"},
      {"the later of two ids before the phrase", "window_id 7, then window_id 9" + focus + "; window_id 3", "", "",
       "recovery read: window 9 of the same app holds focus; its state follows, act on window_id 9",
       R"({"include_screenshot":false,"max_elements":250,"pid":77,"since":"latest","window_id":9})"},
      {"an id only after the phrase", "a window" + focus + "; window_id 3", "", "", "", ""},
      {"an id past 64 bits", "window_id 18446744073709551616" + focus, "", "", "", ""},
      {"the last window itself", "window_id 1000" + focus, "", "", "", ""},
      {"the last window itself, without its screenshot", "window_id 1000" + focus, "screenshot_context_missing", "",
       "recovery read: window 1000 had no screenshot; one follows, take x,y from it",
       R"({"include_screenshot":true,"max_elements":250,"pid":77,"since":"latest","window_id":1000})"},
      {"no screenshot, with observe", "No screenshot of this window yet", "",
       R"({"pid":5,"window_id":6,"query":"OK","max_elements":40})",
       "recovery read: window 1000 had no screenshot; one follows, take x,y from it", ""},
  };
  for (const auto& c : cases) {
    Scripted desk;
    desk.on_action = [&](const std::string&, const object&) {
      ToolResult r = engine::tool_error_result(c.message);
      // Without a code the result has text only, so those cases rely on the wording of the
      // message. The last case does so too: "No screenshot of this window yet" is enough to bring
      // on a read with a screenshot.
      if (!c.code.empty()) r.structured = object{{"code", c.code}, {"message", c.message}};
      return r;
    };
    const std::string observe = c.observe.empty() ? "" : R"("observe":)" + c.observe + ",";
    auto r = desk.call("run_steps", R"({"pid":77,"window_id":1000,)" + observe + R"("steps":[{"click":{"x":1,"y":1}}]})");
    EXPECT_TRUE(r.error()) << c.what;
    const auto& s = r.structured->as_object();
    const auto reads = desk.calls_of("get_window_state");
    // These cases must leave no trace of a recovery: no line in the text, no observation in the
    // result and no read sent. The batch itself still reports the failed click.
    if (c.line.empty()) {
      EXPECT_EQ(text_of(r).find("recovery read"), std::string::npos) << c.what;
      EXPECT_FALSE(s.contains("observation")) << c.what;
      EXPECT_TRUE(reads.empty()) << c.what;
      continue;
    }
    // No state is scripted for any of these windows, so each recovery read fails. That suits the
    // test: the line giving the reason has to stand even then, followed by the read's own error.
    EXPECT_TRUE(lines_of(r).ends_with("\n" + c.line + "\nobservation: get_window_state ERROR: no such window"))
        << c.what << ": " << text_of(r);
    ASSERT_EQ(reads.size(), 1u) << c.what;
    object args = reads[0].as_object();
    // The session is taken out before the comparison, so the expected strings list only the
    // arguments that the recovery chooses.
    args.erase("session");
    if (!c.args.empty()) {
      EXPECT_EQ(velmoran::json::write_sorted(args), c.args) << c.what;
    } else {
      // The caller's observe keeps its query and limits; only the window and the screenshot change.
      EXPECT_EQ(args.at("pid"), 77) << c.what;
      EXPECT_EQ(args.at("window_id"), 1000) << c.what;
      EXPECT_EQ(args.at("include_screenshot"), true) << c.what;
      EXPECT_EQ(args.at("query"), "OK") << c.what;
      EXPECT_EQ(args.at("max_elements"), 40) << c.what;
    }
  }

  // Without a window the batch acted in, there is nothing to read.
  Scripted desk;
  desk.on_action = [&](const std::string&, const object&) {
    return engine::tool_error_result("window_id 4242" + focus);
  };
  // The click names neither pid nor window. Although the message names window 4242, no pid is
  // known to go with it, and the batch ends without a read.
  auto r = desk.call("run_steps", R"({"steps":[{"click":{"x":1,"y":1}}]})");
  EXPECT_TRUE(r.error());
  EXPECT_EQ(desk.calls_of("click").size(), 1u);
  EXPECT_EQ(text_of(r).find("recovery read"), std::string::npos) << text_of(r);
  EXPECT_FALSE(r.structured->as_object().contains("observation"));
}

TEST(RunSteps, RefusalsBeforeAnythingRuns) {
  // `structured` is left empty where the text alone is compared. In the structured form
  // `failed_step` counts from 0, or is null when the batch as a whole is at fault, while the text
  // says "step 1 of the batch". The last case shows that the names of action tools are matched
  // with their exact case: `Click` is refused.
  struct Case {
    std::string args;
    std::string text;
    std::string structured;
  } cases[] = {
      {R"({"steps":[]})", "run_steps rejected before running anything: `steps` must hold 1 to 64 items, got 0",
       R"({"code":"invalid_batch","detail":"`steps` must hold 1 to 64 items, got 0","executed":0,"failed_step":null,"ok":false})"},
      {R"({"steps":{}})", "run_steps rejected before running anything: `steps` must be a non-empty array", ""},
      {R"({"steps":[{"click":{"x":1}}],"delay_ms":2001})",
       "run_steps rejected before running anything: `delay_ms` must be an integer 0 to 2000", ""},
      {R"({"steps":[{"click":{"x":1}}],"foreground_fallback":1})",
       "run_steps rejected before running anything: `foreground_fallback` must be true or false", ""},
      {R"({"steps":[{"click":{"role":"button","name":"OK"}}]})",
       "run_steps rejected before running anything: step 1 of the batch: names an element but no window: add `app` "
       "(or pid and window_id) to this step or an earlier one",
       R"({"code":"invalid_batch","detail":"names an element but no window: add `app` (or pid and window_id) to this )"
       R"(step or an earlier one","executed":0,"failed_step":0,"ok":false})"},
      {R"({"steps":[{"click":{"x":1,"y":1}},{"get_window_state":{}}]})",
       "run_steps rejected before running anything: observe: `pid` and `window_id` are required (no step names a "
       "window to inherit from)",
       ""},
      {R"({"app":"zenity","steps":[{"click":{"x":1,"y":1}}],"observe":5})",
       "run_steps rejected before running anything: `observe` must be true or an object of get_window_state arguments",
       ""},
      {R"({"steps":[{"click":{"x":1,"y":1}},{"click":{"x":1,"y":1}},{"Click":{}}]})",
       "run_steps rejected before running anything: step 3 of the batch: `Click` cannot run in a batch; allowed "
       "tools: click, double_click, right_click, set_value, type_text, press_key, hotkey, scroll, drag, move_cursor",
       ""},
  };
  // A refusal's text is what to correct: it carries no hint and no call to make first.
  Scripted desk;
  // One desk serves all the cases, because a refused batch should leave nothing behind. The check
  // after the loops that `calls` is still empty covers them all at once.
  for (const auto& c : cases) {
    auto r = desk.call("run_steps", c.args);
    EXPECT_TRUE(r.error()) << c.args;
    EXPECT_EQ(text_of(r), c.text) << c.args;
    EXPECT_FALSE(r.structured->as_object().contains("hint")) << c.args;
    if (!c.structured.empty()) {
      EXPECT_EQ(velmoran::json::write_sorted(*r.structured), c.structured) << c.args;
    }
  }
  std::string many = R"({"steps":[)";
  // Sixty-five valid clicks, one more than the limit. Each step would pass by itself, so the count
  // alone causes the refusal.
  for (int k = 0; k < 65; ++k) many += std::string(k ? "," : "") + R"({"click":{"x":1,"y":1}})";
  EXPECT_EQ(lines_of(desk.call("run_steps", many + "]}")),
            "run_steps rejected before running anything: `steps` must hold 1 to 64 items, got 65");
  EXPECT_TRUE(desk.calls.empty());

  // The slot of this desk stays empty, so run_steps has no registry to work with. It answers with
  // a plain error and no structured result, unlike the refusals of a batch.
  Scripted unbuilt(false);
  auto r = unbuilt.call("run_steps", R"({"steps":[{"click":{"x":1,"y":1}}]})");
  EXPECT_TRUE(r.error());
  EXPECT_EQ(text_of(r), "run_steps is not available: registry not initialised yet.");
  EXPECT_FALSE(r.structured);
}

// How the entry turns a batch into a plan: which steps run, which reads are
// skipped, folded into the observation or kept for after it, the defaults
// the observation and the steps get, and what a batch is refused for.
TEST(RunSteps, TheEntryFoldsReadsAndDefaultsIntoThePlan) {
  Scripted desk;
  // This test calls `read_batch` directly with its own services, so it sees the plan without
  // running it. The desk is there only for its registry of tools.
  BatchServices services;
  // The snapshot store still holds s00000001 only.
  services.token_window = [](const value& args) -> std::optional<std::pair<std::int64_t, std::uint64_t>> {
    const value* token = args.as_object().if_contains("element_token");
    // Stands for the store that knows which window a token came from: tokens of s00000001 belong
    // to window 5 of pid 10, all others to none. This lets the last two cases differ in the token
    // alone: after "s00000001:2" the next step inherits a window, after "s00000002:2" it is
    // refused.
    if (token && token->is_string() && token->get_string().starts_with("s00000001:")) return std::pair{10, 5};
    return std::nullopt;
  };
  // Writes a plan, or the refusal of one, as a single line, so that each case below is a pair of
  // strings. Object members are written in sorted order, so the order in which the planner adds
  // defaults does not matter.
  const auto planned = [&](const std::string& arguments) {
    auto plan = read_batch(desk.rt->runtime->registry(), parse(arguments), services, std::nullopt);
    // A refusal names its step counted from 0, or says "batch" when no single step is to blame.
    // The text a caller of run_steps sees counts from 1 instead.
    if (!plan) {
      return (plan.error().step ? "step " + std::to_string(*plan.error().step) : std::string("batch")) + ": " +
             plan.error().message;
    }
    std::string out;
    for (const auto& step : plan->steps) {
      if (step.skipped_read) {
        out += "skip " + *step.skipped_read;
      } else if (step.action) {
        out += step.action->tool + velmoran::json::write_sorted(value(step.action->args));
        // An element named by role or name is held in the locator, apart from the arguments. That
        // is why such a click prints as `click{} button "OK"`, with nothing between the braces.
        if (step.action->locator.names_element()) out += " " + describe_locator(step.action->locator);
      } else {
        out += "check";
      }
      out += " ";
    }
    // The zooms are printed before the observation only because of this line's place; in a run
    // they follow it.
    for (const auto& [tool, args] : plan->reads) out += tool + velmoran::json::write_sorted(value(args)) + " ";
    out += "observe " + (plan->observe ? velmoran::json::write_sorted(value(*plan->observe)) : std::string("none"));
    // A zero delay and an unset fallback print nothing, so the cases that pass null for them are
    // expected to look like cases without them.
    if (plan->delay.count()) out += " delay " + std::to_string(plan->delay.count());
    if (plan->foreground_fallback) out += " fallback";
    return out;
  };
  // Parts shared by the table. `at` names an application on the batch, which gives the steps and
  // the observation a window; cases that test for an absent window leave it out. `defaults` is
  // what an observation gets when nobody asks for anything else.
  const std::string click = R"({"click":{"x":1,"y":1}})";
  const std::string at = R"("app":"zenity",)";
  const std::string defaults = R"("include_screenshot":false,"max_elements":250,"since":"latest")";
  const std::string named = R"({"click":{"role":"button","name":"OK"}})";
  const std::string unwindowed =
      "names an element but no window: add `app` (or pid and window_id) to this step or an earlier one";
  // Besides the groups marked in the table, a few values need care. `since: null` removes the
  // default from the observation, and so does `full_output: true`. For `delay_ms`, 100.0 is
  // refused just like 1.5 and "5", because the value has to be written as an integer; -1 is out of
  // range, while 2000 is the highest value allowed.
  const std::pair<std::string, std::string> cases[] = {
      // A trailing read is the observation, with the defaults beneath it.
      {"{" + at + R"("steps":[)" + click + R"(,{"get_window_state":{"max_depth":3}}]})",
       R"(click{"x":1,"y":1} observe {"include_screenshot":false,"max_depth":3,"max_elements":250,"since":"latest"})"},
      // The caller's observe wins key by key.
      {"{" + at + R"("observe":{"query":"b"},"steps":[)" + click +
           R"(,{"tool":"get_window_state","args":{"query":"a","max_depth":4}}]})",
       R"(click{"x":1,"y":1} observe {"include_screenshot":false,"max_depth":4,"max_elements":250,"query":"b",)"
       R"("since":"latest"})"},
      {"{" + at + R"("steps":[)" + click + R"(,{"screenshot":{"scale":2}}]})",
       R"(click{"x":1,"y":1} observe {"include_screenshot":true,"max_elements":250,"since":"latest"})"},
      // Working from the end, the last read gives the observation.
      {"{" + at + R"("steps":[)" + click + R"(,{"Screenshot":{}},{"get_window_state":{}}]})",
       R"(click{"x":1,"y":1} observe {)" + defaults + "}"},
      // Zooms run after the observation, in step order, and want its screenshot.
      {"{" + at + R"("observe":{"include_screenshot":false},"steps":[)" + click +
           R"(,{"zoom":{"x1":1}},{"zoom":{"x1":2},"timeout_ms":500}]})",
       R"(click{"x":1,"y":1} zoom{"x1":1} zoom{"x1":2} observe {"include_screenshot":true,"max_elements":250,)"
       R"("since":"latest"})"},
      {"{" + at + R"("steps":[)" + click + R"(,{"verify_state":{"pid":1}}]})", R"(click{"x":1,"y":1} observe none)"},
      // A read before an action is skipped; one skipped get_window_state
      // is the observation when none is asked for.
      {"{" + at + R"("steps":[{"verify_state":{}},)" + click + "]}", R"(skip verify_state click{"x":1,"y":1} observe none)"},
      {"{" + at + R"("steps":[{"get_window_state":{"max_depth":2}},)" + click + "]}",
       R"(skip get_window_state click{"x":1,"y":1} observe {"include_screenshot":false,"max_depth":2,)"
       R"("max_elements":250,"since":"latest"})"},
      {"{" + at + R"("observe":5,"steps":[)" + click + R"(,{"get_window_state":{}}]})",
       R"(click{"x":1,"y":1} observe {)" + defaults + "}"},
      // A batch of reads alone is not cut, and its first read is refused.
      {R"({"steps":[{"get_window_state":{}},{"zoom":{}}]})", "step 0: `get_window_state` reads state and a batch "
                                                             "only acts. "},
      // The observation's since and full_output.
      {"{" + at + R"("observe":{"since":null},"steps":[)" + click + "]}",
       R"(click{"x":1,"y":1} observe {"include_screenshot":false,"max_elements":250})"},
      {"{" + at + R"("observe":{"full_output":true},"steps":[)" + click + "]}",
       R"(click{"x":1,"y":1} observe {"full_output":true,"include_screenshot":false,"max_elements":250})"},
      {R"({"observe":{},"steps":[)" + click + "]}",
       "batch: observe: `pid` and `window_id` are required (no step names a window to inherit from)"},
      {R"({"observe":{"pid":1,"window_id":2},"steps":[)" + click + "]}",
       R"(click{"x":1,"y":1} observe {"include_screenshot":false,"max_elements":250,"pid":1,"since":"latest",)"
       R"("window_id":2})"},
      // The batch's delivery mode goes to the steps that set none; a null
      // of the step's own is left for the step's check to refuse.
      {"{" + at + R"("delivery_mode":"foreground","steps":[)" + click + R"(,{"type_text":{"text":"a"}}]})",
       R"(click{"delivery_mode":"foreground","x":1,"y":1} type_text{"delivery_mode":"foreground","text":"a"} )"
       R"(observe none)"},
      {"{" + at + R"("delivery_mode":"foreground","steps":[{"click":{"x":2,"y":2,"delivery_mode":null}}]})",
       R"(step 0: click: invalid arguments at /delivery_mode: null is not of type "string")"},
      {R"({"delivery_mode":"Foreground","steps":[)" + click + "]}",
       R"(batch: `delivery_mode` must be "background" or "foreground")"},
      {R"({"delivery_mode":null,"foreground_fallback":null,"delay_ms":null,"steps":[)" + click + "]}",
       R"(click{"x":1,"y":1} observe none)"},
      {R"({"foreground_fallback":true,"delay_ms":2000,"steps":[)" + click + "]}",
       R"(click{"x":1,"y":1} observe none delay 2000 fallback)"},
      {R"({"delay_ms":-1,"steps":[)" + click + "]}", "batch: `delay_ms` must be an integer 0 to 2000"},
      {R"({"delay_ms":1.5,"steps":[)" + click + "]}", "batch: `delay_ms` must be an integer 0 to 2000"},
      {R"({"delay_ms":100.0,"steps":[)" + click + "]}", "batch: `delay_ms` must be an integer 0 to 2000"},
      {R"({"delay_ms":"5","steps":[)" + click + "]}", "batch: `delay_ms` must be an integer 0 to 2000"},
      // A window named once is inherited by every later step.
      {R"({"steps":[{"expect":{"text":"Done"}}]})", "step 0: " + unwindowed},
      {R"({"steps":[{"wait_for":{"app":"Notepad","text":"x"}},)" + named + "]}",
       R"(check click{} button "OK" observe none)"},
      {R"({"steps":[{"click":{"element_token":"s00000001:2"}},)" + named + "]}",
       R"(click{"element_token":"s00000001:2"} click{} button "OK" observe none)"},
      {R"({"steps":[{"click":{"element_token":"s00000002:2"}},)" + named + "]}", "step 1: " + unwindowed},
  };
  for (const auto& [arguments, plan] : cases) {
    // An expected text that ends in ". " is only the beginning of a longer message and is compared
    // as a prefix. All others have to match to the last character, so an entry must not end that
    // way by accident.
    const std::string got = planned(arguments);
    // A refusal worded by the step reader is known by its start.
    if (plan.ends_with(". ")) EXPECT_TRUE(got.starts_with(plan)) << arguments << "\n" << got;
    else EXPECT_EQ(got, plan) << arguments;
  }
}

TEST(RunSteps, ACallerNeverPicksTheLabelItsStepsRunUnder) {
  Scripted desk;
  // The outer call tries to set the internal session label. The batch itself still runs, so the
  // test is about what is passed on, not about a refusal.
  auto r = desk.call("run_steps",
                     R"({"pid":10,"window_id":5,"_public_session_label":"victim","steps":[{"click":{"x":1,"y":1}}]})");
  EXPECT_FALSE(r.error()) << text_of(r);
  auto clicked = desk.calls_of("click");
  ASSERT_EQ(clicked.size(), 1u);
  // Searches the whole serialised call rather than one key, so the label would be found under any
  // name or depth.
  EXPECT_EQ(velmoran::json::write_sorted(clicked[0]).find("victim"), std::string::npos)
      << velmoran::json::write_sorted(clicked[0]);
  // A step naming another session than the batch's is refused.
  auto other = desk.call("run_steps", R"({"session":"mine","pid":10,"window_id":5,
      "steps":[{"click":{"x":1,"y":1,"session":"theirs"}}]})");
  EXPECT_EQ(lines_of(other),
            "run_steps rejected before running anything: step 1 of the batch: session `theirs` differs from the "
            "batch's session `mine`; a batch runs in one session");
}

// An action that finds the first snapshot's token s00000001:2 stale and
// clicks any other.
ToolResult stale_first_token(const std::string&, const object& args) {
  // `at` throws when the call has no element_token, so this hook suits only clicks that name one.
  // The structured code "stale_element_token" is the sign of a stale token; the message merely
  // repeats it for the reader.
  if (args.at("element_token") == "s00000001:2") {
    ToolResult stale = engine::tool_error_result("element_token is stale");
    stale.structured = object{{"code", "stale_element_token"}};
    return stale;
  }
  return engine::text_tool_result("clicked");
}

TEST(RunSteps, AStaleTokenIsRetriedOnTheSameElementOnce) {
  Scripted desk;
  desk.windows.push_back(window(10, 5, "zenity", "Entry"));
  // The window as it is now: the same button, but in a new snapshot and at index 9 instead of 2.
  // Neither the old id nor the old index can lead to it, only its role and label.
  desk.states[5] = parse(R"({"elements":[{"role":"Button","label":"OK","element_index":9,
      "element_token":"s00000002:9"}],"tree_markdown":"- [9] Button \"OK\""})").as_object();
  // The old snapshot is still known by its id. From "s00000001:2" the lookup takes snapshot
  // s00000001 and its row 2, Button "OK", which says what to look for in the new read. The two
  // numbers after the tree are the pid and the window it belonged to.
  desk.recent_read = [](std::string_view id, bool) -> std::optional<BatchServices::RecentRead> {
    if (id != "s00000001") return std::nullopt;
    return BatchServices::RecentRead{"- [1] Edit\n  - [2] Button \"OK\"", 10, 5};
  };
  desk.on_action = stale_first_token;
  auto r = desk.call("run_steps", R"({"steps":[{"click":{"element_token":"s00000001:2","pid":10,"window_id":5}}]})");
  EXPECT_FALSE(r.error()) << text_of(r);
  auto clicked = desk.calls_of("click");
  // The first click carried the old token and was answered as stale; the second carries the token
  // of row 9. A further attempt would show as a third call.
  ASSERT_EQ(clicked.size(), 2u);
  EXPECT_EQ(clicked[1].at("element_token"), "s00000002:9");
  EXPECT_EQ(r.structured->at("steps").as_array()[0].at("refound"),
            "element s00000001:2 went stale (the window changed); found the same Button \"OK\" again as [9] Button "
            "\"OK\"");
}

// The element is found again only when exactly one row has its role and
// label, the label compared without case or surrounding space.
TEST(RunSteps, AStaleTokenIsRefoundOnlyOnOneMatch) {
  // The one row labelled " ok " is taken for "OK". Two rows that both read "OK" are not resolved
  // by guessing between them, even though either would match.
  struct Case {
    const char* elements;
    bool refound;
  } cases[] = {
      {R"([{"role":"Button","label":" ok ","element_index":9,"element_token":"s00000002:9"}])", true},
      {R"([{"role":"Button","label":"OK","element_index":8,"element_token":"s00000002:8"},
           {"role":"Button","label":"OK","element_index":9,"element_token":"s00000002:9"}])", false},
  };
  for (const auto& c : cases) {
    Scripted desk;
    desk.windows.push_back(window(10, 5, "zenity", "Entry"));
    // Every case has the same markdown, and only the elements array differs, so the outcome
    // depends on the structured rows.
    desk.states[5] = object{{"elements", parse(c.elements)}, {"tree_markdown", "- [9] Button"}};
    desk.recent_read = [](std::string_view id, bool) -> std::optional<BatchServices::RecentRead> {
      if (id != "s00000001") return std::nullopt;
      return BatchServices::RecentRead{"- [2] Button \"OK\"", 10, 5};
    };
    desk.on_action = stale_first_token;
    auto r = desk.call("run_steps", R"({"steps":[{"click":{"element_token":"s00000001:2","pid":10,"window_id":5}}]})");
    // Without a single match the step fails after its one click and keeps the tool's own message;
    // the report has no `refound`. With a match there is a second click, and the batch succeeds.
    EXPECT_EQ(!r.error(), c.refound) << c.elements << "\n" << text_of(r);
    EXPECT_EQ(desk.calls_of("click").size(), c.refound ? 2u : 1u) << c.elements;
    const auto& report = r.structured->at("steps").as_array()[0].as_object();
    EXPECT_EQ(report.contains("refound"), c.refound) << c.elements;
    if (!c.refound) {
      EXPECT_EQ(report.at("message"), "element_token is stale");
    }
  }
}

TEST(RunSteps, AMenuItemsStaleTokenRunsAsInvokeMenu) {
  Scripted desk;
  // The old tree places row 4, "Save", under an unnamed AXMenu, the "File" item and the menu bar.
  // The path is made of the labelled items only, from the top down: File, then Save.
  desk.recent_read = [](std::string_view id, bool) -> std::optional<BatchServices::RecentRead> {
    if (id != "s00000001") return std::nullopt;
    return BatchServices::RecentRead{
        "- [1] AXMenuBar\n  - [2] AXMenuBarItem \"File\"\n    - [3] AXMenu\n      - [4] AXMenuItem \"Save\"", 10, 5};
  };
  // Each click is answered as stale, whatever token it carries, so the step cannot get through as
  // a click and the outcome depends on the menu call.
  desk.on_action = [](const std::string&, const object&) {
    ToolResult stale = engine::tool_error_result("element_token is stale");
    stale.structured = object{{"code", "stale_element_token"}};
    return stale;
  };
  auto r = desk.call("run_steps", R"({"steps":[{"click":{"element_token":"s00000001:4","pid":10,"window_id":5}}]})");
  // The menu's own answer is the step's, behind the rewrite.
  EXPECT_TRUE(lines_of(r).ends_with("\n1. click ERROR (action): s00000001:4 is a menu-bar item, so it ran as "
                                   "invoke_menu File > Save, but: the menu is closed"))
      << text_of(r);
  // One call to the menu tool, with the path as an array of labels and the pid of the original
  // step. invoke_menu fails here, and the step fails with it; the rewrite is still recorded under
  // `refound`, so a caller can see what was really run.
  auto menus = desk.calls_of("invoke_menu");
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(velmoran::json::write_sorted(menus[0].at("path")), R"(["File","Save"])");
  EXPECT_EQ(menus[0].at("pid"), 10);
  EXPECT_EQ(r.structured->at("steps").as_array()[0].at("refound"),
            "s00000001:4 is a menu-bar item, so it ran as invoke_menu File > Save");
}

TEST(RunSteps, BackgroundRefusalsGoToTheForegroundOnlyWhenAllowed) {
  for (bool fallback : {true, false}) {
    Scripted desk;
    desk.on_action = [](const std::string&, const object& args) {
      // The first attempt carries no delivery_mode at all, so its presence is tested before its
      // value. Only a foreground click succeeds; any other gets a refusal without structured
      // content, whose text alone says that the foreground would work.
      if (args.contains("delivery_mode") && args.at("delivery_mode") == "foreground") {
        return engine::text_tool_result("clicked in front");
      }
      return engine::tool_error_result(R"(the window ignores background input. Retry with delivery_mode:"foreground")");
    };
    auto r = desk.call("run_steps", fallback ? R"({"pid":10,"window_id":5,"foreground_fallback":true,
                                                   "steps":[{"click":{"x":1,"y":1}}]})"
                                             : R"({"pid":10,"window_id":5,"steps":[{"click":{"x":1,"y":1}}]})");
    const auto& report = r.structured->at("steps").as_array()[0].as_object();
    // With the fallback allowed there are two clicks, the refused one and the foreground one, and
    // both the line and the record say how the step was delivered. Without it the click is sent
    // once, and the failed line ends by telling the caller how to permit the foreground, because
    // that activates the window and may move the pointer.
    if (fallback) {
      EXPECT_FALSE(r.error()) << text_of(r);
      EXPECT_EQ(report.at("delivery_fallback"), "foreground");
      EXPECT_TRUE(text_of(r).ends_with(
          "1. click ok: clicked in front; background delivery was refused, so it ran in the foreground"))
          << text_of(r);
      EXPECT_EQ(desk.calls_of("click").size(), 2u);
    } else {
      EXPECT_TRUE(r.error());
      EXPECT_TRUE(lines_of(r).ends_with(
          R"( To run it, send the batch again from step 1 with "delivery_mode":"foreground" on this step, or set )"
          R"("foreground_fallback":true on run_steps (the window is activated and the pointer may move).)"))
          << text_of(r);
      EXPECT_EQ(desk.calls_of("click").size(), 1u);
    }
  }
}

// The walk up to the menu bar names every menu item on the way; one without
// a label, or no menu bar at all, leaves the click to the refind.
TEST(RunSteps, AMenuPathNeedsEveryItemLabelledUpToTheMenuBar) {
  // Each tree breaks one condition. In the first, row 2 under the menu bar is a menu item without
  // a label, so the path would have a gap. In the second, all items are named, but the top row is
  // a window and not a menu bar.
  for (const char* tree : {"- [1] AXMenuBar\n  - [2] AXMenuItem\n    - [3] AXMenu\n      - [4] AXMenuItem \"Save\"",
                           "- [1] AXWindow\n  - [2] AXMenuBarItem \"File\"\n    - [3] AXMenu\n      - [4] AXMenuItem \"Save\""}) {
    Scripted desk;
    desk.recent_read = [&](std::string_view id, bool) -> std::optional<BatchServices::RecentRead> {
      if (id != "s00000001") return std::nullopt;
      return BatchServices::RecentRead{tree, 10, 5};
    };
    desk.on_action = [](const std::string&, const object&) {
      ToolResult stale = engine::tool_error_result("element_token is stale");
      stale.structured = object{{"code", "stale_element_token"}};
      return stale;
    };
    auto r = desk.call("run_steps", R"({"steps":[{"click":{"element_token":"s00000001:4","pid":10,"window_id":5}}]})");
    // No menu call may be made from an incomplete path. The refind that remains has no luck
    // either: nothing is scripted for window 5, so the record holds no `refound`.
    EXPECT_TRUE(desk.calls_of("invoke_menu").empty()) << tree;
    EXPECT_FALSE(r.structured->at("steps").as_array()[0].as_object().contains("refound")) << tree;
  }
}

// Only a refusal that says foreground delivery would work is sent again,
// and never over a delivery mode the step chose itself.
TEST(RunSteps, TheForegroundRetryReadsTheRefusalFirst) {
  // `retried` says whether the refusal counts as one that the foreground would cure. A recommended
  // foreground counts inside a `refusal` object or next to the effect "refused". The same
  // recommendation beside "suspected_noop" or "none" does not count, because there the action may
  // already have taken effect and a second click could repeat it.
  struct Case {
    const char* refusal;  // the structured content
    const char* delivery;  // the step's own delivery_mode, when it names one
    bool retried;
  } cases[] = {
      {R"({"refusal":{"escalation":{"recommended":"foreground"}}})", nullptr, true},
      {R"({"effect":"refused","escalation":{"recommended":"foreground"}})", nullptr, true},
      {R"({"effect":"suspected_noop","escalation":{"recommended":"foreground"}})", nullptr, false},
      {R"({"effect":"none","delivery":"background","escalation":{"recommended":"foreground"}})", nullptr, false},
      {R"({"refusal":{"escalation":{"recommended":"background"}}})", nullptr, false},
      {R"({"refusal":{"escalation":{"recommended":"foreground"}}})", "BACKGROUND", false},
  };
  for (const auto& c : cases) {
    // Each refusal is tried with the fallback on and off. One that qualifies gives either a second
    // click or the advice on how to get one, depending on the setting; one that does not qualify
    // gives neither.
    for (bool fallback : {true, false}) {
      Scripted desk;
      desk.on_action = [&](const std::string&, const object& args) {
        if (args.contains("delivery_mode") && args.at("delivery_mode") == "foreground") {
          return engine::text_tool_result("clicked in front");
        }
        ToolResult refused = engine::tool_error_result("the window ignores background input");
        refused.structured = parse(c.refusal);
        return refused;
      };
      object click{{"x", 1}, {"y", 1}};
      if (c.delivery) click["delivery_mode"] = c.delivery;
      // The batch is built as an object here, not as a string, because the step's delivery mode is
      // present only in some cases.
      object batch{{"pid", 10}, {"window_id", 5}, {"foreground_fallback", fallback},
                   {"steps", array{object{{"click", click}}}}};
      auto r = desk.call("run_steps", velmoran::json::write_sorted(value(batch)));
      // Two clicks mean the refused one and its repeat. The advice is recognised by its opening
      // words, so its exact wording is left to the test that compares it in full.
      const bool ran_again = desk.calls_of("click").size() == 2;
      const bool hinted = text_of(r).find("To run it, send the batch again from step 1") != std::string::npos;
      EXPECT_EQ(ran_again, c.retried && fallback) << c.refusal << " " << fallback;
      EXPECT_EQ(hinted, c.retried && !fallback) << c.refusal << " " << fallback;
    }
  }
}

TEST(RunSteps, DescriptorPublishesWhatTheEntryEnforces) {
  const auto& d = run_steps_descriptor();
  // The stored text ends in a line break and the description does not, so one is added before the
  // two are compared.
  const std::string written = d.description + "\n";
  EXPECT_EQ(written, velmoran::test_support::golden_text(
                         std::filesystem::path(::velmoran::test_support::source_dir()) / "tests/fixtures/run_steps_description.txt", written));
  // A backslash would point to an escape sequence that reached the published text, and the next
  // check keeps the description to plain ASCII. The cast matters there: where char is signed, a
  // byte above 0x7f is negative and would pass the comparison.
  EXPECT_EQ(d.description.find('\\'), std::string::npos);
  EXPECT_TRUE(std::ranges::all_of(d.description, [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  const value& tool_enum = d.input_schema.at("properties").at("steps").at("items").at("properties").at("tool").at("enum");
  array expected;
  // Arrays are compared element by element, so the schema has to list the tools of kBatchableTools
  // in the same order and not merely the same set.
  for (auto t : kBatchableTools) expected.emplace_back(t);
  EXPECT_EQ(tool_enum, value(expected));
  // The same limit that the entry enforces when it refuses 65 steps. The schema and the entry have
  // to change together.
  EXPECT_EQ(d.input_schema.at("properties").at("steps").at("maxItems"), 64);
  EXPECT_EQ(d.annotations, (contract::ToolAnnotations{false, true, false, true}));
  // ajv (2020-12) and python3-jsonschema compile it and agree with ours.
  contract::test::expect_agreement(
      {{"run_steps", d.input_schema}}, {},
      {{"run_steps", R"({"steps":[{"tool":"click","args":{"x":1}},{"click":{"x":1},"timeout_ms":10000}]})", true},
       {"run_steps", R"({"steps":[]})", false},
       {"run_steps", R"({"steps":[{"tool":"hover"}]})", false},
       {"run_steps", R"({"steps":[{}],"delay_ms":2001})", false},
       {"run_steps", R"({"steps":[{}],"bogus":1})", false},
       {"run_steps", R"({"steps":[{"expect":[{},{},{},{},{}]}]})", false},
       {"run_steps", R"({"steps":[{}],"delivery_mode":"foreground","observe":{}})", true}});
}

// ---- verify_state ----

WindowSample sample(const char* window, const char* elements, bool trusted = true, bool exhaustive = true) {
  WindowSample s;
  // A null pointer means that the window was not listed, which differs from a window listed
  // without bounds. In the same way, no elements given is not an empty array passed as text.
  // `trusted` and `exhaustive` start as true, so a case names them only to take one away.
  if (window) s.window = parse(window).as_object();
  if (elements) s.elements = parse(elements).as_array();
  s.trusted = trusted;
  s.exhaustive = exhaustive;
  return s;
}

// Gives the outcome as one line: the status, the reason if there is one, and what was observed, or
// "null". A case in the table can then state all three in a single string.
std::string evaluated(const char* predicate, const WindowSample& s) {
  auto p = velmoran::json::read_tree<contract::StatePredicate>(parse(predicate));
  EXPECT_TRUE(p) << predicate;
  Evaluated e = evaluate_predicate(*p, s);
  std::string out = e.status == contract::VerificationStatus::satisfied     ? "satisfied"
                    : e.status == contract::VerificationStatus::unsatisfied ? "unsatisfied"
                                                                            : "unknown";
  if (e.reason) {
    // The enum value is used as an index, so these names have to stand in the order in which the
    // reasons are declared. A reason added in the middle of the enum would shift the later names.
    const char* reasons[] = {"invalid_predicate", "unsupported_predicate", "untrusted_source", "multi_match",
                             "target_missing",    "observation_unavailable", "stability_unproven"};
    out += std::string(" ") + reasons[static_cast<int>(*e.reason)];
  }
  return out + " " + (e.observed ? project_observed(*e.observed) : "null");
}

TEST(VerifyState, PredicatesAreProvedOrUnknown) {
  const char* w = R"({"pid":10,"window_id":5,"bounds":{"x":10,"y":20,"width":300,"height":200}})";
  // Each row serves a case. "Save" and "Save as" share a word, so "save" matches both; only the
  // first states `enabled`. "Pay" has the web document, row 2, as its parent, and text from there
  // does not count as proof. The check box is selected but its value is null, and "Shown" is a
  // label without an index.
  const char* buttons = R"([{"role":"push button","label":"Save","element_index":0,"enabled":true},
      {"role":"AXButton","label":"Save as","element_index":1},
      {"role":"document web","element_index":2},
      {"role":"button","label":"Pay","element_index":3,"parent_index":2},
      {"role":"check box","label":"Bold","element_index":4,"selected":true,"value":null},
      {"role":"label","label":"Shown","display_only":true}])";
  // Bounds are compared side by side with a tolerance. The window is at x 10: an expected 11 is 1
  // px off and still holds, 11.5 is 1.5 px off and fails, and 13 holds once `tolerance_px` is 3.
  // Unknown is the answer when a fact cannot be settled either way: no match is "unsatisfied" only
  // if the list is complete and has no web region.
  struct Case {
    const char* predicate;
    WindowSample s;
    std::string out;
  } cases[] = {
      {R"({"window":{"exists":true}})", sample(w, nullptr),
       R"(satisfied {"bounds":{"height":200,"width":300,"x":10,"y":20},"exists":true})"},
      {R"({"window":{"exists":false}})", sample(nullptr, nullptr), R"(satisfied {"exists":false})"},
      {R"({"window":{"bounds":{"x":0,"y":0,"width":1,"height":1}}})", sample(nullptr, nullptr),
       R"(unknown target_missing {"exists":false})"},
      {R"({"window":{"bounds":{"x":11,"y":19,"width":300,"height":200}}})", sample(w, nullptr),
       R"(satisfied {"bounds":{"height":200,"width":300,"x":10,"y":20},"exists":true})"},
      {R"({"window":{"bounds":{"x":11.5,"y":20,"width":300,"height":200}}})", sample(w, nullptr),
       R"(unsatisfied {"bounds":{"height":200,"width":300,"x":10,"y":20},"exists":true})"},
      {R"({"window":{"bounds":{"x":13,"y":20,"width":300,"height":200,"tolerance_px":3}}})", sample(w, nullptr),
       R"(satisfied {"bounds":{"height":200,"width":300,"x":10,"y":20},"exists":true})"},
      // An entry without usable bounds proves no bounds.
      {R"({"window":{"exists":true}})", sample(R"({"pid":10,"window_id":5})", nullptr),
       R"(satisfied {"bounds":null,"exists":true})"},
      {R"({"window":{"bounds":{"x":0,"y":0,"width":1,"height":1}}})", sample(R"({"pid":10,"window_id":5})", nullptr),
       R"(unknown unsupported_predicate {"exists":true})"},
      {R"({"window":{"bounds":{"x":0,"y":0,"width":1,"height":1}}})",
       sample(R"({"bounds":{"x":"0","y":0,"width":1,"height":1}})", nullptr),
       R"(unknown unsupported_predicate {"bounds":{"height":1,"width":1,"x":"0","y":0},"exists":true})"},
      {R"({"window":{"exists":true},"element":{"selector":{"role":"button"}}})", sample(w, buttons),
       "unknown invalid_predicate null"},
      {R"({"element":{"selector":{"role":"button","label_contains":"pay"}}})", sample(w, buttons),
       R"(unknown untrusted_source {"matches":1})"},
      {R"({"element":{"selector":{"label_contains":"zzz"}}})", sample(w, buttons),
       R"(unknown untrusted_source {"contains_untrusted_region":true,"elements_complete":true,"matches":0})"},
      {R"({"element":{"selector":{"label_contains":"zzz"}}})", sample(w, R"([{"role":"button","label":"a"}])"),
       R"(unsatisfied {"matches":0})"},
      {R"({"element":{"selector":{"label_contains":"zzz"}}})",
       sample(w, R"([{"role":"button","label":"a"}])", true, false),
       R"(unknown observation_unavailable {"contains_untrusted_region":false,"elements_complete":false,"matches":0})"},
      {R"({"element":{"selector":{"role":"button","label_contains":"save"}}})", sample(w, buttons),
       R"(satisfied {"matches":2})"},
      {R"({"element":{"selector":{"role":"button","label_contains":"save"},"enabled":true}})", sample(w, buttons),
       R"(unknown multi_match {"matches":2})"},
      {R"({"element":{"selector":{"role":"AXButton","label_contains":"SAVE AS"},"enabled":true}})", sample(w, buttons),
       R"(unknown unsupported_predicate {"element_index":1,"label":"Save as","role":"AXButton"})"},
      {R"({"element":{"selector":{"role":"checkbox"},"selected":true,"value_equals":"x"}})", sample(w, buttons),
       R"(unsatisfied {"element_index":4,"label":"Bold","role":"check box","selected":true,"value":null})"},
      {R"({"element":{"selector":{"role":"checkbox"},"selected":true}})", sample(w, buttons),
       R"(satisfied {"element_index":4,"label":"Bold","role":"check box","selected":true,"value":null})"},
      {R"({"element":{"selector":{"label_contains":"shown"}}})", sample(w, buttons),
       R"(satisfied {"display_only":true,"label":"Shown","role":"label"})"},
      {R"({"element":{"selector":{"label_contains":"shown"},"enabled":true}})", sample(w, buttons),
       R"(unknown unsupported_predicate {"display_only":true,"label":"Shown","role":"label"})"},
      {R"({"element":{"selector":{"role":"button"}}})", sample(nullptr, nullptr),
       R"(unknown target_missing {"window_exists":false})"},
      {R"({"element":{"selector":{"role":"button"}}})", sample(w, buttons, false), "unknown untrusted_source null"},
      {R"({"element":{"selector":{"role":"is"}}})", sample(w, R"([{"role":"Axis"}])"),
       R"(satisfied {"role":"Axis"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluated(c.predicate, c.s), c.out) << c.predicate;

  // 1996 letters and three two-byte characters make 2002 bytes, or 2004 with the quotes, just
  // above the limit of 2000. The end of the text falls among the two-byte characters, so a cut
  // that counted bytes without regard to characters could leave half of one behind. The result has
  // to stay valid UTF-8 with its "..." included in the limit.
  std::string long_text(1996, 'a');
  long_text += "\xc3\xa9\xc3\xa9\xc3\xa9";
  std::string projected = project_observed(value(long_text));
  EXPECT_LE(projected.size(), 2000u);
  EXPECT_TRUE(projected.ends_with("..."));
  EXPECT_TRUE(velmoran::text::is_valid_utf8(projected));
  // Exactly at the limit the text is returned whole, with no "...".
  const std::string whole(1998, 'b');  // 2000 bytes with its quotes
  EXPECT_EQ(project_observed(value(whole)), "\"" + whole + "\"");
}

TEST(VerifyState, ConsecutiveSamplesMakeItStable) {
  Scripted desk;
  desk.windows.push_back(window(10, 5, "app", "Main"));
  std::size_t reads = 0;
  // The read says itself that its list is complete. Only the element predicate needs these rows;
  // the window predicate is answered from list_windows.
  desk.states[5] = parse(R"({"elements":[{"role":"check box","label":"Bold","selected":true}],
      "elements_complete":true,"observations":[]})").as_object();
  auto r = desk.call("verify_state", R"({"pid":10,"window_id":5,"expect":[
      {"element":{"selector":{"role":"checkbox","label_contains":"bold"},"selected":true}},
      {"window":{"exists":true}}]})");
  EXPECT_FALSE(r.error()) << text_of(r);
  // No timeout or sample count is given, so the defaults apply: two samples in a row have to hold,
  // and they are taken 100 ms apart. The clock starts the first at 0 and the second at 100 ms.
  EXPECT_EQ(text_of(r), "verify_state: satisfied after 2 sample(s) in 100 ms");
  EXPECT_EQ(r.structured->at("stable"), true);
  for (const auto& args : desk.calls_of("get_window_state")) {
    ++reads;
    EXPECT_FALSE(args.as_object().contains("_observation_only"));
  }
  // One read for each sample, although two predicates are checked: both are judged on the same
  // observation.
  EXPECT_EQ(reads, 2u);
  EXPECT_EQ(desk.observation_only_reads, (std::vector<bool>{true, true}));

  // Satisfied only on the last sample: the streak is too short to prove it.
  desk.calls.clear();
  // The list stays empty for the whole of the next call. A listing without the window disproves
  // `exists: true`, so the answer is "unsatisfied" and not "unknown".
  desk.windows.clear();
  desk.clock->advance(std::chrono::seconds(1));
  auto late = desk.call("verify_state", R"({"pid":10,"window_id":5,"timeout_ms":300,
      "expect":[{"window":{"exists":true}}]})");
  EXPECT_EQ(late.structured->at("status"), "unsatisfied");

  // Where a call breaks more than one rule, the expected text shows which is checked first. A pid
  // of 0 is named before the empty predicate list, and a `stable_samples` of 0 is out of range
  // before it is compared with `timeout_ms`. A role of one space counts as empty.
  struct Refusal {
    const char* args;
    std::string text;
  } refusals[] = {
      {R"({"pid":10,"window_id":5,"timeout_ms":0,"stable_samples":2,"expect":[{"window":{"exists":true}}]})",
       "verify_state timeout_ms=0 requires stable_samples=1 because only one sample is possible"},
      {R"({"pid":10,"window_id":5,"timeout_ms":0,"stable_samples":0,"expect":[{"window":{"exists":true}}]})",
       "verify_state stable_samples must be between 1 and 5"},
      {R"({"pid":0,"window_id":5,"expect":[]})", "verify_state requires pid > 0"},
      {R"({"pid":1,"window_id":5,"expect":[]})", "verify_state requires between 1 and 8 predicates"},
      {R"({"pid":1,"window_id":5,"timeout_ms":10001,"expect":[{"window":{"exists":true}}]})",
       "verify_state timeout_ms must be between 0 and 10000"},
      {R"({"pid":1,"window_id":5,"expect":[{"element":{"selector":{"role":" "}}}]})",
       "verify_state predicate 0 selector role must not be empty"},
  };
  for (const auto& c : refusals) {
    auto refused = desk.call("verify_state", c.args);
    EXPECT_TRUE(refused.error()) << c.args;
    EXPECT_EQ(text_of(refused), c.text) << c.args;
  }
  // The word "yes" where a boolean belongs fails while the arguments are being read. This refusal
  // has its own code, and only its start is compared because the rest comes from the reader.
  auto bogus = desk.call("verify_state", R"({"pid":1,"window_id":5,"expect":[{"window":{"exists":"yes"}}]})");
  EXPECT_TRUE(text_of(bogus).starts_with("verify_state: invalid arguments: ")) << text_of(bogus);
  EXPECT_EQ(bogus.structured->at("code"), "invalid_arguments");
  // Underscore keys are the driver's own and are dropped; any other unknown key refuses.
  auto internal = desk.call("verify_state", R"({"pid":10,"window_id":5,"timeout_ms":0,"_session_id":"x",
      "expect":[{"window":{"exists":false}}]})");
  EXPECT_EQ(internal.structured->at("status"), "satisfied") << text_of(internal);
  // The same call with a key that has no underscore. Its predicate would hold as before, so the
  // refusal can only be due to the unknown key.
  auto unknown_key = desk.call("verify_state", R"({"pid":10,"window_id":5,"timeout_ms":0,"bogus":1,
      "expect":[{"window":{"exists":false}}]})");
  EXPECT_TRUE(text_of(unknown_key).starts_with("verify_state: unknown argument bogus")) << text_of(unknown_key);
  EXPECT_TRUE(unknown_key.error());
}

TEST(VerifyState, AStreakCutShortByTheDeadlineIsUnproven) {
  Scripted desk;
  int lists = 0;
  // The window is listed from the fourth sample on, the last before the deadline.
  desk.on_list = [&] {
    // Each sample lists the windows once, so the fourth listing is the fourth sample. The hook
    // runs before the rows are gathered, and that sample already sees the window.
    if (++lists == 4) desk.windows.push_back(window(10, 5, "app", "Main"));
  };
  auto r = desk.call("verify_state", R"({"pid":10,"window_id":5,"timeout_ms":300,
      "expect":[{"window":{"exists":true}}]})");
  // Samples fall at 0, 100, 200 and 300 ms. Three disprove the predicate and the last one confirms
  // it, but two in a row are needed and the time is up. The result is unknown: one good sample
  // neither proves a stable state nor shows that the window is absent.
  EXPECT_EQ(text_of(r), "verify_state: unknown after 4 sample(s) in 300 ms");
  // `observed_json` is a string that contains JSON, hence the escaped quotes. It holds the last
  // observation, with the fixed bounds that `window` gives each row.
  EXPECT_EQ(velmoran::json::write_sorted(*r.structured),
            R"({"elapsed_ms":300,"predicates":[{"index":0,)"
            R"("observed_json":"{\"bounds\":{\"height\":300,\"width\":400,\"x\":0,\"y\":0},\"exists\":true}",)"
            R"("status":"unknown","unknown_reason":"stability_unproven"}],"samples":4,"stable":false,"status":"unknown"})");
}

TEST(VerifyState, OnlyTheExactOwnerCounts) {
  Scripted desk;
  // Window 5 exists but belongs to pid 11. For a question about pid 10 it counts as absent, since
  // a window id alone does not identify the target.
  desk.windows.push_back(window(11, 5, "app", "Main"));  // listed under another pid: absent
  auto absent = desk.call("verify_state", R"({"pid":10,"window_id":5,"timeout_ms":0,
      "expect":[{"window":{"exists":false}}]})");
  EXPECT_EQ(text_of(absent), "verify_state: satisfied after 1 sample(s) in 0 ms");
  // A null pid passes the listing's filter, so window 5 is now listed with no owner to compare. It
  // may or may not be the window in question, and so `exists: false` can no longer be proved from
  // it.
  desk.windows[0].as_object()["pid"] = nullptr;
  auto untrusted = desk.call("verify_state", R"({"pid":10,"window_id":5,"timeout_ms":0,
      "expect":[{"window":{"exists":false}}]})");
  const auto& outcome = untrusted.structured->at("predicates").as_array()[0];
  EXPECT_EQ(outcome.at("unknown_reason"), "observation_unavailable");
  // The observation explains the unknown result in an error text instead of giving window facts,
  // which tells this case apart from a window that is merely absent.
  EXPECT_EQ(outcome.at("observed_json"), R"({"error":"window 5 was listed without a trustworthy owning pid"})");
}

}  // namespace
}  // namespace quv::batch
