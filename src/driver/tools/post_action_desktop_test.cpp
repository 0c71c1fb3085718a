// The post-action stage with the real click and window read on the GTK
// fixture under Xvfb and openbox: the fast path's one re-read, the stale
// revision refusal, the desktop background click refusal and key names.
// pyatspi and `xinput test-xi2` are the independent readers.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/desktop/processes.hpp"
#include "driver/desktop/testing/test_programs.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/engine/driver_config.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/input/tools.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "driver/tools/display_test_support.hpp"
#include "driver/tools/get_window_state.hpp"
#include "driver/tools/window_answers.hpp"

namespace quv::tools {
namespace {

using namespace std::chrono_literals;
using boost::json::value;
using Program = desktop::testing::TestProgram;

desktop::testing::X11Session& session() { return testing::own_display("post_action", 1280, 900); }

// The window answers of a runtime with a store; every call is let through.
struct StoreServices final : WindowReadAnswers {
  using WindowReadAnswers::WindowReadAnswers;
  // Sessions are never suspended or ended here, so these two checks can't stop a call.
  bool runtime_suspended(std::string_view) const override { return false; }
  bool session_ended_for(std::string_view, std::string_view) const override { return false; }
  // The empty pointer is still the success value of the expected; a failure would be the
  // SessionFailure.
  std::expected<std::shared_ptr<void>, engine::SessionFailure> resolve_session(const engine::SessionRequest&) override {
    return std::shared_ptr<void>();
  }
  // No result is handed back and the arguments are left as they came, so a test sees the effect of
  // its own arguments.
  std::optional<engine::ToolResult> apply_action_target(std::string_view, value&) override { return std::nullopt; }
  std::optional<contract::SessionCaptureScope> capture_scope_for_session(std::string_view) const override {
    return std::nullopt;
  }
};

// Keeps the arguments each call of the inner tool got.
class Recorded final : public engine::DecoratedTool {
 public:
  // The list is shared with the fixture because the tool itself is moved into the registry, out of
  // the test's reach.
  Recorded(std::unique_ptr<engine::DriverTool> inner, std::shared_ptr<std::vector<value>> calls)
      : DecoratedTool(std::move(inner)), calls_(std::move(calls)) {}
  boost::asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    // The copy must be taken before the arguments are moved into the inner tool. It is made even
    // when that tool then fails or refuses.
    calls_->push_back(arguments);
    co_return co_await inner().invoke(scope, std::move(arguments));
  }

 private:
  std::shared_ptr<std::vector<value>> calls_;
};

// The order of the members matters. `loops` comes first because the desktop services take a clock
// from it, and `rt` comes last so that it is destroyed before the store, captures, pools and
// desktop that its tools use.
struct PostActionDesktop : ::testing::Test {
  velmoran::async::LoopPool loops{1};
  std::shared_ptr<desktop::x11::X11Desktop> port = desktop::x11::X11Desktop::connect(session().display());
  input::DesktopServices desktop{port, velmoran::time::steady_clock(loops.next())};
  velmoran::async::WorkerPool blocking{2};
  std::shared_ptr<snapshots::SnapshotStore> store = std::make_shared<snapshots::SnapshotStore>("post", nullptr);
  std::shared_ptr<snapshots::RetainedCaptureRegistry> captures = *snapshots::RetainedCaptureRegistry::create();
  std::shared_ptr<std::vector<value>> reads = std::make_shared<std::vector<value>>();
  std::shared_ptr<std::vector<value>> keys = std::make_shared<std::vector<value>>();
  std::unique_ptr<engine::testing::TestRuntime> rt;

