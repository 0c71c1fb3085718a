/*
 * Checks the computer tool in layers, from caption texts and PNG checks up to a real driver on a
 * real sway. Feed tests lay out a recording folder by hand, run a scan or the call hooks over it
 * and drain the frames that came out. Driver and screen tests put shell scripts or plain programs
 * in place of the real ones and compare the exact messages. The tool tests drive everything
 * through the tool's call, first against a scripted driver and then against the built one.
 * Coroutines run on a loop beside the test's thread: run waits for the result, start hands back a
 * future. PATH and the display variables belong to the whole process, so a change to them reaches
 * the tests that follow unless it is undone.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "agent/computer/driver.hpp"
#include "agent/computer/feed.hpp"
#include "agent/computer/private_screen.hpp"
#include "agent/computer/computer.hpp"
#include "agent/mcp/mcp_test_support.hpp"
#include "agent/tools/tools_test_support.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/signal.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"

namespace velmoran::agent::computer {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using mcp::testing::Loop;
using test_support::TempDir;

// Writes the number with its highest byte first, the order PNG uses for sizes: 400 is 0x190 and
// becomes 00 00 01 90. The same bytes serve to check the size in real screenshots further down.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Enough of a PNG for the feed: the header's size and the end chunk.
std::string png(std::uint32_t width, std::uint32_t height, char fill = 'x') {
  // The lengths 16 and 12 are given because the literals hold zero bytes, at which a string built
  // from the bare literal would end. The whole comes to 16 + 8 + 16 + 12 = 52 bytes, and
  // everything before the end chunk to 40. Two pictures of one size differ only in their fill.
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + be32(width) + be32(height) + std::string(16, fill) +
         std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
}

// The stream is a temporary, closed at the end of its statement, so the bytes are in the file
// before the next line scans or runs it. Missing parent folders are made on the way, which lets a
// test name a turn's file directly.
void write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The caption is worked out from a recorded action alone. An argument is used when the tool has
// one worth showing: keys are joined with a plus, text is put in quotes. Otherwise the tool's name
// stands, with spaces for its underscores, and an action without a tool is just "action". A failed
// result adds a mark at the end.
TEST(ComputerCaption, FollowsTheToolAndItsArgument) {
  const std::string sixty(60, 'a');
  const struct {
    std::string action;
    std::string caption;
  } cases[] = {
      {R"({"tool":"hotkey","arguments":{"keys":["ctrl","shift","t"]}})", "key ctrl+shift+t"},
      {R"({"tool":"hotkey"})", "hotkey"},
      {R"({"tool":"launch_app","result_error":true})", "launch app (failed)"},
      {R"({"tool":"scroll","arguments":{"direction":"down"}})", "scroll down"},
      {R"({"tool":"type_text","arguments":{"text":"two\n\n  words"}})", "type \"two words\""},
      {R"({"tool":"type_text","arguments":{"text":")" + sixty + R"("}})",
       "type \"" + std::string(48, 'a') + "\u2026\""},
      {R"({"tool":"press_key","arguments":{"key":"Return"}})", "key Return"},
      {R"({"tool":"set_value","arguments":{"value":7}})", "set \"7\""},
      {R"({"tool":"double_click","arguments":{}})", "double click"},
      {R"({"arguments":{"text":"x"}})", "action"},
  };
  // The action's own JSON is the failure message, since a loop over a table would not otherwise
  // tell which row went wrong.
  for (const auto& c : cases) {
    EXPECT_EQ(caption(bj::parse(c.action).as_object()), c.caption) << c.action;
  }
  // Each run of white space becomes one space, the wide U+3000 included, but the ends are not
  // trimmed: the leading tab and space leave one space, and the trailing space stays.
  EXPECT_EQ(shorten_caption_value("\t a\u3000b "), " a b ");
}

// A picture counts as fresh when it differs from the last one kept, and then takes its place. Only
// the fill separates the first picture from the third, so the size alone does not decide.
TEST(ComputerFeed, RepeatedPicturesAreDroppedAcrossScreens) {
  LastFrame last;
  EXPECT_TRUE(fresh_frame(last, png(2, 2)));
  EXPECT_FALSE(fresh_frame(last, png(2, 2)));
  EXPECT_TRUE(fresh_frame(last, png(2, 2, 'y')));
  // The end chunk by itself is not a whole picture: without the signature and header in front
  // there is no size to read.
  EXPECT_FALSE(complete_png(std::string_view("\0\0\0\0IEND\xAE\x42\x60\x82", 12)));
}

// Collects what a feed sends. Frames can arrive on the loop's thread while the test's thread takes
// them, so both sides hold the mutex.
struct Recorded {
  std::mutex mutex;
  std::vector<tools::ScreenFrame> frames;
  // Hands over the frames and leaves the list empty, so each take shows only what came since the
  // one before. An empty result therefore means that nothing new was sent, not that nothing was
  // ever sent.
  std::vector<tools::ScreenFrame> take() {
    std::lock_guard lock(mutex);
    return std::exchange(frames, {});
  }
};

// A feed over `folder` whose frames land in `recorded`.
std::shared_ptr<ScreenFeed> recorded_feed(const std::filesystem::path& folder, Loop& loop,
                                          std::shared_ptr<Recorded> recorded, Where kind,
                                          std::optional<platform::UserIds> writer = std::nullopt) {
  // The feed gets the folder both as a path and as an open directory; O_DIRECTORY makes the open
  // fail on anything else. Each feed also gets a LastFrame of its own, so a picture shown by one
  // feed in a test does not count as a repeat in the next.
  return std::make_shared<ScreenFeed>(
      folder, proc::Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), writer,
      std::make_shared<LastFrame>(),
      [recorded](tools::ScreenFrame f) {
        // The callback holds the recorder through its own shared pointer, so the recorder lives as
        // long as the feed may still call it.
        std::lock_guard lock(recorded->mutex);
        recorded->frames.push_back(std::move(f));
      },
      kind, loop.runtime());
}

// Follows turns through their life in the recording. A turn with only its before picture gives a
// frame without an action, once. When its evidence.json is there the turn is finished: it gives
// its captioned frame and its folder is deleted.
TEST(ComputerFeed, TurnsBecomeFramesAndAreDeletedOnceShown) {
  Loop loop;
  velmoran::test_support::TempDir dir;
  auto recorded = std::make_shared<Recorded>();
  auto feed = recorded_feed(dir.path(), loop, recorded, Where::desktop);
  const auto current = dir.path() / "recording" / "1";
  // No driver is connected here, so the test names the current recording itself; it is the folder
  // under "recording" that a scan looks into.
  feed->current = "1";
  // Not a turn folder by its name: its picture must not be shown, and the folder must still stand
  // when the finished turns are gone.
  write(current / "notes" / "before.png", png(4, 4, 'n'));
  write(current / "turn-2" / "before.png", png(4, 4, '2'));
  write(current / "turn-10" / "before.png", png(4, 4, '1'));

  scan_recording(*feed);
  auto frames = recorded->take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].frame, png(4, 4, '1'));  // turn-10 sorts first
  EXPECT_EQ(frames[1].frame, png(4, 4, '2'));
  EXPECT_FALSE(frames[0].action);
  EXPECT_TRUE(frames[0].desktop);
  // Nothing changed on disk, so a second scan has nothing to tell: a turn's before picture is
  // shown once, though the turn is still unfinished and its folder still there.
  scan_recording(*feed);
  EXPECT_TRUE(recorded->take().empty());

  write(current / "turn-2" / "action.json",
        R"({"tool":"click","click_point":{"x":100,"y":50},"click_point_image":"shot.png"})");
  // The image the click refers to. Its size turns the click point into a share of the picture: 100
  // of 200 across and 50 of 100 down give the cursor 0.5, 0.5 expected below. The frame itself
  // shows after.png, not this one.
  write(current / "turn-2" / "shot.png", png(200, 100));
  write(current / "turn-2" / "after.png", png(4, 4, 'a'));
  write(current / "turn-2" / "evidence.json", "{}");
  // A finished turn whose action can't be parsed: it gives no frame, yet its folder must go like
  // the others, or each later scan would meet it again.
  write(current / "turn-10" / "action.json", "not json");
  write(current / "turn-10" / "evidence.json", "{}");
  scan_recording(*feed);
  frames = recorded->take();
  ASSERT_EQ(frames.size(), 1u);  // the unreadable turn yields none
  EXPECT_EQ(frames[0].action, "click");
  EXPECT_EQ(frames[0].frame, png(4, 4, 'a'));
  ASSERT_TRUE(frames[0].cursor);
  EXPECT_FLOAT_EQ((*frames[0].cursor)[0], 0.5f);
  EXPECT_FLOAT_EQ((*frames[0].cursor)[1], 0.5f);
  EXPECT_FALSE(std::filesystem::exists(current / "turn-2"));
  EXPECT_FALSE(std::filesystem::exists(current / "turn-10"));
  EXPECT_TRUE(std::filesystem::exists(current / "notes"));

  // A finished turn without a complete click image still gives its frame.
  write(current / "turn-3" / "action.json", R"({"tool":"click","click_point":{"x":1,"y":1}})");
  // This turn has neither an after picture nor a click image to measure against, so its frame
  // carries neither a picture nor a cursor.
  write(current / "turn-3" / "evidence.json", "{}");
  scan_recording(*feed);
  frames = recorded->take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].frame);
  EXPECT_FALSE(frames[0].cursor);

  // Ending the feed removes the whole recording folder, with the "notes" folder that the scans had
  // left alone.
  end_screen_feed(*feed);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "recording"));
  end_screen_feed(*feed);  // a second end, with nothing left, is quiet
}

// Every connect of the driver starts the next numbered recording in a fresh
// folder and asks the driver to record there; a refusal is only logged.
TEST(ComputerFeed, EachConnectRecordsIntoTheNextFreshFolder) {
  Loop loop;
  TempDir dir;
  auto recorded = std::make_shared<Recorded>();
  auto feed = recorded_feed(dir.path(), loop, recorded, Where::private_screen);
  // Read by the scripted driver at each answer, since the lambda holds it by reference; setting it
  // later turns the next start_recording into a refusal.
  bool refuse = false;
  mcp::testing::Scripted driver(loop, [&](const bj::value& sent, const mcp::Incoming::Sender& reply) {
    // The refusal is a normal JSON-RPC result marked isError, not a JSON-RPC error, so the feed
    // has to look inside the answer to notice it.
    const bj::object result{{"content", bj::array{}}, {"isError", refuse}};
    reply.send(bj::object{{"jsonrpc", "2.0"}, {"id", sent.at("id")}, {"result", result}});
  });
  // Looks at the last message sent, which must be the start_recording call, and returns its
  // arguments as text. Compared as text, the order of the keys counts too.
  const auto asked_into = [&] {
    const auto sent = driver.sent();
    EXPECT_EQ(sent.back().at("method"), "tools/call");
    EXPECT_EQ(sent.back().at("params").at("name"), "start_recording");
    return bj::serialize(sent.back().at("params").at("arguments"));
  };

  loop.run(record_action(feed, driver.client));
  EXPECT_EQ(feed->current, "1");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "recording" / "1"));
  EXPECT_EQ(asked_into(), bj::serialize(bj::object{{"output_dir", (dir.path() / "recording" / "1").string()},
                                                   {"include_accessibility_tree", false}}));

  // A reconnect: number 2, emptied though a folder of that name was left.
  write(dir.path() / "recording" / "2" / "turn-1" / "before.png", png(4, 4));
  // Names remembered from recording 1 must not carry over: a turn-1 of recording 2 is another
  // turn, and a leftover entry would keep its picture from being shown.
  feed->shown_before.insert("turn-1");
  feed->finished.insert("turn-9");
  refuse = true;
  velmoran::log::Capture logged;
  loop.run(record_action(feed, driver.client));
  // The number moves on and the folder is made ready even though the driver refuses to record into
  // it.
  EXPECT_EQ(feed->current, "2");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "recording" / "2"));
  EXPECT_TRUE(feed->shown_before.empty());
  EXPECT_TRUE(feed->finished.empty());
  EXPECT_EQ(asked_into(), bj::serialize(bj::object{{"output_dir", (dir.path() / "recording" / "2").string()},
                                                   {"include_accessibility_tree", false}}));
  ASSERT_EQ(logged.messages().size(), 1u);
  EXPECT_TRUE(logged.messages()[0].starts_with("computer: start_recording failed: {")) << logged.messages()[0];
  // Connecting by itself shows nothing, and the picture left in folder 2 is deleted rather than
  // shown.
  EXPECT_TRUE(recorded->take().empty());
}

// A recording that the screen's user writes may hold anything: only that
// user's regular files in its own turn folders are shown, and nothing blocks.
TEST(ComputerFeed, OnlyTheWritersOwnPicturesAreShown) {
  Loop loop;
  TempDir dir;
  const auto current = dir.path() / "recording" / "1";
  const auto elsewhere = dir.path() / "elsewhere";
  write(elsewhere / "before.png", png(4, 4, 'e'));
  std::filesystem::create_directories(current / "turn-1");
  // A link inside a true turn folder that leads to a picture elsewhere. Following it would show a
  // file from outside the recording.
  std::filesystem::create_symlink(elsewhere / "before.png", current / "turn-1" / "before.png");
  std::filesystem::create_directories(current / "turn-2");
  // A pipe that nobody writes to. A plain open for reading would wait here without end, so the
  // scan has to find out what it is without blocking.
  ASSERT_EQ(::mkfifo((current / "turn-2" / "before.png").c_str(), 0600), 0);
  // Here the turn folder itself is the link, while the before.png behind it is an ordinary file;
  // checking only the last step of the path would miss it.
  std::filesystem::create_directory_symlink(elsewhere, current / "turn-3");
  write(current / "turn-4" / "before.png", png(4, 4, '4'));

  // Each scan gets a new feed and a new recorder. With a shared feed the second scan would be
  // empty just because turn-4 had been shown already, and would say nothing about the owner.
  auto scan = [&](std::optional<platform::UserIds> writer) {
    auto recorded = std::make_shared<Recorded>();
    auto feed = recorded_feed(dir.path(), loop, recorded, Where::private_screen, writer);
    feed->current = "1";
    scan_recording(*feed);
    return recorded->take();
  };
  auto frames = scan(std::nullopt);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame, png(4, 4, '4'));
  // The service's own file in another user's recording is not theirs.
  EXPECT_TRUE(scan(platform::UserIds{::geteuid() + 1, ::getegid()}).empty());
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "before.png"));
}

// What a window or desktop read shows: its first PNG item, else the file it
// names when that is a whole PNG; a zoom shows nothing.
TEST(ComputerFeed, ReadsShowTheirPictureOnce) {
  Loop loop;
  TempDir dir;
  auto recorded = std::make_shared<Recorded>();
  auto feed = recorded_feed(dir.path(), loop, recorded, Where::private_screen);
  // The hooks sit around a driver call: before_call runs ahead of it, after_call gets the tool's
  // name and its result, or null when it failed.
  auto hooks = screen_hooks(feed);
  const auto shot = dir.path() / "shot.png";
  write(shot, png(3, 3, 'f'));
  write(dir.path() / "short.png", std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
  // The first 40 of 52 bytes: header and fill are there, and exactly the end chunk is missing. It
  // stands for a file the driver is still writing.
  write(dir.path() / "cut.png", png(3, 3, 'c').substr(0, 40));
  // The data is put in as raw JSON, so a row brings its own quotes and can also give something
  // that is no string, such as 7.
  const auto item = [](std::string_view mime, std::string data) {
    return R"({"type":"image","mimeType":")" + std::string(mime) + R"(","data":)" + data + "}";
  };
  const auto path = [](const std::filesystem::path& p) {
    return R"("structuredContent":{"screenshot_file_path":)" + bj::serialize(bj::value(p.string())) + "}";
  };
  // The rows share one feed and so depend on their order. The first shows the item and leaves the
  // file alone; the second can't use its item and shows the file; the third passes over the JPEG
  // and reaches the same file again, which is dropped as a repeat. A path that is not absolute, a
  // file without a header and a cut file show nothing.
  const struct {
    std::string tool;
    std::string result;
    std::optional<std::string> frame;
  } cases[] = {
      {"get_window_state", R"({"content":[)" + item("image/png", R"("YWJj")") + "]," + path(shot) + "}", "abc"},
      {"get_desktop_state", R"({"content":[)" + item("image/png", "7") + "]," + path(shot) + "}", png(3, 3, 'f')},
      {"get_desktop_state", R"({"content":[)" + item("image/jpeg", R"("YWJk")") + "]," + path(shot) + "}",
       std::nullopt},  // the same file as before: not sent again
      {"get_window_state", R"({"content":[)" + item("image/png", R"("*not base64*")") + "]," + path(shot) + "}",
       std::nullopt},
      {"get_window_state", "{" + path("shot.png") + "}", std::nullopt},
      {"get_window_state", "{" + path(dir.path() / "short.png") + "}", std::nullopt},
      {"get_window_state", "{" + path(dir.path() / "cut.png") + "}", std::nullopt},
      {"zoom", R"({"content":[)" + item("image/png", R"("eHl6")") + "]}", std::nullopt},
      {"get_window_state", R"({"content":[)" + item("image/png", R"("eHl6")") + "]}", "xyz"},
  };
  // The last two picture rows carry the same data. The zoom before shows nothing and is not
  // remembered either, otherwise the final window read would be dropped as a repeat.
  for (const auto& c : cases) {
    const auto result = bj::parse(c.result).as_object();
    hooks->after_call(c.tool, &result);
    auto frames = recorded->take();
    if (!c.frame) {
      EXPECT_TRUE(frames.empty()) << c.result;
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << c.result;
    EXPECT_EQ(frames[0].frame, c.frame) << c.result;
    EXPECT_FALSE(frames[0].action);
    EXPECT_FALSE(frames[0].desktop);
  }
  hooks->after_call("get_window_state", nullptr);  // a failed call shows nothing
  EXPECT_TRUE(recorded->take().empty());
}

// An observation made soon after an action waits until 250 ms have passed
// since it, unless its call is cancelled; an action never waits.
TEST(ComputerFeed, ObservationsWaitForTheScreenToSettle) {
  // Each row gives the time since a click and the wait that is left: 100 ms after it an
  // observation waits 150 more, and at exactly 250 ms it no longer waits. The click row has no
  // wait at all, though no time has passed.
  const struct {
    std::string tool;
    std::chrono::milliseconds since_click;
    std::chrono::milliseconds wait;
    bool cancelled = false;
  } cases[] = {
      {"get_desktop_state", 100ms, 150ms},
      {"get_window_state", 300ms, 0ms},
      {"zoom", 250ms, 0ms},
      {"click", 0ms, 0ms},
      {"get_desktop_state", 100ms, 150ms, true},
  };
  for (const auto& c : cases) {
    // The clock stands still until the test advances it, so the waits are exact and cost no real
    // time. Each row has its own clock and feed, so no action from an earlier row is counted.
    auto clock = std::make_shared<test_support::ManualClock>();
    Loop loop(clock);
    TempDir dir;
    auto hooks = screen_hooks(recorded_feed(dir.path(), loop, std::make_shared<Recorded>(), Where::desktop));
    // The end of an action is what starts the 250 ms; a failed or unreported result, null here,
    // counts as well.
    hooks->after_call("click", nullptr);
    const auto clicked = clock->now();
    clock->advance(c.since_click);
    const tools::ToolContext context{"call", async::Signal(), false};
    auto sent = loop.start(hooks->before_call(nullptr, c.tool, bj::value(), context));
    if (c.wait > 0ms) {
      // The hook runs on the loop's thread. Only when its timer is set may the clock move:
      // advanced too early, the hook would see a later time and wait for less than the row says.
      clock->wait_for_timers(1);
      EXPECT_EQ(clock->next_due(), clicked + 250ms) << c.tool;
      // Stops 1 ms short of the end to show that the call is still held back. From there either
      // the last millisecond or the cancel signal lets it go.
      clock->advance(c.wait - 1ms);
      EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout) << c.tool;
      if (c.cancelled) {
        context.abort.fire();
      } else {
        clock->advance(1ms);
      }
    }
    sent.get();
    // Counts clock time from the click: 100 + 150 = 250 ms for the first row, 100 + 149 = 249 ms
    // for the cancelled one, which ends without the final millisecond.
    EXPECT_EQ(clock->now() - clicked, c.since_click + (c.cancelled ? c.wait - 1ms : c.wait)) << c.tool;
    // Closes the call that before_call opened, so that the feed is not left with a call in flight
    // when the row ends.
    hooks->after_call(c.tool, nullptr);
  }
}

// While calls are in flight the recording is scanned on its own; when the
// last of them ends it is scanned once more at once.
TEST(ComputerFeed, TheLastCallInFlightEndsWithAScan) {
  auto clock = std::make_shared<test_support::ManualClock>();
  Loop loop(clock);
  TempDir dir;
  auto recorded = std::make_shared<Recorded>();
  auto feed = recorded_feed(dir.path(), loop, recorded, Where::private_screen);
  auto hooks = screen_hooks(feed);
  feed->current = "1";
  const auto current = dir.path() / "recording" / "1";
  const tools::ToolContext context{"call", async::Signal(), false};
  // Three calls are now in flight and none has ended. The hooks are called by hand, so no driver
  // is involved.
  for (int i = 0; i < 3; ++i) loop.run(hooks->before_call(nullptr, "click", bj::value(), context));

  write(current / "turn-1" / "before.png", png(4, 4, '1'));
  // Waits for the scan's timer to be set before moving the clock, since a timer set after the
  // advance would not be due.
  clock->wait_for_timers(1);
  clock->advance(150ms);
  // The timed scan runs on the loop's thread, so its frame is waited for in real time. The take
  // that finds it also removes it, and the frames below can only come from turn-2.
  ASSERT_TRUE(time::poll_until([&] { return !recorded->take().empty(); }, 60s));

  write(current / "turn-2" / "before.png", png(4, 4, '2'));
  hooks->after_call("click", nullptr);
  hooks->after_call("click", nullptr);
  // Two of three calls have ended and the clock has not moved, so neither a timer nor the count
  // has set off a scan yet: turn-2 is on disk but not shown.
  EXPECT_TRUE(recorded->take().empty());
  // The third end brings the count to zero, and the scan happens inside this call: the frame can
  // be taken right after it, with no polling.
  hooks->after_call("click", nullptr);
  auto frames = recorded->take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame, png(4, 4, '2'));
}

// Compares the launch record with the paths it was made from. In environment values a dollar sign
// is doubled, so "/data/a$b" becomes "/data/a$$b"; the command, its arguments and the working
// folder keep it single.
TEST(ComputerDriver, LaunchRecordEscapesPathsAndPicksTheDisplay) {
  auto server = driver_env("/opt/d$/quv-driver", Where::private_screen, "/data/a$b/driver",
                           std::filesystem::path("/tmp/s$/wayland-1"));
  EXPECT_EQ(server.command, "/opt/d$/quv-driver");
  EXPECT_EQ(server.args, (std::vector<std::string>{"mcp", "--no-overlay"}));
  EXPECT_EQ(server.env.at("QUV_DRIVER_RS_HOME"), "/data/a$$b/driver");
  EXPECT_EQ(server.env.at("WAYLAND_DISPLAY"), "/tmp/s$$/wayland-1");
  // No socket is passed in: it is taken as sway.sock in the folder that holds the display.
  EXPECT_EQ(server.env.at("SWAYSOCK"), "/tmp/s$$/sway.sock");
  EXPECT_EQ(server.env.at("QUV_DRIVER_RS_ENABLE_WAYLAND"), "1");
  // Present but empty, which names no X server: programs on the private screen must not find the
  // user's own X display through it.
  EXPECT_EQ(server.env.at("DISPLAY"), "");
  EXPECT_EQ(server.env.at("QUV_TELEMETRY_ENABLED"), "0");

  // A screen of another user runs its driver as that user, at home in the screen's folder.
  auto dropped = driver_env("/opt/d$/quv-driver", Where::private_screen, "/tmp/s$/driver",
                            std::filesystem::path("/tmp/s$/wayland-1"), platform::UserIds{65534, 65533});
  EXPECT_EQ(dropped.command, "setpriv");
  // Everything before "--" belongs to setpriv: it sets user and group, drops the extra groups and
  // clears the inheritable capabilities. What follows is the driver's own command line, the same
  // as without another user.
  EXPECT_EQ(dropped.args, (std::vector<std::string>{"--reuid=65534", "--regid=65533", "--clear-groups",
                                                    "--inh-caps=-all", "--", "/opt/d$/quv-driver", "mcp",
                                                    "--no-overlay"}));
  EXPECT_EQ(dropped.cwd, "/tmp/s$/driver");
  EXPECT_EQ(dropped.env.at("HOME"), "/tmp/s$$/driver");
  // The runtime folder is "run" beside the driver's home in the screen's folder, not inside that
  // home.
  EXPECT_EQ(dropped.env.at("XDG_RUNTIME_DIR"), "/tmp/s$$/run");
  EXPECT_EQ(dropped.env.at("QUV_DRIVER_RS_HOME"), "/tmp/s$$/driver");
  // Without another user there is nothing to replace, so the record leaves HOME out.
  EXPECT_EQ(server.env.count("HOME"), 0u);

  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  ::unsetenv("QUV_DRIVER_RS_ENABLE_WAYLAND");
  // On the desktop, Wayland support is turned on when the user's session names a Wayland display
  // and the variable is not set yet.
  EXPECT_EQ(driver_env("/d", Where::desktop, "/h", std::nullopt).env.count("QUV_DRIVER_RS_ENABLE_WAYLAND"), 1u);
  ::setenv("QUV_DRIVER_RS_ENABLE_WAYLAND", "0", 1);
  // A value the user has set is left alone, even one that says no: the record does not mention the
  // variable.
  EXPECT_EQ(driver_env("/d", Where::desktop, "/h", std::nullopt).env.count("QUV_DRIVER_RS_ENABLE_WAYLAND"), 0u);
  ::setenv("WAYLAND_DISPLAY", "", 1);
  ::unsetenv("QUV_DRIVER_RS_ENABLE_WAYLAND");
  // An empty WAYLAND_DISPLAY counts as none.
  EXPECT_EQ(driver_env("/d", Where::desktop, "/h", std::nullopt).env.count("QUV_DRIVER_RS_ENABLE_WAYLAND"), 0u);

  // Only "wayland-" followed by digits to the end names a display. A suffix such as the "x" in
  // "wayland-1x" rules a name out, and so does having no digit at all.
  for (const auto* name : {"wayland-", "wayland-1x", "wayland-x1", "sway.sock"}) EXPECT_FALSE(is_display_name(name));
  EXPECT_TRUE(is_display_name("wayland-12"));
}

// Writes the body as a shell script its owner may run. Writing to the same path again replaces the
// script and sets the permission anew.
void script(const std::filesystem::path& path, const std::string& body) {
  write(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// wtype's folder goes in front of PATH only when PATH lacks it, however an
// entry spells that folder.
TEST(ComputerDriver, WtypesFolderJoinsPathOnlyWhenMissing) {
  velmoran::test_support::TempDir bin;
  script(bin.path() / "wtype", "exit 0");
  // Copied into a string at once, because setenv may make the pointer that getenv returned
  // invalid.
  const std::string saved = std::getenv("PATH");
  const std::string dir = bin.path().string();
  for (const std::string& path : {dir, dir + "/", dir + "//", dir + "/./", "/nowhere:" + dir + "/"}) {
    ::setenv("PATH", path.c_str(), 1);
    // No PATH in the record means that the folder was recognised in the current one. A trailing
    // slash, two slashes, a "/./" or another entry in front must not hide it.
    EXPECT_EQ(driver_env("/d", Where::desktop, "/h", std::nullopt).env.count("PATH"), 0u) << path;
  }
  ::setenv("PATH", saved.c_str(), 1);
}

// Goes through the ways a driver can fail to run and the message for each. One check object serves
// them all, which shows that a failure is not remembered: every call looks again, and only a
// success is kept.
TEST(ComputerDriver, CheckSaysWhyTheDriverDoesNotRunAndFindsItLater) {
  Loop loop;
  velmoran::test_support::TempDir beside;
  velmoran::test_support::TempDir bin;
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", bin.path().c_str(), 1);
  auto check = std::make_shared<DriverCheck>(loop.runtime().blocking, "https://example.invalid/qs", beside.path());

  // Neither the folder beside the service nor PATH has a driver yet. This is the one message that
  // carries the link to the installation guide.
  auto missing = loop.run(check->check());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Quv Driver, which operates the screen, isn't installed on this machine (`quv-driver` is not on PATH: "
            "https://example.invalid/qs)");

  const auto driver = bin.path() / "quv-driver";
  // Two lines on standard error; the message takes the last one, without the spaces around it.
  script(driver, "echo first >&2; echo '  last  ' >&2; exit 3");
  auto failing = loop.run(check->check());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message,
            "Quv Driver doesn't run on this machine (" + driver.string() + "): exit status: 3: last");
  // A long standard error still ends in the line that counts (PATH holds
  // only the test's folder, so the tools go by full path).
  script(driver, "/usr/bin/head -c 100000 /dev/zero | /usr/bin/tr '\\0' x >&2; echo >&2; echo final >&2; exit 4");
  // The script writes 100000 characters before its last line, more than a pipe usually holds. The
  // check must go on reading to the end, or the script would hang in its write and never reach its
  // exit.
  auto chatty = loop.run(check->check());
  ASSERT_FALSE(chatty);
  EXPECT_EQ(chatty.error().message,
            "Quv Driver doesn't run on this machine (" + driver.string() + "): exit status: 4: final");

  // A file it may not run is the system's reason alone.
  write(driver, "not a program");
  // Takes away the right to execute, so the start itself fails. There is then no exit status and
  // no output, and the message holds only the system's own words.
  std::filesystem::permissions(driver, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto unrunnable = loop.run(check->check());
  ASSERT_FALSE(unrunnable);
  EXPECT_EQ(unrunnable.error().message,
            "Quv Driver doesn't run on this machine (" + driver.string() + "): Permission denied");

  // With exec the sleep takes the shell's place, so the process that the check started is the very
  // one that hangs, with no child behind it.
  script(driver, "exec /bin/sleep 30");
  auto hanging = loop.run(check->check());
  ASSERT_FALSE(hanging);
  EXPECT_EQ(hanging.error().message, "Quv Driver doesn't run on this machine (" + driver.string() + "): no answer in 5 s");

  // The one beside the service wins over PATH, and is kept once it ran.
  script(beside.path() / "quv-driver", "echo 1.0");
  // The hanging script is still on PATH, so the quick success also shows that the folder beside
  // the service is asked first.
  auto found = loop.run(check->check());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, beside.path() / "quv-driver");
  std::filesystem::remove(beside.path() / "quv-driver");
  // The file is gone, and yet its path is returned: once a driver has run, later calls answer from
  // memory without probing it again.
  EXPECT_EQ(*loop.run(check->check()), beside.path() / "quv-driver");
  ::setenv("PATH", path.c_str(), 1);
}

// Two checks are started before either can finish, held back by a pipe. They must both get the
// path while the script has run only once, which its lines in the count file tell.
TEST(ComputerDriver, ChecksAtOnceShareOneProbe) {
  Loop loop;
  velmoran::test_support::TempDir beside;
  const auto count = beside.path() / "count";
  const auto go = beside.path() / "go";
  // Opening a pipe for reading blocks until someone opens it for writing, so the script can't
  // answer before the test allows it.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Each probe leaves a line, then answers once the test closes the pipe.
  script(beside.path() / "quv-driver", "echo probe >> '" + count.string() + "'; read _ < '" + go.string() + "'; exit 0");
  auto check = std::make_shared<DriverCheck>(loop.runtime().blocking, "https://example.invalid/qs", beside.path());
  auto first = loop.start(check->check());
  auto second = loop.start(check->check());
  ::close(::open(go.c_str(), O_WRONLY | O_CLOEXEC));  // waits for the first probe to read
  for (auto* outcome : {&first, &second}) {
    auto found = outcome->get();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, beside.path() / "quv-driver");
  }
  // One line, so one probe: the second check waited for the first one's result or took it over.
  std::ifstream in(count);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "probe\n");
}

// Signal 0 sends nothing and only asks whether the process exists. EPERM means that it does but
// belongs to someone else, as a screen under root may. An ended process that has not been waited
// for also still counts, so a false here tells that it was reaped too.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Starts a true sway, takes a picture of it, places a driver for it and ends it. Much depends on
// who runs the test: under root the screen belongs to another user and the driver has to be copied
// to where that user can reach it.
TEST(ComputerScreen, HeadlessSwayRunsUnprivilegedAndLeavesNothingBehind) {
  if (!proc::find_on_path("sway") || !proc::find_on_path("grim")) GTEST_SKIP() << "sway and grim are not installed";
  Loop loop;
  auto runtime = loop.runtime();
  // Only the first 8 characters go into the folder's name. With the process number in front,
  // process 1234 gets "velmoran-screen-1234abcd", and tests in other processes get other folders.
  const std::string id = std::to_string(::getpid()) + "abcdefgh";
  auto started = loop.run(start_private_screen(runtime, {}, id, 320, 200));
  ASSERT_TRUE(started) << started.error().message;
  const auto dir = started->dir;
  EXPECT_EQ(dir.filename(), "velmoran-screen-" + id.substr(0, 8));
  EXPECT_EQ(started->display.parent_path(), dir);
  struct stat info{};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // Nobody but its owner may enter the screen's folder. Under root that owner is not root, as the
  // next check asks.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  if (::geteuid() == 0) {
    EXPECT_NE(info.st_uid, 0u);
  }

  // A second screen never takes over the folder of the first.
  auto again = loop.run(start_private_screen(runtime, {}, id, 320, 200));
  // The same id gives the same folder name. The folder exists, so the second start has to fail and
  // leave the first screen running.
  ASSERT_FALSE(again);

  velmoran::test_support::TempDir out;
  proc::SpawnOptions options;
  auto env = proc::current_environment();
  // An inherited entry is removed before the new one is added; with both in the list, which of
  // them grim reads would be open.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("WAYLAND_DISPLAY="); });
  env.push_back("WAYLAND_DISPLAY=" + started->display.string());
  options.env = env;
  // The display is there before sway has made its output.
  EXPECT_TRUE(time::poll_until(
      [&] {
        auto grim = proc::run_capture({"grim", (out.path() / "shot.png").string()}, std::chrono::seconds(20), options);
        return grim && grim->exit_code == 0;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50)));
  std::ifstream shot(out.path() / "shot.png", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(shot)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(complete_png(bytes));
  // In a PNG, bytes 16 to 19 hold the width and 20 to 23 the height, so these eight bytes show
  // that sway really made an output of 320 by 200.
  EXPECT_EQ(bytes.substr(16, 8), be32(320) + be32(200));

  // A driver its user can't reach is copied in, into a folder of the
  // service's that the screen's user can't delete.
  velmoran::test_support::TempDir bin;
  // Open to its owner only, which under root keeps the screen's user away from the driver inside.
  std::filesystem::permissions(bin.path(), std::filesystem::perms::owner_all);
  write(bin.path() / "quv-driver", "#!/bin/sh\n");
  // The driver comes as two programs side by side, so a copy needs both of them at hand.
  write(bin.path() / "quv-driver-full", "#!/bin/sh\n");
  auto placed = driver_for_screen(*started, bin.path() / "quv-driver");
  ASSERT_TRUE(placed) << placed.error().message;
  if (::geteuid() == 0) {
    // The copy lies one folder below the screen's folder, not directly in it. Not run by root, the
    // test asks only that some usable path came back.
    EXPECT_EQ(placed->parent_path().parent_path(), dir);
  }

  // Read now, since the screen is moved into the call below and can't be asked afterwards.
  const pid_t pid = started->process->pid();
  loop.run(end_private_screen(runtime, std::move(*started)));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(process_alive(pid));
}

TEST(ComputerScreen, ASwayThatShowsNoDisplayFailsAndIsRemoved) {
  Loop loop;
  ScreenSettings settings;
  // "true" ends at once without an error and without ever making a display, so the failure must
  // come from the missing display and not from an exit status.
  settings.sway = "true";
  // Of this process: another suite on the machine may run this test at once.
  const std::string id = std::to_string(::getpid()) + "fedcba98";
  auto started = loop.run(start_private_screen(loop.runtime(), settings, id, 64, 64));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "sway did not start");
  const auto dir = std::filesystem::temp_directory_path() / ("velmoran-screen-" + id.substr(0, 8));
  // The error may come back before the folder is removed, so its removal is waited for.
  EXPECT_TRUE(time::poll_until([&] { return !std::filesystem::exists(dir); }, std::chrono::seconds(30)));
}

// A screen that outlives the end of its input is waited for 5 seconds, told
// of once, and then ended with its folder.
TEST(ComputerScreen, AScreenDeafToItsInputIsWaitedForFiveSecondsAndWarnedOf) {
  // Nothing in this test advances the clock, and still 5 seconds have to pass on it: made with
  // true, it moves on by itself.
  auto clock = std::make_shared<test_support::ManualClock>(true);
  Loop loop(clock);
  TempDir parent;
  // Put together by hand instead of started, because a real sway would react to its input. Only
  // the parts that ending a screen needs are filled in.
  PrivateScreen screen;
  screen.dir = parent.path() / "velmoran-screen-deafdeaf";
  std::filesystem::create_directories(screen.dir);
  screen.display = screen.dir / "wayland-1";
  proc::SpawnOptions options;
  options.pipe_input = true;
  // The sleep takes the shell's place and never reads its input, so closing the pipe does nothing
  // to it and it has to be ended by force.
  auto child = proc::Child::spawn({"sh", "-c", "exec sleep 600"}, options);
  ASSERT_TRUE(child) << child.error().message;
  // The input is taken out before the child is moved into the screen, which from here on owns
  // both.
  screen.input = child->take_input();
  screen.process = std::make_unique<proc::Child>(std::move(*child));
  const pid_t pid = screen.process->pid();

  velmoran::log::Capture logged;
  const auto began = clock->now();
  loop.run(end_private_screen(loop.runtime(), std::move(screen)));
  EXPECT_GE(clock->now() - began, std::chrono::seconds(5));
  // Compares the whole list, so a second warning would fail the test just as a missing one would.
  EXPECT_EQ(logged.messages(), std::vector<std::string>{"computer: the Wayland display " +
                                                        (parent.path() / "velmoran-screen-deafdeaf" / "wayland-1").string() +
                                                        " is slow to end"});
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(std::filesystem::exists(parent.path() / "velmoran-screen-deafdeaf"));
}

TEST(ComputerScreen, AScreenThatCannotStartSaysWhyAndLeavesNoFolder) {
  Loop loop;
  TempDir empty;
  // Neither the shell nor the program that drops root is on this PATH.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  // The process number in front keeps the folder name apart from one used by another run of these
  // tests on the same machine.
  const std::string id = std::to_string(::getpid()) + "0badc0de";
  auto started = loop.run(start_private_screen(loop.runtime(), {}, id, 64, 64));
  ::setenv("PATH", path.c_str(), 1);
  // PATH is back in place before the first assertion, because a failed ASSERT leaves the test at
  // once and would hand the empty PATH to the tests after it.
  ASSERT_FALSE(started);
  // The full text joins the message and its cause: the same "sway did not start" as for a missing
  // display, followed here by the system's reason.
  EXPECT_EQ(started.error().full(), "sway did not start: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / ("velmoran-screen-" + id.substr(0, 8))));
}

// A screen's folder names the process that made it, with that process's start time, in a file
// called owner. The sweep deletes the folders whose process is gone and keeps the others.
TEST(ComputerScreen, StaleFoldersOfAnEndedServiceAreSwept) {
  const auto temp = std::filesystem::temp_directory_path();
  const auto stale = temp / ("velmoran-screen-s" + std::to_string(::getpid()));
  const auto live = temp / ("velmoran-screen-l" + std::to_string(::getpid()));
  // Linux gives out process numbers only up to about four million, so no process can have this
  // one.
  write(stale / "owner", "999999999 1\n");
  // Number and start time both match this running process. The number alone would not be enough,
  // as the system hands numbers out again.
  write(live / "owner", std::to_string(::getpid()) + " " + std::to_string(*proc::start_time(::getpid())) + "\n");
  remove_stale_screens();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  // The sweep has rightly left this folder, so the test must clear it away itself.
  std::filesystem::remove_all(live);
}

// The real driver of this tree as the private screen's server, on a real
// A computer tool whose driver is a stand-in: a script that answers
// "--version" and otherwise serves MCP over stdio, logging each start.
class ComputerToolCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_shared<tools::testing::FakeSession>(root_.path());
    std::filesystem::create_directories(root_.path() / "bin");
    // With --version the script prints a line and exits 0, which satisfies the driver check and is
    // not logged. Any other start adds its arguments as one line to the "starts" file and then
    // becomes the node server, so the number of lines is the number of real starts.
    std::ofstream(root_.path() / "bin" / "quv-driver")
        << "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'quv-driver 0.0.0'; exit 0; }\n"
        << "echo \"$@\" >> '" << (root_.path() / "starts").string() << "'\n"
        << "exec node '" << mcp::testing::everything() << "' stdio\n";
    std::filesystem::permissions(root_.path() / "bin" / "quv-driver", std::filesystem::perms(0755));
    auto runtime = loop_.runtime();
    servers_ = mcp::ServerSet::build({runtime, {root_.path() / "config", session_->data_directory()},
                                      session_->working_directory(), [](std::string) {}});
    // The check is pointed at the folder with the script as the one beside the service, which is
    // asked before PATH, so an installed driver does not get in the way.
    auto shared = std::make_shared<const ComputerShared>(ComputerShared{
        runtime, {}, std::make_shared<DriverCheck>(runtime.blocking, std::string(kDriverQuickstart), root_.path() / "bin")});
    tool_ = std::make_shared<ComputerTool>(session_, servers_, shared);
  }
  // Stops a server that a test has left running, while the loop it runs on still exists.
  void TearDown() override { loop_.run(servers_->shutdown_servers()); }

  Result<tools::ToolOutput> call(const std::string& args) {
    auto document = json::Document::parse(args);
    EXPECT_TRUE(document) << args;
    return loop_.run(tool_->call(std::move(*document), {}));
  }
  // Turns a result into one string to compare, with "error: " in front of a failure. A success
  // must be a single block and not marked as an error, so a test of the text checks that too.
  static std::string answer(const Result<tools::ToolOutput>& out) {
    if (!out) return "error: " + out.error().message;
    EXPECT_EQ(out->content.size(), 1u);
    EXPECT_FALSE(out->is_error);
    std::string text;
    for (const auto& block : out->content) {
      if (const auto* t = std::get_if<protocol::Block::Text>(&block)) text += t->text;
    }
    return text;
  }
  // One entry for each start of the driver. As long as none has started there is no file, and the
  // list comes back empty.
  std::vector<std::string> starts() {
    std::vector<std::string> lines;
    std::ifstream in(root_.path() / "starts");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Declared first and so destroyed last: the tool, the servers, the session and the folder go
  // before the loop that their work runs on.
  Loop loop_;
  TempDir root_;
  std::shared_ptr<tools::testing::FakeSession> session_;
  std::shared_ptr<mcp::ServerSet> servers_;
  std::shared_ptr<ComputerTool> tool_;
};

TEST_F(ComputerToolCalls, DefinitionKeepsItsTextsAndKeyOrder) {
  const auto d = tool_->definition();
  EXPECT_EQ(d.name, "computer");
  EXPECT_EQ(d.summary, "Open a private screen, or the user's desktop, to run and operate GUI apps (see windows, click, type)");
  EXPECT_TRUE(d.guidelines.empty());
  EXPECT_FALSE(d.codemode_only);
  EXPECT_FALSE(d.namespace_);
  EXPECT_FALSE(d.output_type);
  EXPECT_EQ(d.description,
            "Open a screen to run and operate GUI apps on, when a task needs one: a `private` screen of this thread's "
            "own, or the user's `desktop`. Prefer the private one for your own work; use the desktop when the user "
            "asks for it or the task is about what is on their screen. Opening one gives you the tools to see and "
            "operate it.");
  // Compared as serialized text, so the order of the keys is fixed along with the wording; a
  // schema with the same content in another order fails.
  EXPECT_EQ(bj::serialize(d.input_schema),
            R"({"type":"object","properties":{"screen":{"type":"string","enum":["private","desktop"],"description":)"
            R"("`private`: an invisible screen of this thread's own, for your own work (trying an app or a page, )"
            R"(testing a UI). `desktop`: the user's real desktop, when they ask for it or the task is about what is on )"
            R"(their screen."},"action":{"type":"string","enum":["open","close"],"description":"`open` (default) the )"
            R"(screen, or `close` it. A private screen closes with the apps on it; the apps on the desktop stay open, )"
            R"(the ones you launched there too."},"width":{"type":"number","description":"A private screen's width in )"
            R"(pixels (default 1280)."},"height":{"type":"number","description":"A private screen's height in pixels )"
            R"((default 800)."}},"required":["screen"]})");
}

// Arguments are read and sizes checked before anything is looked at; a
// close of a screen that is not open is an answer, not an error.
TEST_F(ComputerToolCalls, ReadsItsArgumentsBeforeItActs) {
  // A name may come as a plain string or as an object with null inside. Both 16 and 8192 are still
  // allowed, while 15 and 8192.5 are not. Sizes are checked for a close and for the desktop as
  // well, where they have no use, and with both wrong the width is reported.
  const struct {
    const char* args;
    const char* answer;
  } cases[] = {
      {R"({"screen":"private","action":"close"})", "The private screen wasn't open."},
      {R"({"screen":{"desktop":null},"action":{"close":null}})", "The desktop screen wasn't open."},
      {R"({"screen":"desktop","action":"close","width":16,"height":8192})", "The desktop screen wasn't open."},
      {R"({"screen":"desktop","action":"close","width":15})", "error: `width` must be between 16 and 8192 pixels"},
      {R"({"screen":"desktop","action":"close","height":8192.5})",
       "error: `height` must be between 16 and 8192 pixels"},
      {R"({"screen":"private","width":4,"height":1})", "error: `width` must be between 16 and 8192 pixels"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(call(c.args)), c.answer) << c.args;
  for (const char* bad : {R"({"screen":"laptop"})", R"({"screen":"desktop","action":"reopen"})"}) {
    auto out = call(bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_NE(out.error().message.find("unknown variant"), std::string::npos) << bad << ": " << out.error().message;
  }
  // The object form takes nothing but null as its value. Only the beginning of the message is
  // compared, by a search that can match at position 0 alone.
  EXPECT_EQ(answer(call(R"({"screen":{"desktop":1}})")).rfind("error: invalid type: integer `1`", 0), 0u);
  // None of the calls so far, good or bad, has started the driver.
  EXPECT_TRUE(starts().empty());

  // Once the session is gone, good arguments meet that; bad ones still
  // fail with the reader's words first.
  session_.reset();
  // The width is out of range, but the answer is about the thread: the session is looked up after
  // the arguments are read and before the sizes are checked. The tool holds it weakly, so dropping
  // the fixture's pointer is enough to end it.
  EXPECT_EQ(answer(call(R"({"screen":"desktop","width":15})")), "error: the thread was unloaded");
  // The required "screen" is missing, which already fails while the arguments are read, so the
  // lost session is not mentioned.
  auto bad = call(R"({"action":"open"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message, "the thread was unloaded");
}

// Opens of one thread wait for each other: the driver starts once, the
// later one finds the screen open; the usage sentence follows codemode.
TEST_F(ComputerToolCalls, ConcurrentOpensStartTheDriverOnceAndPointToItsTools) {
  // Set before the calls, because the sentence about using the tools is chosen while the answer is
  // written.
  session_->enable("codemode");
  auto first = loop_.start(tool_->call(*json::Document::parse(R"({"screen":"desktop"})"), {}));
  // A null action counts as left out and means open.
  auto second = loop_.start(tool_->call(*json::Document::parse(R"({"action":null,"screen":"desktop"})"), {}));
  const std::string usage =
      "Operate it from codemode with the `mcp__user_desktop__\u2026` tools: `describeNamespace(\"mcp__user_desktop\")` "
      "has the driver's guide and the tool names. A screenshot is an image block of a tool's result: pass it to "
      "`image()` to see it. The user watches what you do there in this thread.";
  // Which call gets the lock first is not fixed, so the answers are sorted before they are
  // compared: "The desktop" comes before "The user's".
  std::vector<std::string> answers = {answer(first.get()), answer(second.get())};
  std::ranges::sort(answers);
  EXPECT_EQ(answers[0], "The desktop screen is open already. " + usage);
  EXPECT_EQ(answers[1], "The user's desktop is open to you. " + usage +
                            " It is the screen they are working on: act only on what they asked for, and leave their "
                            "other windows as they are. An app you launch here stays open when this screen closes: "
                            "end it yourself if it was only for your work.");
  // One line in the log: the second open found the screen in the registry and started nothing.
  EXPECT_EQ(starts(), (std::vector<std::string>{"mcp --no-overlay"}));
  EXPECT_EQ(tool_->screens()->open.size(), 1u);

  EXPECT_EQ(answer(call(R"({"screen":"desktop","action":"close"})")),
            "Closed the desktop screen. The apps on it stay open, the ones you launched there too.");
  // With the screen's server out of the set its tools are gone as well, and no other server is set
  // up in this test.
  EXPECT_TRUE(servers_->mcp_tools().empty());
  EXPECT_FALSE(std::filesystem::exists(session_->data_directory() / "screens" / "thread-1" / "desktop" / "recording"));
}

// sway, with foot as the app.
class ComputerOnSway : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the body of the test, so none of these tests runs on a machine
    // without both programs.
    if (!proc::find_on_path("sway") || !proc::find_on_path("foot")) GTEST_SKIP() << "sway and foot are not installed";
    ASSERT_TRUE(std::filesystem::exists(kDriverDir / "quv-driver")) << "build quv-driver first";
    // Under root the screen's user runs the driver and what it launches: they
    // get a copy of the driver, and a folder to write in, that they may reach.
    auto driver_dir = kDriverDir;
    // Root's screens run under another user, who has to get into the programs folder; 0755 lets
    // that user read and run but not write there.
    if (::geteuid() == 0) {
      std::filesystem::permissions(programs_.path(), std::filesystem::perms(0755));
      // The command with the full program it hands `mcp` to.
      for (const char* name : {"quv-driver", "quv-driver-full"}) {
        std::filesystem::copy_file(kDriverDir / name, programs_.path() / name);
        std::filesystem::permissions(programs_.path() / name, std::filesystem::perms(0755));
      }
      // Open to everyone for writing, since the app on the screen writes its file here as the
      // screen's user and the test reads it as root.
      std::filesystem::permissions(shared_.path(), std::filesystem::perms(0777));
      driver_dir = programs_.path();
    }
    session_ = std::make_shared<tools::testing::FakeSession>(root_.path());
    auto runtime = loop_.runtime();
    servers_ = mcp::ServerSet::build({runtime, {root_.path() / "config", session_->data_directory()},
                                      session_->working_directory(), [](std::string) {}});
    auto shared = std::make_shared<const ComputerShared>(ComputerShared{
        runtime, {}, std::make_shared<DriverCheck>(runtime.blocking, std::string(kDriverQuickstart), driver_dir)});
    tool_ = std::make_shared<ComputerTool>(session_, servers_, shared);
  }

  // Takes the tool as an argument, so that the computer tool and the driver's own tools are called
  // in the same way.
  Result<tools::ToolOutput> call(tools::Tool& tool, const std::string& args) {
    auto document = json::Document::parse(args);
    EXPECT_TRUE(document);
    return loop_.run(tool.call(std::move(*document), {}));
  }
  static std::string text_of(const tools::ToolOutput& out) {
    std::string text;
    for (const auto& block : out.content) {
      if (const auto* t = std::get_if<protocol::Block::Text>(&block)) text += t->text;
    }
    return text;
  }
  // Asks the set anew each time, because opening and closing a screen changes its tools. Null
  // means that no such tool is offered now, which several tests check on purpose.
  std::shared_ptr<tools::Tool> server_tool(const std::string& name) {
    for (auto& tool : servers_->mcp_tools()) {
      if (tool->definition().name == name) return tool;
    }
    return nullptr;
  }
  // A driver tool's call, which must succeed.
  tools::ToolOutput drive(const std::string& name, const std::string& args) {
    // Separates two kinds of failure: a call that brings no result, and a result in which the
    // driver itself reports an error. Either fails the test, with the tool's name in the message.
    auto tool = server_tool("mcp__private_screen__" + name);
    EXPECT_TRUE(tool) << name;
    // An EXPECT does not stop the test, so the missing tool is left here with an empty result
    // instead of being used.
    if (!tool) return {};
    auto out = call(*tool, args);
    EXPECT_TRUE(out) << name << ": " << out.error().message;
    if (!out) return {};
    EXPECT_FALSE(out->is_error) << name << ": " << text_of(*out);
    return *out;
  }

  inline static const std::filesystem::path kDriverDir = ::velmoran::test_support::binary_dir() + "/src";
  Loop loop_;
  velmoran::test_support::TempDir root_;
  velmoran::test_support::TempDir programs_;
  velmoran::test_support::TempDir shared_;
  std::shared_ptr<tools::testing::FakeSession> session_;
  std::shared_ptr<mcp::ServerSet> servers_;
  std::shared_ptr<ComputerTool> tool_;
};

TEST_F(ComputerOnSway, OpensOperatesAndClosesAPrivateScreen) {
  auto opened = call(*tool_, R"({"screen":"private","width":400,"height":300})");
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string answer = text_of(*opened);
  EXPECT_TRUE(answer.starts_with("Your private screen is open: a Wayland display of this thread's own "
                                 "(`WAYLAND_DISPLAY="))
      << answer;
  EXPECT_NE(answer.find("400x300"), std::string::npos);
  EXPECT_NE(answer.find("mcp__private_screen__launch_app"), std::string::npos);
  ASSERT_EQ(tool_->screens()->open.count(Where::private_screen), 1u);
  // Folder and process number are copied out while the screen is open; its registry entry goes
  // with the close, and both are needed afterwards to see that nothing stayed.
  const auto dir = tool_->screens()->open.at(Where::private_screen).private_screen->dir;
  const pid_t screen_pid = tool_->screens()->open.at(Where::private_screen).private_screen->process->pid();

  // Only the private screen's tools are offered.
  EXPECT_TRUE(server_tool("mcp__private_screen__click"));
  EXPECT_FALSE(server_tool("mcp__private_screen__run_steps"));

  // No size is given this time. The open screen is kept as it is, and the answer names its display
  // instead of making another.
  auto again = call(*tool_, R"({"screen":"private"})");
  ASSERT_TRUE(again);
  EXPECT_TRUE(text_of(*again).starts_with("The private screen is open already (`WAYLAND_DISPLAY="));

  auto state = drive("get_desktop_state", "{}");
  const protocol::Block::Image* image = nullptr;
  for (const auto& block : state.content) {
    if (!image) image = std::get_if<protocol::Block::Image>(&block);
  }
  ASSERT_TRUE(image) << text_of(state);
  // The picture's own header gives 400 by 300, the size asked for at opening.
  EXPECT_EQ(image->blob.substr(16, 8), be32(400) + be32(300));

  // Written by the shell inside foot: head copies the first typed line into this file and ends.
  // Text in it proves that the keys went through the compositor to the app.
  const auto typed = shared_.path() / "typed";
  drive("launch_app", R"({"path":"/usr/bin/foot","additional_arguments":["sh","-c","head -n 1 > )" + typed.string() +
                          R"("]})");
  const std::string screen = R"("target":{"kind":"desktop","display_id":"primary"})";
  // foot's window fills the screen once it is up.
  ASSERT_TRUE(time::poll_until(
      [&] { return text_of(drive("list_windows", "{}")).find("foot") != std::string::npos; }, std::chrono::seconds(10),
      std::chrono::milliseconds(100)));
  // The middle of a 400 by 300 screen, which foot's window covers.
  auto clicked = drive("click", "{" + screen + R"(,"x":200,"y":150})");
  EXPECT_NE(text_of(clicked).find("Sent, effect not verified"), std::string::npos) << text_of(clicked);
  // Input aimed at a window is refused, however it is named.
  for (const char* aimed : {R"({"pid":1,"window_id":2,"x":5,"y":5})", R"({"pid":1,"x":5,"y":5})",
                            R"({"target":{"kind":"window","pid":1,"window_id":2},"x":5,"y":5})"}) {
    // The refusal is an answer marked as an error, not a failed call. All three forms get it:
    // process and window, process alone, and the same wrapped in a target.
    auto refused = call(*server_tool("mcp__private_screen__click"), aimed);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is_error) << aimed;
    EXPECT_TRUE(text_of(*refused).starts_with("input aimed at a window (pid, window_id) is not available"))
        << text_of(*refused);
  }
  // The screen's clipboard is its compositor's: other clients paste what
  // the driver copied, and the driver sees what they copy.
  if (proc::find_on_path("wl-paste")) {
    proc::SpawnOptions on_screen;
    auto env = proc::current_environment();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("WAYLAND_DISPLAY="); });
    env.push_back("WAYLAND_DISPLAY=" + tool_->screens()->open.at(Where::private_screen).private_screen->display.string());
    on_screen.env = env;
    drive("clipboard_write", R"({"text":"from the agent"})");
    // Without the added newline the output can be compared with exactly what was copied.
    auto pasted = proc::run_capture({"wl-paste", "--no-newline"}, std::chrono::seconds(10), on_screen);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->output, "from the agent");
    // A Wayland client has to stay alive to hand out what it copied. In the foreground wl-copy
    // remains this child, so the test can keep it running while the driver reads and end it
    // afterwards.
    auto copier = proc::Child::spawn({"wl-copy", "--foreground", "--type", "application/x-neighbour", "from a neighbour"}, on_screen);
    ASSERT_TRUE(copier);
    // The neighbour needs a moment to take over the clipboard. It offers a single type, which the
    // driver's text then counts.
    EXPECT_TRUE(time::poll_until(
        [&] { return text_of(drive("clipboard_read", "{}")).starts_with("Clipboard read succeeded (1 available type"); },
        std::chrono::seconds(5), std::chrono::milliseconds(50)))
        << text_of(drive("clipboard_read", "{}"));
    // The kill alone would leave an ended process behind; the wait collects it.
    copier->kill_group(SIGKILL);
    copier->wait();
  }
  // The newline is typed as well. It ends the line that head is waiting for, so without it the
  // file would stay empty.
  drive("type_text", "{" + screen + R"(,"text":"hello\n"})");
  EXPECT_TRUE(time::poll_until([&] { return tools::testing::read_file(typed) == "hello\n"; }, std::chrono::seconds(10)))
      << tools::testing::read_file(typed);

  // The thread saw the screen, and the recorded actions with their captions.
  EXPECT_TRUE(time::poll_until(
      [&] {
        // The caption has "hello" and a space, as the typed newline was shortened to one. The
        // frame comes through the recording, so it may arrive some time after the call has
        // returned.
        auto frames = session_->screens();
        return std::ranges::any_of(frames, [](const tools::ScreenFrame& f) { return f.action == "type \"hello \""; });
      },
      std::chrono::seconds(5)));
  auto frames = session_->screens();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.front().frame);
  EXPECT_FALSE(frames.front().desktop);

  auto closed = call(*tool_, R"({"screen":"private","action":"close"})");
  ASSERT_TRUE(closed);
  EXPECT_EQ(text_of(*closed), "Closed the private screen, and the apps on it.");
  ASSERT_FALSE(session_->screens().empty());
  // The last frame has the closing caption and neither a picture nor a cursor, so it tells the
  // thread that the screen ended without showing anything new.
  EXPECT_EQ(session_->screens().back(), (tools::ScreenFrame{std::nullopt, "screen closed", std::nullopt, false}));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(process_alive(screen_pid));
  EXPECT_TRUE(servers_->mcp_tools().empty());
  // Nothing of it was kept in the data folder.
  EXPECT_FALSE(std::filesystem::exists(session_->data_directory() / "screens" / "thread-1" / "private"));
  auto closed_again = call(*tool_, R"({"screen":"private","action":"close"})");
  EXPECT_EQ(text_of(*closed_again), "The private screen wasn't open.");
}

TEST_F(ComputerOnSway, RefusesBadSizesAndAClosedSet) {
  auto narrow = call(*tool_, R"({"screen":"desktop","width":15})");
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().message, "`width` must be between 16 and 8192 pixels");
  auto unknown = call(*tool_, R"({"screen":"laptop"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("unknown variant `laptop`"), std::string::npos);

  // Shuts the set down for good: from here on it takes no new server.
  loop_.run(servers_->shutdown_servers());
  // A fraction within the limits passes the size check, so the call gets as far as the closed set
  // before it is refused.
  auto refused = call(*tool_, R"({"screen":"private","height":1279.5})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, std::string(mcp::kServersClosed));
  EXPECT_TRUE(tool_->screens()->open.empty());
  // The screen it had made is gone with its folder.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    // Most entries in the temporary folder have no such file. Reading the number then fails, and
    // the condition below leaves the entry out.
    std::ifstream owner(entry.path() / "owner");
    long long pid = 0;
    if (entry.path().filename().string().starts_with("velmoran-screen-") && owner >> pid) {
      // Screens of other running services may be there too; only one owned by this process would
      // be a leftover of the refused open.
      EXPECT_NE(pid, ::getpid());
    }
  }
}

// The user's desktop: Xvfb on a display it picks, openbox and an xterm.
TEST_F(ComputerOnSway, TheUsersDesktopListsItsWindowsAndKeepsThemOpen) {
  proc::SpawnOptions piped;
  piped.pipe_output = true;
  piped.pipe_error = true;
  // With -displayfd the server chooses a free display itself and writes its number and a newline
  // to descriptor 1, which is piped to the test. No fixed number can then clash with a display in
  // use.
  auto xvfb = proc::Child::spawn({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                                 piped);
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  proc::Fd number = xvfb->take_output();
  std::string digits;
  // Reads one byte at a time up to the newline, so "99" and a newline give the display ":99". The
  // line also tells that the server is ready for clients.
  for (char c = 0; c != '\n';) {
    // A read by itself would block for good if the server never came up; the poll gives up after
    // 20 seconds.
    pollfd p{number.get(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 20000), 0) << "Xvfb did not start";
    ASSERT_EQ(::read(number.get(), &c, 1), 1);
    if (c != '\n') digits += c;
  }
  ::setenv("DISPLAY", (":" + digits).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // Started after the variables are set, because a child takes over the environment as it is at
  // its start.
  auto openbox = proc::Child::spawn({"openbox"});
  ASSERT_TRUE(openbox);
  // A window mapped before the window manager runs is not listed by it.
  ASSERT_TRUE(time::poll_until(
      [] {
        // Fails as long as no window manager answers on the display, so a zero exit shows that
        // openbox is in charge.
        auto wm = proc::run_capture({"wmctrl", "-m"}, std::chrono::seconds(5));
        return wm && wm->exit_code == 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50)));
  auto xterm = proc::Child::spawn({"xterm", "-T", "velmoran-xterm"});
  ASSERT_TRUE(xterm);

  auto opened = call(*tool_, R"({"screen":"desktop"})");
  ASSERT_TRUE(opened) << opened.error().message;
  // Codemode is not enabled in this session, so the answer points straight at the tools and not at
  // a namespace to look into.
  EXPECT_TRUE(text_of(*opened).starts_with("The user's desktop is open to you. Operate it with the "
                                           "`mcp__user_desktop__\u2026` tools you have now"))
      << text_of(*opened);
  auto again = call(*tool_, R"({"screen":"desktop"})");
  EXPECT_TRUE(text_of(*again).starts_with("The desktop screen is open already. Operate it"));

  auto list = server_tool("mcp__user_desktop__list_windows");
  ASSERT_TRUE(list);
  // The xterm was only just started, and its window may show up in the driver's list a little
  // later.
  EXPECT_TRUE(time::poll_until(
      [&] {
        auto listed = call(*list, "{}");
        return listed && text_of(*listed).find("velmoran-xterm") != std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200)));

  auto closed = call(*tool_, R"({"screen":"desktop","action":"close"})");
  ASSERT_TRUE(closed);
  EXPECT_EQ(text_of(*closed), "Closed the desktop screen. The apps on it stay open, the ones you launched there too.");
  EXPECT_FALSE(server_tool("mcp__user_desktop__list_windows"));
  // No exit is reported, so the xterm outlived the close, as the answer above promises.
  EXPECT_FALSE(xterm->peek_exit());
  // The apps go before the X server they are connected to.
  xterm->kill_group(SIGKILL);
  openbox->kill_group(SIGKILL);
  xvfb->kill_group(SIGKILL);
}

// What a prompt that turns "computer" off runs: the screens go, the set
// stays open, and the tool opens a screen again.
TEST_F(ComputerOnSway, ClosingAllScreensLeavesTheSetOpen) {
  ASSERT_TRUE(call(*tool_, R"({"screen":"private","width":320,"height":200})"));
  // A reference into the registry, good only until the screens are closed; folder and process
  // number are copied out of it first.
  const auto& first = *tool_->screens()->open.at(Where::private_screen).private_screen;
  const auto dir = first.dir;
  const pid_t screen_pid = first.process->pid();
  // Closes through the same registry that the tool uses, so the tool sees at its next call that
  // nothing is open.
  loop_.run(close_all_screens(loop_.runtime(), tool_->screens(), servers_));
  EXPECT_TRUE(tool_->screens()->open.empty());
  EXPECT_TRUE(servers_->mcp_tools().empty());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(process_alive(screen_pid));
  EXPECT_EQ(session_->screens().back(), (tools::ScreenFrame{std::nullopt, "screen closed", std::nullopt, false}));
  // With nothing open it finds an empty registry and ends.
  loop_.run(close_all_screens(loop_.runtime(), tool_->screens(), servers_));

  // Works because closing the screens took only their servers out of the set and did not shut the
  // set itself.
  auto reopened = call(*tool_, R"({"screen":"private","width":320,"height":200})");
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_TRUE(server_tool("mcp__private_screen__click"));
  ASSERT_TRUE(call(*tool_, R"({"screen":"private","action":"close"})"));
}

TEST_F(ComputerOnSway, ASessionsShutdownStopsItsServersThenItsScreens) {
  auto opened = call(*tool_, R"({"screen":"private","width":320,"height":200})");
  ASSERT_TRUE(opened) << opened.error().message;
  const auto dir = tool_->screens()->open.at(Where::private_screen).private_screen->dir;
  // The servers stop first, so the screen is closed while its server is already gone. It must
  // still lose its registry entry, its process and its folder.
  loop_.run(servers_->shutdown_servers());
  loop_.run(close_all_screens(loop_.runtime(), tool_->screens(), servers_));
  EXPECT_TRUE(tool_->screens()->open.empty());
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Unlike after closing the screens alone, no new screen can be opened: the set is shut, and the
  // open is refused with its message.
  auto refused = call(*tool_, R"({"screen":"desktop"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, std::string(mcp::kServersClosed));
}

}  // namespace
}  // namespace velmoran::agent::computer
