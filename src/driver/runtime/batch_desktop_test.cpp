// run_steps and verify_state on the real desktop: zenity, the GTK fixture
// and Chromium under Xvfb and openbox, every call through the runtime's whole
// pipeline; zenity's own output, pyatspi and xwininfo are the independent
// witnesses.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/desktop/testing/test_programs.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/runtime/direct_runtime.hpp"

namespace quv::runtime {
namespace {

using namespace std::chrono_literals;
using desktop::testing::X11Session;

// One X session serves all the tests here, so each closes the windows it opened or would leave
// them to the next.
X11Session& session() { return X11Session::shared(); }

// The runtime is built anew for each test, while the display behind it is shared.
struct BatchDesktop : ::testing::Test {
  std::shared_ptr<DirectRuntime> runtime;

  void SetUp() override {
    DirectRuntimeOptions options;
    options.not_interactive_reason = [] { return std::optional<std::string>(); };
    // Connects to the session's display by name, so the tests do not depend on DISPLAY in the
    // environment.
    options.desktop = desktop::x11::X11Desktop::connect(session().display());
    auto made = create_direct_runtime(std::move(options));
    ASSERT_TRUE(made) << made.error().message;
    runtime = std::move(*made);
  }

  // Runs one tool call to its end on the calling thread. io.run() must come before done.get(): the
  // coroutine advances only inside run, and a get placed first would wait for ever. A call that
  // yields no result is recorded as a test failure and handed back as an empty ToolResult.
  engine::ToolResult call(const std::string& tool, const std::string& arguments) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io, engine::call_tool(runtime->engine(), tool, boost::json::parse(arguments), {}), boost::asio::use_future);
    io.run();
    auto result = done.get();
    EXPECT_TRUE(result);
    return result ? std::move(*result) : engine::ToolResult{};
  }
  // Returns the output without surrounding white space, so it can be compared or put into JSON
  // directly. A failed command is recorded as a test failure and gives "".
  std::string run(const std::vector<std::string>& argv) {
    auto out = session().run(argv);
    EXPECT_TRUE(out) << (out ? "" : out.error().full());
    return out ? std::string(velmoran::text::trim(*out)) : std::string();
  }
  desktop::testing::TestProgram zenity(const std::string& title) {
    return desktop::testing::start_program(session(), {"zenity", "--entry", "--title", title, "--text", "Name"},
                                           title, title);
  }
};

std::string text_of(const engine::ToolResult& r) { return r.first_text() ? *r.first_text() : std::string(); }

TEST_F(BatchDesktop, NamedStepsTypeAndConfirmAZenityEntry) {
  auto entry = zenity("Batch entry");
  // Only the first step's action names the app. The click leaves it out and still has to reach
  // zenity's OK button. That button being gone is the proof that the dialog closed.
  auto r = call("run_steps", R"({"steps":[
      {"type_text":{"app":"zenity","role":"textfield","text":"hello"},
       "wait_for":{"app":"zenity","role":"textfield","timeout_ms":10000}},
      {"click":{"role":"button","name":"OK"},"expect":{"app":"zenity","gone":true,"role":"button","name":"OK"}}]})");
  EXPECT_FALSE(r.error()) << text_of(r);
  EXPECT_TRUE(text_of(r).starts_with("run_steps: 2/2 steps ok\n")) << text_of(r);
  // zenity prints what its entry held when OK is pressed.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return entry.said("hello"); }, 20s)) << desktop::testing::file_text(entry.output);
}

TEST_F(BatchDesktop, AnExpectationThatNeverHoldsStopsTheBatch) {
  auto entry = zenity("Batch confirm");
  // Step 1 types, step 2 types and then waits 300 ms for a button the dialog does not have, and
  // step 3 would press OK. Of three steps, one therefore ran before the failure and one is never
  // run.
  auto r = call("run_steps", R"({"observe":{},"steps":[
      {"type_text":{"app":"zenity","window":"Batch confirm","role":"textfield","text":"hi"},
       "wait_for":{"app":"zenity","window":"Batch confirm","role":"textfield","timeout_ms":10000}},
      {"type_text":{"role":"textfield","text":"!"},"expect":{"role":"button","name":"Confirm","timeout_ms":300}},
      {"click":{"role":"button","name":"OK"}}]})");
  EXPECT_TRUE(r.error());
  const std::string text = text_of(r);
  EXPECT_TRUE(text.starts_with("run_steps: step 2 of 3 failed; 1 step(s) ran before it, 1 not run\n")) << text;
  // The expectation names no app, yet the message speaks of the zenity window: the target is
  // carried over from the step before.
  EXPECT_NE(text.find("\n2. type_text ERROR (expect): no button \"Confirm\" in zenity window"), std::string::npos) << text;
  // The observation's line, then the line of what to do next.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nobservation: [^\n]+ \(below\)\nNext: Step 2 ran, [^\n]+$)")))
      << text;
  // The array counts from 0, so index 1 is step 2. The phase tells a failed expectation from a
  // failed action, which matters because the "!" has already been typed.
  EXPECT_EQ(r.structured->at("steps").as_array()[1].at("phase"), "expect");
  // zenity prints its entry only when OK is pressed, so silence shows that step 3 did not run.
  EXPECT_FALSE(entry.said("hi"));
  // The dialog is still open because OK was never pressed, so the test has to end it.
  session().stop(entry.pid);
}