  void SetUp() override {
    // Set outright: the environment seeds the process's mode only at its
    // first query, which an earlier test of the same process may have made.
    engine::set_fast_path_mode(engine::FastPathMode::on);
    input::InputServices inputs{store, captures, [this]() -> input::DesktopServices& { return desktop; },
                                blocking.executor()};
    // `inputs` is captured by value because it is local to SetUp. The tool factories and the store
    // callback reach the rest through the fixture, which outlives the runtime.
    rt = std::make_unique<engine::testing::TestRuntime>(
        [&, inputs](engine::ToolRegistry& r) {
          // This records every window read, both those a test asks for and those the post-action
          // stage makes itself. Tests therefore clear `reads` after read_token() and before
          // counting.
          r.register_tool(std::make_unique<Recorded>(
              std::make_unique<GetWindowStateTool>(WindowStateParts{
                  [this] { return std::shared_ptr<desktop::DesktopPort>(port); },
                  velmoran::time::steady_clock(loops.next()), blocking.executor(), store, captures,
                  std::make_shared<engine::CaptureSettingsCell>(engine::CaptureSettings{"ax", 0}),
                  &desktop::process_name}),
              reads));
          r.register_tool(input::guarded_input_tool(input::make_click_tool(inputs), inputs));
          // The recorder sits outside the guard, so `keys` holds the arguments as the runtime
          // passes them on, before the guard or the tool handles them.
          r.register_tool(
              std::make_unique<Recorded>(input::guarded_input_tool(input::make_press_key_tool(inputs), inputs), keys));
          r.register_tool(input::guarded_input_tool(input::make_type_text_tool(inputs), inputs));
        },
        std::make_shared<StoreServices>([this] { return store; }));
  }
  // The mode belongs to the process, not to the runtime, so it would otherwise carry over into
  // later tests.
  void TearDown() override { engine::set_fast_path_mode(engine::FastPathMode::off); }

  // Without pacing this is an ordinary top-level call. With pacing it runs as a nested call under
  // an outer scope, the way a batch step does, and the post-action stage answers differently.
  engine::ToolResult call(std::string_view tool, const std::string& arguments,
                          std::optional<engine::StepPacing> pacing = std::nullopt) {
    if (!pacing) {
      auto r = rt->call(std::string(tool), boost::json::parse(arguments));
      EXPECT_TRUE(r);
      return r ? std::move(*r) : engine::ToolResult{};
    }
    engine::ToolResult out;
    const engine::CallOptions options;
    // The nested call gets a pointer to this scope and the coroutine refers to the locals around
    // it, so the coroutine must finish before this function returns.
    engine::CallScope outer{*rt->runtime, rt->runtime->authorization(), options, nullptr};
    engine::testing::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
      out = co_await engine::call_tool_nested(&outer, *rt->runtime, std::string(tool), boost::json::parse(arguments),
                                              pacing);
    });
    return out;
  }
  std::string run(const std::vector<std::string>& argv) {
    auto out = session().run(argv);
    // A failed command marks the test as failed but doesn't stop it; the caller goes on with an
    // empty string.
    EXPECT_TRUE(out) << (out ? "" : out.error().full());
    return out ? std::string(velmoran::text::trim(*out)) : std::string();
  }
  // pyatspi on the fixture's notebook: whether a tab is the selected one.
  bool selected(pid_t pid, std::string_view tab) {
    // The second line of the script carries eight spaces to match the indentation that atspi()
    // gives the body. Python prints `True` for a selected tab; a failed script reads as false
    // here, after run() has recorded the failure.
    return atspi(pid, fmt::format("found = pyatspi.findDescendant(app, lambda x: x.getRoleName() == 'page tab' and "
                                  "x.name == '{}')\n        print(found.getState().contains(pyatspi.STATE_SELECTED))",
                                  tab)) == "True";
  }
  // pyatspi sets the fixture's slider.
  void slide_to(pid_t pid, int value) {
    atspi(pid, fmt::format("found = pyatspi.findDescendant(app, lambda x: x.getRoleName() == 'slider')\n"
                           "        found.queryValue().currentValue = {}",
                           value));
  }
  // The body lands inside the `if` for the application with this pid, so each line after its first
  // must bring its own eight spaces.
  std::string atspi(pid_t pid, const std::string& body) {
    return run({"/usr/bin/python3", "-c",
                fmt::format("import pyatspi\n"
                            "for app in pyatspi.Registry.getDesktop(0):\n"
                            "    if app and app.get_process_id() == {}:\n"
                            "        {}\n",
                            pid, body)});
  }
  // A read of the window, and the token of the element labelled so.
  std::pair<engine::ToolResult, std::string> read_token(const Program& p, std::string_view page) {
    // The read also feeds the store: it issues the token and sets the revision that a later click
    // is checked against.
    auto r = call("get_window_state",
                  fmt::format(R"({{"pid":{},"window_id":{},"include_screenshot":false,"tree_format":"both"}})", p.pid,
                              p.window));
    EXPECT_FALSE(r.error()) << *r.first_text();
    // The first element with the label wins. Elements may have no label or one that isn't a
    // string, so both are checked before comparing.
    for (const auto& e : r.structured->at("elements").as_array()) {
      const auto* label = e.as_object().if_contains("label");
      // Both parts of the pair are evaluated before its constructor moves `r`, so `e`, which
      // points into `r`, is still valid when the token is copied.
      if (label && label->is_string() && label->get_string() == page) return {std::move(r), std::string(e.at("element_token").as_string())};
    }
    ADD_FAILURE() << "no button " << page << " in\n" << *r.first_text();
    return {std::move(r), ""};
  }
  // The entry has the focus from the start, so typed text goes there without a click first.
  Program fixture(const std::string& title) {
    return desktop::testing::start_fixture(session(), title, {"--form", "--focus", "entry"});
  }
};

