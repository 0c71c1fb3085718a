// A recorded desktop session through the engine: the real click and
// type_text tools on the GTK fixture under Xvfb, the recorder's turn
// folders, cursor trace and video, and the loader reading it all back.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "base/fs.hpp"
#include "base/loops.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "driver/desktop/testing/test_programs.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/recording/loader.hpp"
#include "driver/recording/recorder.hpp"
#include "driver/runtime/direct_runtime.hpp"
#include "driver/snapshots/tool_test_support.hpp"

namespace quv::runtime {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::value;

std::string text_of(const stdfs::path& path) { return desktop::testing::file_text(path); }
value json_of(const stdfs::path& path) { return boost::json::parse(text_of(path)); }
// Gives bare file names, not paths, and does not descend into subfolders. A set makes the
// comparison independent of the directory's order, which is unspecified.
std::set<std::string> files_in(const stdfs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// A runtime over the GTK fixture on a display of its own, and calls
// through its engine.
struct RecordedDesktop {
  // Members are destroyed from last to first, so the runtime goes before the port, the fixture
  // program and the session whose display they use. Keep that order when adding one.
  std::unique_ptr<desktop::testing::X11Session> session;
  desktop::testing::TestProgram app;
  std::shared_ptr<desktop::x11::X11Desktop> port;
  std::shared_ptr<DirectRuntime> runtime;

  // Answers null after recording a test failure when the display or the runtime cannot be had, so
  // a test must check the pointer before using it.
  static std::unique_ptr<RecordedDesktop> start(const std::string& title, std::vector<std::string> extra = {}) {
    auto d = std::make_unique<RecordedDesktop>();
    auto session = desktop::testing::X11Session::start(641, 481);
    EXPECT_TRUE(session) << session.error().full();
    if (!session) return nullptr;
    d->session = std::move(*session);
    ::setenv("DISPLAY", d->session->display().c_str(), 1);
    d->app = desktop::testing::start_fixture(*d->session, title, std::move(extra));
    d->port = desktop::x11::X11Desktop::connect(d->session->display());
    DirectRuntimeOptions options;
    // An empty answer means the process may own the desktop; it takes the place of the platform's
    // own probe.
    options.not_interactive_reason = [] { return std::optional<std::string>(); };
    // The runtime and the test share this one port, so what the test reads from the window comes
    // from the same desktop the tools act on.
    options.desktop = d->port;
    auto made = create_direct_runtime(std::move(options));
    EXPECT_TRUE(made) << made.error().message;
    if (!made) return nullptr;
    d->runtime = std::move(*made);
    return d;
  }

  // Runs one tool call to its end on an event loop of its own. run() returns when the coroutine
  // has finished, so the future is ready by then, and an exception from the call is rethrown by
  // get(). A call the engine refuses outright fails the test and gives an empty result; a tool's
  // own error is left in the result for the caller to check.
  engine::ToolResult call(std::string tool, const std::string& arguments) const {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, engine::call_tool(runtime->engine(), std::move(tool),
                                                            boost::json::parse(arguments), engine::CallOptions{}),
                                      boost::asio::use_future);
    io.run();
    auto result = done.get();
    EXPECT_TRUE(result);
    return result ? std::move(*result) : engine::ToolResult{};
  }

  // The token of the fixture's element named `name`.
  std::string token_of(const std::string& name) const {
    velmoran::async::WorkerPool pool(1);
    // The element goes into the runtime's own snapshot store, because a token is of use to the
    // click tool only if that store knows it. The pool serves just the clock handed in here.
    return snapshots::testing::record_element_token(
        *runtime->snapshots(), *port, *velmoran::time::steady_clock(pool.executor()), app.pid, app.window,
        [&](const desktop::TreeElement& e) { return e.name == name; });
  }
};

// Three actions are recorded in turn: a click by element, a click by pixel and a typed text. The
// recording is then stopped, and the rest of the test reads only what it left on disk.
TEST(RecordedSession, EveryActionLeavesItsTurnAndTheDisplayItsVideo) {
  auto desk = RecordedDesktop::start("Rec");
  ASSERT_TRUE(desk);
  const auto& app = desk->app;
  const auto& port = desk->port;
  auto call = [&](std::string tool, const std::string& arguments) { return desk->call(std::move(tool), arguments); };
  velmoran::test_support::TempDir dir;
  const auto out = dir.path() / "rec";
  // Doubled braces are fmt's escape for a single one. The value named for redaction is the very
  // text typed later, so its absence from the turn can be checked.
  auto r = call("start_recording", fmt::format(R"({{"output_dir":"{}","record_video":true,"redact_values":["s3cret"]}})",
                                               out.string()));
  ASSERT_FALSE(r.error()) << *r.first_text();
  // The checks on the video at the end need a running capture, so the test stops here if there is
  // none.
  ASSERT_EQ(r.structured->at("video_active"), true) << *r.first_text();

  // OK by its element, through accessibility.
  const std::string token = desk->token_of("OK");
  ASSERT_FALSE(token.empty());
  r = call("click", fmt::format(R"({{"pid":{},"element_token":"{}"}})", app.pid, token));
  ASSERT_FALSE(r.error()) << *r.first_text();
  // The fixture reports the press in its own output, which may come after the tool has answered,
  // hence the wait.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return app.said("button:OK"); }, 10s));
  // The same button by a pixel of the window's screenshot (the frame included).
  r = call("get_window_state", fmt::format(R"({{"pid":{},"window_id":{}}})", app.pid, app.window));
  ASSERT_FALSE(r.error()) << *r.first_text();
  const std::string said = text_of(app.output);
  // The fixture prints where its button lies as "at:ok:" followed by x, y, width and height.
  int x = 0, y = 0, w = 0, h = 0;
  std::sscanf(said.c_str() + said.find("at:ok:"), "at:ok:%d,%d,%d,%d", &x, &y, &w, &h);
  const auto frame = port->frame_extents(app.window).value_or(desktop::Rect{});
  // The fixture's position leaves out the window's frame while the screenshot includes it, so the
  // frame's left and top are added before aiming at the button's middle. With a frame 4 wide at
  // the left, x = 10 and w = 80, the click goes to 4 + 10 + 40 = 54.
  r = call("click", fmt::format(R"({{"pid":{},"window_id":{},"x":{},"y":{}}})", app.pid, app.window,
                                frame.left + x + w / 2, frame.top + y + h / 2));
  ASSERT_FALSE(r.error()) << *r.first_text();
  r = call("type_text", fmt::format(R"({{"pid":{},"window_id":{},"text":"s3cret"}})", app.pid, app.window));
  ASSERT_FALSE(r.error()) << *r.first_text();
  // Stopping comes before any file is read, since the final session.json and the finished video
  // are what the checks below look at.
  r = call("stop_recording", "{}");
  ASSERT_FALSE(r.error()) << *r.first_text();

  const std::set<std::string> captured{"action.json",  "after.png",     "after_state.json", "app_state.json",
                                       "before.png",   "before_state.json", "evidence.json", "screenshot.png"};
  auto with = [&](std::set<std::string> files, const std::string& more) {
    files.insert(more);
    return files;
  };
  EXPECT_EQ(files_in(out / "turn-00001"), captured);
  // Only the click by pixel has a click.png; the click by element was aimed at no point, and
  // typing has none either.
  EXPECT_EQ(files_in(out / "turn-00002"), with(captured, "click.png"));
  EXPECT_EQ(files_in(out / "turn-00003"), captured);
  // Six calls were made, but starting, stopping and get_window_state leave no turn, so the numbers
  // run from 1 to 3 without a gap.
  EXPECT_FALSE(stdfs::exists(out / "turn-00004"));
  for (const char* turn : {"turn-00001", "turn-00002", "turn-00003"}) {
    // The app state is the state after the action under a second name, equal byte for byte.
    EXPECT_EQ(text_of(out / turn / "app_state.json"), text_of(out / turn / "after_state.json")) << turn;
    const value evidence = json_of(out / turn / "evidence.json");
    EXPECT_EQ(evidence.at("before").at("state").at("status"), "captured") << turn;
    EXPECT_EQ(evidence.at("after").at("screenshot").at("status"), "captured") << turn;
  }
  // The picture of the click is made from the shot before it, which shows the button as it was
  // when the pixel was chosen.
  EXPECT_EQ(json_of(out / "turn-00002" / "evidence.json").at("click"),
            boost::json::parse(R"({"source_image":"before.png","status":"captured"})"));
  const value typed = json_of(out / "turn-00003" / "action.json");
  EXPECT_EQ(typed.at("arguments").at("text"), "[redacted]");
  EXPECT_EQ(typed.at("redacted"), true);
  // The raw text of the file is searched as well, so the secret would be found under another key
  // too, such as in a summary.
  EXPECT_EQ(text_of(out / "turn-00003" / "action.json").find("s3cret"), std::string::npos);
  // A missing click picture is explained, not passed over: the evidence says that the action had
  // no point to mark.
  EXPECT_EQ(json_of(out / "turn-00001" / "evidence.json").at("click"),
            boost::json::parse(R"({"classification":"semantic_action_without_point","source_image":"before.png",)"
                               R"("status":"not_applicable"})"));
  EXPECT_FALSE(json_of(out / "turn-00001" / "action.json").as_object().contains("click_point"));

  const value final_form = json_of(out / "session.json");
  EXPECT_EQ(final_form.at("video").at("finalized"), true);
  const auto samples = final_form.at("cursor").at("sample_count").to_number<std::uint64_t>();
  EXPECT_GT(samples, 0u);
  const std::string trace = text_of(out / "cursor.jsonl");
  // Times and positions are whole numbers written with fixed decimals, as in 16.000 and 320.00. A
  // position may be negative, a time may not.
  const std::regex line(R"(\{"t_ms":\d+\.000,"x":-?\d+\.00,"y":-?\d+\.00\})");
  std::size_t lines = 0;
  // Only lines closed by a newline are counted, so a last line cut short would leave the count
  // below sample_count.
  for (std::size_t at = 0, end; (end = trace.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
    EXPECT_TRUE(std::regex_match(trace.substr(at, end - at), line)) << trace.substr(at, end - at);
  }
  EXPECT_EQ(lines, samples);

  const double duration_ms = static_cast<double>(final_form.at("video").at("duration_ms").to_number<std::uint64_t>());
  // ffprobe reads the file on its own, apart from the recorder's figures, and with these options
  // prints just the length in seconds. It must be installed for the test to pass.
  auto probe = velmoran::proc::run_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                            "csv=p=0", (out / "recording.mp4").string()},
                                           60s);
  ASSERT_TRUE(probe && probe->exit_code == 0);
  // Seconds become milliseconds, and a tenth of the recorded length is allowed either way: for
  // 5000 ms, from 4500 to 5500.
  EXPECT_NEAR(std::stod(probe->output) * 1000, duration_ms, duration_ms * 0.1);
  auto loaded = recording::load_recording(out);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The pixel click by its arguments, the element click by the screen point
  // its summary prints.
  EXPECT_EQ(loaded->clicks.size(), 2u);
  // The two clicks and the typed text; the loader counts an action whether or not it has a point.
  EXPECT_EQ(loaded->actions.size(), 3u);
  // The display is 641 by 481, both odd; the video is expected at the next even size on each side.
  EXPECT_EQ(loaded->video_width, 642u);
  EXPECT_EQ(loaded->video_height, 482u);
  // A click its first action delivered: no try failed on the way.
  const value truth = json_of(out / "turn-00001" / "action.json").at("action_truth");
  EXPECT_EQ(truth.at("transport"), "linux_at_spi_action");
  EXPECT_EQ(truth.at("attempts"), boost::json::array());
  EXPECT_EQ(truth.at("fallbacks"), boost::json::array());
}