TEST_F(BatchDesktop, VerifyStateProvesACheckboxToggledFromOutside) {
  auto factory = desktop::testing::start_fixture(session(), "Verify fixture");
  // pyatspi toggles the fixture's check box from outside the driver.
  const std::string toggle = fmt::format(
      "import pyatspi\n"
      "for app in pyatspi.Registry.getDesktop(0):\n"
      "  if app and app.get_process_id() == {}:\n"
      "    cb = pyatspi.findDescendant(app, lambda x: x.getRoleName() == 'check box' and x.name == 'Remember')\n"
      "    if not cb.getState().contains(pyatspi.STATE_CHECKED): cb.queryAction().doAction(0)\n"
      "    print(cb.name)\n",
      factory.pid);
  const std::string label = run({"/usr/bin/python3", "-c", toggle});
  ASSERT_EQ(label, "Remember");
  auto r = call("verify_state", fmt::format(R"({{"pid":{},"window_id":{},"expect":[
      {{"element":{{"selector":{{"role":"checkbox","label_contains":"{}"}},"selected":true}}}}]}})",
                                            factory.pid, factory.window, label));
  EXPECT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(r.structured->at("status"), "satisfied") << boost::json::serialize(*r.structured);
  EXPECT_EQ(r.structured->at("stable"), true);
  // Two samples are expected because no timeout is given here; the call below with timeout_ms 0
  // can take only one.
  EXPECT_TRUE(std::regex_match(text_of(r), std::regex(R"(verify_state: satisfied after 2 sample\(s\) in \d+ ms)")))
      << text_of(r);

  // The window's bounds as xwininfo and the frame extents give them.
  const std::string info = run({"xwininfo", "-id", std::to_string(factory.window)});
  const std::string extents = run({"xprop", "-id", std::to_string(factory.window), "_NET_FRAME_EXTENTS"});
  std::smatch m;
  // A pattern that does not match leaves its zeros. For the frame extents that stands for a window
  // without a frame; for width and height it gives bounds no real window meets, so the check below
  // fails.
  int x = 0, y = 0, w = 0, h = 0, left = 0, right = 0, top = 0, bottom = 0;
  if (std::regex_search(info, m, std::regex("Absolute upper-left X: +(-?\\d+)"))) x = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex("Absolute upper-left Y: +(-?\\d+)"))) y = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex("Width: +(\\d+)"))) w = std::stoi(m[1]);
  if (std::regex_search(info, m, std::regex("Height: +(\\d+)"))) h = std::stoi(m[1]);
  // The property lists its values in the order left, right, top, bottom, not clockwise.
  if (std::regex_search(extents, m, std::regex("= (\\d+), (\\d+), (\\d+), (\\d+)"))) {
    left = std::stoi(m[1]);
    right = std::stoi(m[2]);
    top = std::stoi(m[3]);
    bottom = std::stoi(m[4]);
  }
  // xwininfo measures the client area, while the bounds to prove include the frame. A client of
  // 400 by 300 at (100,80) with extents 1, 1, 20, 5 gives x 99, y 60, width 402 and height 325.
  auto bounds = call("verify_state", fmt::format(R"({{"pid":{},"window_id":{},"timeout_ms":0,"expect":[
      {{"window":{{"bounds":{{"x":{},"y":{},"width":{},"height":{},"tolerance_px":2}}}}}}]}})",
                                                 factory.pid, factory.window, x - left, y - top, w + left + right,
                                                 h + top + bottom));
  EXPECT_EQ(bounds.structured->at("status"), "satisfied") << boost::json::serialize(*bounds.structured);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the elapsed time open.
  EXPECT_EQ(text_of(bounds).rfind("verify_state: satisfied after 1 sample(s) in ", 0), 0u) << text_of(bounds);

  // The two arguments contradict each other, so the call is refused as an error, though the window
  // does exist.
  auto refused = call("verify_state", fmt::format(R"({{"pid":{},"window_id":{},"timeout_ms":0,"stable_samples":2,
      "expect":[{{"window":{{"exists":true}}}}]}})",
                                                  factory.pid, factory.window));
  EXPECT_TRUE(refused.error());
  EXPECT_EQ(text_of(refused), "verify_state timeout_ms=0 requires stable_samples=1 because only one sample is possible");
  session().stop(factory.pid);
}

TEST_F(BatchDesktop, AButtonInsideAWebPageIsNeverTrusted) {
  // A data URL carries the whole page, so the test needs no web server. The title becomes part of
  // the window's, by which the browser is found.
  const std::string page = "data:text/html,<title>Pay page</title><button>Pay now</button>";
  auto browser = desktop::testing::start_program(session(), session().chromium_command(page), "chromium", "Pay page");
  const std::string args = fmt::format(R"({{"pid":{},"window_id":{},"timeout_ms":0,"expect":[
      {{"element":{{"selector":{{"role":"button","label_contains":"pay now"}}}}}}]}})",
                                       browser.pid, browser.window);
  // Chromium builds the page's tree a while after the window shows.
  std::string reason;
  // Each call has timeout_ms 0 and so takes a single sample; the repetition is done here, every
  // 500 ms for at most 60 s. The poll's own result is dropped, since the last reason read decides
  // the test.
  velmoran::time::poll_until(
      [&] {
        auto r = call("verify_state", args);
        const auto& outcome = r.structured->at("predicates").as_array()[0];
        // Cleared whenever the field is not a string, so a reason from an earlier sample cannot
        // pass for the last one.
        reason = outcome.at("unknown_reason").is_string() ? std::string(outcome.at("unknown_reason").as_string()) : "";
        // observed_json is JSON held in a string, hence the search for text. One match means the
        // button was found, so the reason concerns where it came from and not its absence.
        return outcome.at("observed_json").is_string() &&
               outcome.at("observed_json").as_string().find("\"matches\":1") != std::string::npos;
      },
      60s, 500ms);
  EXPECT_EQ(reason, "untrusted_source");
  session().stop(browser.pid);
}

}  // namespace
}  // namespace quv::runtime