TEST_F(PostActionDesktop, AClickOnTheFastPathFoldsInOneRereadOfItsWindow) {
  const Program p = fixture("Fast path");
  auto [read, token] = read_token(p, "Tab 2");
  // The tab must not be selected beforehand, or the check after the click would prove nothing.
  ASSERT_FALSE(selected(p.pid, "Tab 2"));
  const std::string target = fmt::format(R"("pid":{},"window_id":{},"element_token":"{}")", p.pid, p.window, token);

  // read_token() has just recorded a read of its own, which would spoil the count of one below.
  reads->clear();
  auto r = call("click", "{" + target + "}");
  ASSERT_FALSE(r.error()) << *r.first_text();
  ASSERT_EQ(reads->size(), 1u);
  value seen = reads->front();
  // Keys that begin with an underscore aren't among the arguments this test pins down. Erasing
  // yields the iterator to continue from, so the loop advances by itself only past kept keys.
  for (auto it = seen.as_object().begin(); it != seen.as_object().end();) {
    it = it->key().starts_with("_") ? seen.as_object().erase(it) : std::next(it);
  }
  EXPECT_EQ(boost::json::serialize(seen),
            fmt::format(R"({{"pid":{},"window_id":{},"since":"latest"}})", p.pid, p.window));
  // The click's own text first, then the re-read's.
  ASSERT_GE(r.content.size(), 2u);
  EXPECT_FALSE(r.content[0].text->starts_with("window_id=")) << *r.content[0].text;
  EXPECT_TRUE(r.content[1].text->starts_with(fmt::format("window_id={} pid={}", p.window, p.pid)))
      << *r.content[1].text;
  const auto& fast = r.structured->at("fast_path");
  EXPECT_EQ(fast.at("mode"), "on");
  EXPECT_TRUE(fast.at("delta").at("snapshot_id").as_string().starts_with("s")) << boost::json::serialize(fast);
  // After the click any status string will do; the typing step below is the one that requires a
  // diff.
  EXPECT_TRUE(fast.at("delta").at("since_status").is_string()) << boost::json::serialize(fast);
  // The tab is read through pyatspi and not through the driver, and it is polled because the
  // change may show only after the click has returned.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return selected(p.pid, "Tab 2"); }, 10s));

  // Typing changes what the tree shows: the re-read is a diff of it.
  reads->clear();
  r = call("type_text", fmt::format(R"({{"pid":{},"window_id":{},"text":"hey","delivery_mode":"foreground"}})",
                                    p.pid, p.window));
  ASSERT_FALSE(r.error()) << *r.first_text();
  ASSERT_EQ(reads->size(), 1u);
  EXPECT_EQ(r.structured->at("fast_path").at("delta").at("since_status"), "diff")
      << boost::json::serialize(r.structured->at("fast_path"));
  EXPECT_TRUE(velmoran::time::poll_until([&] { return p.said("entry:hey"); }, 10s));

  // Switched off: no re-read; as a batch step: a hint, no re-read, no nudge.
  engine::set_fast_path_mode(engine::FastPathMode::off);
  reads->clear();
  std::tie(read, token) = read_token(p, "Tab 3");
  reads->clear();
  r = call("click", fmt::format(R"({{"pid":{},"window_id":{},"element_token":"{}"}})", p.pid, p.window, token));
  ASSERT_FALSE(r.error()) << *r.first_text();
  EXPECT_TRUE(reads->empty());
  EXPECT_FALSE(r.structured->as_object().contains("fast_path"));
  engine::set_fast_path_mode(engine::FastPathMode::on);
  std::tie(read, token) = read_token(p, "Tab 1");
  reads->clear();
  // Both values of the pacing flag must give a hint and no re-read. The same token serves both
  // clicks, since no window read comes between them.
  for (int k = 0; k < 2; ++k) {
    r = call("click", fmt::format(R"({{"pid":{},"window_id":{},"element_token":"{}"}})", p.pid, p.window, token),
             engine::StepPacing{k == 0});
    ASSERT_FALSE(r.error()) << *r.first_text();
    EXPECT_TRUE(reads->empty());
    const auto* hint = r.structured->as_object().if_contains("hint");
    ASSERT_TRUE(hint) << boost::json::serialize(*r.structured);
    // A step already inside a batch must not be told to use one.
    EXPECT_EQ(hint->as_string().find("run_steps"), std::string::npos);
  }
}

