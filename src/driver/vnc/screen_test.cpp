/*
 * Checks capturing, PNG encoding, clicking, typing and keysyms, mostly against a FakeServer that
 * plays a JSON script and records what it receives. Some tests call the functions directly over a
 * local TCP connection and look at the pixels or the error. Others run a whole command and compare
 * its exit code, its output, the approval log and the recorded messages. The fake screen is 64x48
 * unless the script gives a size, which is why (63, 47) is the last valid point.
 */
#include "driver/vnc/screen.hpp"

#include <gtest/gtest.h>

#include "driver/vnc/fake_server_test_support.hpp"
#include "driver/vnc/png.hpp"

namespace quv::vnc {
namespace {

using namespace testing;

// Uses the real connect and handshake, so the connection's width and height are those the script
// announces.
VncConnection connect_to(FakeServer& fake) {
  auto stream = connect_tcp("127.0.0.1", static_cast<std::uint16_t>(fake.port()));
  EXPECT_TRUE(stream) << stream.error().text();
  auto connection = rfb_handshake(std::move(*stream), {});
  EXPECT_TRUE(connection) << connection.error().text();
  return std::move(*connection);
}

std::array<std::uint8_t, 4> pixel(const Screenshot& s, int x, int y) {
  // Rows follow each other without gaps: in a 4-pixel-wide shot, (3, 1) is pixel 7 and starts at
  // byte 28.
  const auto* p = s.rgba.data() + (static_cast<std::size_t>(y) * s.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Pixels come in however the server splits them: several messages, rects
// that overlap (the later wins), messages that carry none.
TEST(CaptureScreen, WaitsForEveryPixelAcrossMessages) {
  // Of the 8 pixels, the first update brings 4 new ones, since the green rectangle only repaints
  // two of the red. The next brings 3 and the last 1, so the missing count goes 8, 4, 1, 0.
  // Counting the repainted pixels again would end the capture before the last one came.
  FakeServer fake(R"({"width":4,"height":2,"after":[{"bell":1},{"cut":20000},{"colours":3}],"frames":[[)"
                  R"({"rects":[{"x":0,"y":0,"w":4,"h":1,"rgb":[255,0,0]},{"x":1,"y":0,"w":2,"h":1,"rgb":[0,255,0]}]},)"
                  R"({"bell":1},)"
                  R"({"rects":[{"x":0,"y":1,"w":3,"h":1,"rgb":[0,0,255]}]},)"
                  R"({"rects":[{"x":3,"y":1,"w":1,"h":1,"rgb":[1,2,3]}]}]]})");
  auto connection = connect_to(fake);
  auto shot = capture_screen(connection);
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_EQ(pixel(*shot, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*shot, 1, 0), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_EQ(pixel(*shot, 3, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*shot, 2, 1), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  // Three different values, so a mix-up of the colour channels would show.
  EXPECT_EQ(pixel(*shot, 3, 1), (std::array<std::uint8_t, 4>{1, 2, 3, 255}));
}

// A server still sending, but never the whole screen, runs into the deadline.
TEST(CaptureScreen, GivesUpAtTheDeadlineOfAServerThatNeverFinishes) {
  // The frame holds only the upper 4 of 8 pixels. The chatter matters: the deadline is checked
  // between messages, so a silent server would leave the capture waiting in a read.
  FakeServer fake(R"({"width":4,"height":2,"frames":[[{"rects":[{"x":0,"y":0,"w":4,"h":1,"rgb":[9,9,9]}]}]],)"
                  R"("chatter":1})");
  auto connection = connect_to(fake);
  auto start = std::chrono::steady_clock::now();
  int reads = 0;
  // A clock that moves by count: the first call sets the deadline, the next four checks see no
  // time pass, and the sixth call is 31 seconds on. The test needs no real waiting, but relies on
  // the connection's limit being under 31 seconds.
  auto shot = capture_screen(connection, [&] { return start + std::chrono::seconds(reads++ < 5 ? 0 : 31); });
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().text(), "timed out waiting for the screenshot");
}

TEST(Shot, SizesAndTheServerMessagesAShotCanMeet) {
  struct Case {
    const char* name;
    std::string script;
    std::string result;  // stdout, or stderr after the prefix
  };
  // {server} and {out} stand for the port and path that differ in each run. The edge cases sit on
  // either side of the limit: x 1 with w 64 reaches 65 and is refused, while 64 * 47 + 1 + 63
  // gives exactly the 3072 pixels of the screen. The 0x0 screen has no pixels to wait for, so it
  // is the encoder that refuses it.
  const std::vector<Case> cases = {
      {"a first DesktopSize", R"({"frames":[[{"rects":[{"desktop":[32,16]}]}],[)" + full_screen(32, 16) + "]]}",
       "Saved the 32x16 screen of {server} to {out}. Click coordinates are pixels in this image.\n"},
      {"an unrequested encoding", R"({"frames":[[{"rects":[{"x":0,"y":0,"w":8,"h":8,"encoding":16}]}]]})",
       "VNC protocol error: unrequested encoding 16\n"},
      {"a rect one past the edge", R"({"frames":[[{"rects":[{"x":1,"y":0,"w":64,"h":1,"rgb":[0,0,0]}]}]]})",
       "VNC protocol error: rectangle outside the screen\n"},
      {"a rect up to the edge", R"({"frames":[[{"rects":[{"x":0,"y":0,"w":64,"h":47,"rgb":[0,0,0]},)"
                                R"({"x":63,"y":47,"w":1,"h":1,"rgb":[0,0,0]},{"x":0,"y":47,"w":63,"h":1,"rgb":[1,1,1]}]}]]})",
       "Saved the 64x48 screen of {server} to {out}. Click coordinates are pixels in this image.\n"},
      {"an unknown message", R"({"frames":[[{"colours":1},{"raw":[65]}]]})",
       "VNC protocol error: unknown server message 65\n"},
      {"a 0x0 screen", R"({"width":0,"height":0})",
       "cannot encode the screenshot: an image needs a width and a height of at least 1 pixel\n"},
      {"a server gone mid-rectangle", R"({"frames":[[{"rects":[{"x":0,"y":0,"w":64,"h":48,"encoding":0}]},{"close":1}]]})",
       "VNC connection failed: failed to fill whole buffer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeServer fake(c.script);
    const std::string out = (dir.path() / "shot.png").string();
    auto run = run_against(fake, dir.path(), {"shot", out});
    std::string expected = c.result;
    if (auto at = expected.find("{server}"); at != std::string::npos) expected.replace(at, 8, fake.address());
    if (auto at = expected.find("{out}"); at != std::string::npos) expected.replace(at, 5, out);
    // The expected text decides the outcome: a "Saved" line means exit code 0 and standard output,
    // anything else means 1, standard error and no file left at the path.
    if (expected.starts_with("Saved")) {
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_EQ(run.out, expected);
    } else {
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.err, kPrefix + expected);
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
}

// ImageMagick reads the file back to the very bytes that were captured.
TEST(ScreenshotPng, DecodesToTheCapturedPixels) {
  Screenshot shot{37, 5, {}};
  for (int i = 0; i < 37 * 5; ++i) {
    // Each channel gets its own pattern, so swapped channels or shifted rows would not pass: pixel
    // 10 is 28, 42, 48. The cast keeps the low 8 bits.
    for (int k = 0; k < 3; ++k) shot.rgba.push_back(static_cast<std::uint8_t>((i * (k + 3)) ^ (i >> 2)));
    shot.rgba.push_back(255);
  }
  auto png = screenshot_png(shot);  // a copy: the test keeps the pixels
  ASSERT_TRUE(png) << png.error().text();
  TempDir dir;
  ASSERT_TRUE(velmoran::fs::write_private_file(dir.path() / "p.png", *png));
  // Needs ImageMagick's `convert` and `identify`; without them the test fails rather than being
  // skipped.
  const std::string decode = "convert " + (dir.path() / "p.png").string() + " rgba:" + (dir.path() / "p.rgba").string() +
                             " && identify -format '%w %h %[png:IHDR.color-type-orig]' " + (dir.path() / "p.png").string() +
                             " > " + (dir.path() / "id").string();
  ASSERT_EQ(std::system(decode.c_str()), 0);
  auto rgba = velmoran::fs::read_file(dir.path() / "p.rgba");
  EXPECT_EQ(**rgba, std::string(shot.rgba.begin(), shot.rgba.end()));
  // Width, height and the colour type stored in the file, where 6 is RGB with alpha.
  EXPECT_EQ(**velmoran::fs::read_file(dir.path() / "id"), "37 5 6");
  // Signature, then exactly IHDR, IDAT and IEND.
  std::vector<std::string> chunks;
  // Starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the data and a
  // 4-byte checksum, hence the step of 12 + length: IHDR with its 13 bytes of data leads from 8 to
  // 33.
  for (std::size_t at = 8; at + 8 <= png->size();) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<std::uint8_t>((*png)[at + i]);
    chunks.push_back(png->substr(at + 4, 4));
    at += 12 + length;
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(Click, LogsThenMovesWaitsPressesAndReleases) {
  TempDir dir;
  FakeServer fake("{}");
  auto run = run_against(fake, dir.path(), {"click", "63", "47", "--label", "Allow"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Clicked (63, 47) on " + fake.address() + ": Allow\n");
  // The messages before these three come from the handshake.
  const std::vector<std::string> pointer(run.received.end() - 3, run.received.end());
  EXPECT_EQ(pointer, (std::vector<std::string>{R"({"pointer":{"buttons":0,"x":63,"y":47}})",
                                               R"({"pointer":{"buttons":1,"x":63,"y":47}})",
                                               R"({"pointer":{"buttons":0,"x":63,"y":47}})"}));
  // The first 20 characters are not compared, only counted: 20 and a space, the address, then 19
  // for " click 63,47 Allow" and its line feed.
  ASSERT_EQ(run.log.size(), 21 + fake.address().size() + 19);
  EXPECT_EQ(run.log.substr(20), " " + fake.address() + " click 63,47 Allow\n");
  struct stat st {};
  ::stat((dir.path() / "approvals.log").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Click, OutsideTheScreenIsRefusedAndLoggedAsAFailure) {
  TempDir dir;
  FakeServer fake("{}");
  // 64 is the first column outside a screen 64 wide. The line feed in the label would start a log
  // line of its own if it were written as it is.
  auto run = run_against(fake, dir.path(), {"click", "64", "0", "--label", "Allow\nforged"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, std::string(kPrefix) + "VNC protocol error: (64, 0) is outside the 64x48 screen\n");
  EXPECT_EQ(run.received_text().find("pointer"), std::string::npos);
  // Two lines, the label's line feed written as \n.
  ASSERT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), 2) << run.log;
  // The click is on record although it was refused, and the failure has a line of its own.
  EXPECT_NE(run.log.find(" click 64,0 Allow\\nforged\n"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find(" failed: VNC protocol error: (64, 0) is outside the 64x48 screen\n"), std::string::npos);
}

TEST(TypeEnv, TypesEachKeyThenReturnAndNeverLogsTheValue) {
  TempDir dir;
  FakeServer fake("{}");
  // Eight bytes of UTF-8 but five characters, so typing byte by byte would give the wrong keys.
  const std::string value = "a\xc3\xa9\xe2\x82\xac\tb";  // a, é, €, Tab, b
  auto run = run_against(fake, dir.path(), {"type-env", "PIN"}, {{"PIN", value}});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Typed $PIN and Return on " + fake.address() + ".\n");
  std::vector<std::string> keys;
  for (const auto& r : run.received) {
    if (r.starts_with(R"({"key")")) keys.push_back(r);
  }
  std::vector<std::string> expected;
  // With Return, six keys and twelve events. They show each kind of keysym: é as its Latin-1
  // value, € with 0x1000000 added, and Tab as 0xFF09.
  for (unsigned keysym : {0x61u, 0xE9u, 0x10020ACu, 0xFF09u, 0x62u, 0xFF0Du}) {
    for (int down : {1, 0}) {
      expected.push_back(R"({"key":{"down":)" + std::to_string(down) + R"(,"keysym":)" + std::to_string(keysym) + "}}");
    }
  }
  EXPECT_EQ(keys, expected);
  EXPECT_NE(run.log.find(" type $PIN (value not logged)\n"), std::string::npos);
  EXPECT_EQ(run.log.find(value), std::string::npos);
}

TEST(TypeEnv, AControlCharacterRefusesTheWholeText) {
  TempDir dir;
  FakeServer fake("{}");
  // The line feed comes after two good characters, which must not be typed either. Neither the
  // error nor the log may show any of the value.
  auto run = run_against(fake, dir.path(), {"type-env", "PIN"}, {{"PIN", "QQ\nZZ"}});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, std::string(kPrefix) + "VNC protocol error: the text has a control character\n");
  EXPECT_EQ(run.received_text().find("key"), std::string::npos);
  EXPECT_EQ(run.err.find("QQ"), std::string::npos);
  EXPECT_EQ(run.log.find("QQ"), std::string::npos);
}

// Without a log nothing is approved: no connection is even opened.
TEST(Click, ALogThatCannotBeOpenedStopsItBeforeAnyConnection) {
  TempDir dir;
  FakeServer fake("{}");
  std::filesystem::create_directories(dir.path() / "ro");
  // A symbolic link stands where the log belongs, and the error expected below is the system's
  // text for ELOOP.
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "ro" / "approvals.log");
  std::ostringstream out, err;
  std::vector<std::string> words{"click", "1", "1", "--label", "L", "--server", fake.address()};
  const std::string log = (dir.path() / "ro" / "approvals.log").string();
  // Runs the command inside the test with a lookup that knows only QUV_VNC_LOG, so the variables
  // of the real environment stay out of it.
  int code = run_vnc_command(words, [&](std::string_view name) -> std::optional<std::string_view> {
    if (name == "QUV_VNC_LOG") return log;
    return std::nullopt;
  }, out, err);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err.str(), std::string(kPrefix) + "cannot open the approval log " + log +
                           ": Too many levels of symbolic links\n");
  // Nothing at all reached the server, not even the start of a handshake.
  EXPECT_EQ(fake.rest(), "");
}

TEST(Keysyms, ByCharacter) {
  EXPECT_EQ(keysym_for(U' '), 0x20u);
  EXPECT_EQ(keysym_for(U'~'), 0x7Eu);
  // The first character after the refused range 0x7F to 0x9F. The two lines below it are the last
  // that maps to itself and the first that gets the offset.
  EXPECT_EQ(keysym_for(0xA0), 0xA0u);
  EXPECT_EQ(keysym_for(0xFF), 0xFFu);
  EXPECT_EQ(keysym_for(0x100), 0x1000100u);
  // Includes both ends of each refused range. Tab, the exception below 0x20, is covered by the
  // typing test.
  for (char32_t refused : {0x00u, 0x0Au, 0x1Fu, 0x7Fu, 0x85u, 0x9Fu}) EXPECT_EQ(keysym_for(refused), 0u) << static_cast<unsigned>(refused);
}

}  // namespace
}  // namespace quv::vnc