// A tree row's cell in a two-column tree, which takes no cell as a
// selectable child: the click selects the row through the tree's table at
// its first try, never expanding it, and the turn records that one action.
TEST(RecordedSession, AClickOnATreeRowIsRecordedAsTheRowsSelection) {
  // The extra argument has the fixture show its tree in place of the default start-up.
  auto desk = RecordedDesktop::start("Tree row", {"--tree"});
  ASSERT_TRUE(desk);
  velmoran::test_support::TempDir dir;
  const auto out = dir.path() / "rec";
  // No video is asked for here, which is why session.json is later expected to say that none is
  // present.
  auto r = desk->call("start_recording", fmt::format(R"({{"output_dir":"{}"}})", out.string()));
  ASSERT_FALSE(r.error()) << *r.first_text();
  const std::string token = desk->token_of("Parent");
  ASSERT_FALSE(token.empty());
  r = desk->call("click", fmt::format(R"({{"pid":{},"element_token":"{}"}})", desk->app.pid, token));
  ASSERT_FALSE(r.error()) << *r.first_text();
  EXPECT_TRUE(velmoran::time::poll_until([&] { return desk->app.said("tree-selected:0"); }, 10s));
  // Checked only after the selection has been seen; asked any earlier, the absence of "expanded"
  // would prove nothing about the click.
  EXPECT_FALSE(desk->app.said("expanded"));
  // Closing the runtime ends the recording.
  {
    boost::asio::io_context io;
    // There is no stop_recording in this test: closing the engine has to finish the recording, so
    // the close must be complete before session.json is read.
    auto closed = boost::asio::co_spawn(io, engine::close_runtime(*desk->runtime->engine()), boost::asio::use_future);
    io.run();
    closed.get();
  }
  // The DirectRuntime object still holds its recorder after the engine is closed, so its state can
  // be asked for.
  EXPECT_FALSE(desk->runtime->recorder()->recording_snapshot().recording);
  EXPECT_EQ(json_of(out / "session.json").at("video"), boost::json::parse(R"({"present":false})"));

  const value doc = json_of(out / "turn-00001" / "action.json");
  // This refers into `doc`, which therefore has to stay a named local for as long as `truth` is
  // used.
  const value& truth = doc.at("action_truth");
  EXPECT_EQ(truth.at("transport"), "linux_at_spi_action") << doc;
  // No attempts and no fallbacks means the row's selection worked at once, with no failed try at
  // another way before it.
  EXPECT_EQ(truth.at("attempts"), boost::json::array()) << doc;
  EXPECT_EQ(truth.at("fallbacks"), boost::json::array()) << doc;
}

}  // namespace
}  // namespace quv::runtime