TEST_F(PostActionDesktop, AnActionFromAStaleRevisionSendsNothing) {
  const Program p = fixture("Revisions");
  auto [read, token] = read_token(p, "Tab 3");
  const auto revision = read.structured->at("ui_tree_revision").as_uint64();
  // The slider is moved past the driver, so the stored revision stays as it was until the next
  // window read.
  slide_to(p.pid, 55);
  ASSERT_TRUE(velmoran::time::poll_until([&] { return p.said("slider:55"); }, 10s));
  // The next read sees the slider's new value and moves the revision on.
  auto again = read_token(p, "Tab 3").first;
  const auto now = again.structured->at("ui_tree_revision").as_uint64();
  ASSERT_NE(now, revision);

  engine::set_fast_path_mode(engine::FastPathMode::off);
  auto r = call("click", fmt::format(R"({{"pid":{},"window_id":{},"element_token":"{}","ui_tree_revision":{}}})",
                                     p.pid, p.window, token, revision));
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.structured->at("refusal").at("reason"), "changed");
  // The refusal names the current revision, which lets a caller see how its own is out of date.
  EXPECT_NE(r.first_text()->find(fmt::format("(now {})", now)), std::string::npos) << *r.first_text();
  EXPECT_FALSE(selected(p.pid, "Tab 3"));  // no input reached the tab
  // A failed lookup also reads as not selected, so finding Tab 1 selected shows that the reader
  // works and the selection didn't move.
  EXPECT_TRUE(selected(p.pid, "Tab 1"));

  // The pid is right, but no read has covered this window id, so there is no revision to compare
  // the 1 with.
  r = call("click", fmt::format(R"({{"pid":{},"window_id":{},"x":5,"y":5,"ui_tree_revision":1}})", p.pid,
                                p.window + 12345));
  EXPECT_EQ(r.structured->at("refusal").at("reason"), "no_revision") << *r.first_text();
  store->clear_snapshots();
  // Without pid and window_id the window could only be found through the token's snapshot, and the
  // store has just been emptied.
  r = call("click", fmt::format(R"({{"element_token":"s0000ffff:0","ui_tree_revision":{}}})", now));
  EXPECT_EQ(r.structured->at("refusal").at("reason"), "unknown_window") << *r.first_text();
}

TEST_F(PostActionDesktop, ABackgroundDesktopClickIsRefusedBeforeAnyEvent) {
  const auto events = session().folder() / "post-action-events.out";
  auto observer = session().launch({"xinput", "test-xi2", "--root"}, {}, events);
  ASSERT_TRUE(observer);
  // Output in the file shows that the observer is running. A click sent earlier could go unseen
  // and make the final check pass for nothing.
  ASSERT_TRUE(velmoran::time::poll_until([&] { return std::filesystem::file_size(events) > 0; }, 10s));
  auto r = call("click", R"({"scope":"desktop","delivery_mode":"background","x":40,"y":40})");
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.structured->at("code"), "background_unavailable");
  EXPECT_TRUE(r.first_text()->starts_with(
      "desktop clicks require delivery_mode:\"foreground\"; background delivery is unavailable for desktop targets"));
  // A key sent after the refusal marks how far the observer's log has got.
  run({"xdotool", "key", "shift"});
  // Once the later key press is in the log, a button press sent before it would be there too, so
  // its absence means that none was sent.
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] { return desktop::testing::file_text(events).find("RawKeyPress") != std::string::npos; }, 10s));
  // Key names reach the tool in the driver's own words.
  call("press_key", R"({"key":"Page-Down","scope":"desktop"})");
  ASSERT_EQ(keys->size(), 1u);
  // `Page-Down` arrives in lower case and without its hyphen, so the rewriting happens before the
  // recorder and the tool behind it.
  EXPECT_EQ(keys->front().at("key"), "pagedown");
  session().stop(*observer);
  EXPECT_EQ(desktop::testing::file_text(events).find("RawButtonPress"), std::string::npos);
}

}  // namespace
}  // namespace quv::tools
