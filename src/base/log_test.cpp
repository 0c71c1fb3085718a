/*
 * Checks the logger from its pure parts outwards: filter, line format and throttles against tables
 * of cases, then daily files in a temporary folder, and last a Logger whose file can't be written.
 * Times are passed in or come from a fixed clock, so no test waits for a window to end or a day to
 * change. Filter, format and throttle tests touch no files.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace velmoran::log {
namespace {

using std::chrono::system_clock;

// A Filter is built anew for each case, so the cases don't depend on one another.
TEST(LogFilter, MostSpecificDirectiveDecides) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"warn,velmoran=info,", Level::info, "velmoran_service", true},
      {"warn,velmoran=info,", Level::debug, "velmoran_service", false},
      {"warn,velmoran=info,", Level::info, "hyper", false},
      {"warn,velmoran=info,", Level::warn, "hyper", true},
      // A bare level does not reach the product's targets, which the
      // more specific default names.
      {"warn,velmoran=info,debug", Level::debug, "hyper", true},
      {"warn,velmoran=info,debug", Level::debug, "velmoran_service", false},
      // Of two for the same target, the later one.
      {"warn,velmoran=info,velmoran=debug", Level::debug, "velmoran_service::server", true},
      {"warn,velmoran=info,velmoran_service::server=error", Level::info, "velmoran_service::server", false},
      {"warn,velmoran=info,velmoran_service::server=error", Level::info, "velmoran_service", true},
      // Directives that do not parse are skipped; the rest apply.
      {"warn,velmoran=info,=debug,velmoran=loud,x y=trace,velmoran_agent=TRACE", Level::trace,
       "velmoran_agent::turn", true},
      {"warn,velmoran=info,=debug,velmoran=loud", Level::debug, "velmoran_service", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).enabled(c.level, c.target), c.enabled)
        << c.filter << " / " << c.target;
  }
}

// The fixed time is 2026-12-11 14:40 UTC and 123456 microseconds, chosen with a fraction so that
// all six digits show.
TEST(LogLine, PlainFieldsAndQuotedOnes) {
  auto at = system_clock::time_point(std::chrono::microseconds(1'797'000'000'123'456));
  auto line = format_line(at, Level::info, "velmoran_service", "service started",
                          {{"host", "box"}, {"data", "/tmp/a b"}, {"url", ""}}, false);
  // There are two spaces before INFO: one ends the time, the other pads the level to five
  // characters. "box" stays bare, while the value with a space and the empty one are quoted.
  EXPECT_EQ(line,
            "2026-12-11T14:40:00.123456Z  INFO velmoran_service: service started host=box "
            "data=\"/tmp/a b\" url=\"\"\n");
  auto coloured = format_line(at, Level::error, "t", "m", {}, true);
  // Only the start of the coloured level is looked for, so the other styles can change without
  // breaking this test.
  EXPECT_NE(coloured.find("\x1b[31mERROR"), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

// Client text inside a message cannot end the line or forge another one.
TEST(LogLine, ControlCharactersInMessagesAndValuesAreEscaped) {
  auto at = system_clock::time_point(std::chrono::microseconds(1'797'000'000'123'456));
  struct Case {
    std::string_view message;
    std::string field;
    std::string_view shown;
  };
  // The first message tries to pass off its second half as a log line of its own. The one holding
  // a NUL gives its length, 16, because a string_view made from the bare literal would stop at the
  // NUL. Quotes and backslashes stay as they are in a message. In the last two cases ordinary
  // accented letters and the curly apostrophe must come through unchanged, though their bytes lie
  // above 0x7F.
  const Case cases[] = {
      {"bad frame x\r\n2026-12-11T14:40:00.000000Z  INFO authorized key admin", "v",
       "bad frame x\\r\\n2026-12-11T14:40:00.000000Z  INFO authorized key admin v=v"},
      {std::string_view("nul\0esc\x1b[31mdel\x7f", 16), "a\nb",
       "nul\\u{0}esc\\u{1b}[31mdel\\u{7f} v=\"a\\nb\""},
      {"tab\there \"quoted\" back\\slash", "\x1b", "tab\\there \"quoted\" back\\slash v=\"\\u{1b}\""},
      // Line and paragraph separators end a line for some readers; C1
      // controls drive terminals; bidi controls reorder what is shown.
      {"next\u0085line\u2028sep\u2029para", "csi\u009b31m",
       "next\\u{85}line\\u{2028}sep\\u{2029}para v=\"csi\\u{9b}31m\""},
      {"abc\u202edcba\u2066x\u200f", "caf\u00e9 \u2019", "abc\\u{202e}dcba\\u{2066}x\\u{200f} v=\"caf\u00e9 \u2019\""},
      {"caf\u00e9", "caf\u00e9", "caf\u00e9 v=caf\u00e9"},
  };
  for (const auto& c : cases) {
    auto line = format_line(at, Level::warn, "t", c.message, {{"v", c.field}}, false);
    EXPECT_EQ(line, "2026-12-11T14:40:00.123456Z  WARN t: " + std::string(c.shown) + "\n");
    // The one line feed is the one format_line adds at the end, so a single event can't be read as
    // two.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

TEST(LogThrottle, ABurstPerWindowAndTheCountHeldBack) {
  using std::chrono::milliseconds;
  // Two events per second. At 1000 ms a new window opens and reports the two held back at 2 and
  // 999; 1001 is the second of that window, so 1500 is held back, and 5000 reports that one.
  Throttle throttle(milliseconds(1000), 2);
  // The clock's epoch serves as the start, since pass() only looks at differences between times.
  const std::chrono::steady_clock::time_point start{};
  struct Step {
    int at_ms;
    std::optional<std::uint64_t> passed;
  };
  const Step steps[] = {{0, 0},    {1, 0},    {2, std::nullopt}, {999, std::nullopt}, {1000, 2},
                        {1001, 0}, {1500, std::nullopt},          {5000, 1}};
  for (const auto& step : steps) EXPECT_EQ(throttle.pass(start + milliseconds(step.at_ms)), step.passed) << step.at_ms;
}

TEST(LogThrottle, TheNextLineLetThroughSaysHowManyWereHeldBack) {
  using std::chrono::milliseconds;
  // With a burst of one, each window lets its first event through. The line at 1000 ms carries the
  // count of the two before it, and as that resets the count, the line at 2000 ms is bare again.
  Throttle throttle(milliseconds(1000), 1);
  const std::chrono::steady_clock::time_point start{};
  struct Step {
    int at_ms;
    std::optional<std::string> line;
  };
  const Step steps[] = {{0, "bad"}, {1, std::nullopt}, {2, std::nullopt}, {1000, "bad (2 more like it not logged)"},
                        {2000, "bad"}};
  for (const auto& step : steps) EXPECT_EQ(throttle.line("bad", start + milliseconds(step.at_ms)), step.line) << step.at_ms;
}

TEST(LogPeerThrottle, EachPeerHasItsOwnAllowanceAcrossItsConnections) {
  using std::chrono::milliseconds;
  // One line per second for each peer, and room for two peers, so that the third one in the table
  // forces a peer out.
  PeerThrottle throttle(milliseconds(1000), 1, 2);
  const std::chrono::steady_clock::time_point start{};
  struct Step {
    int at_ms;
    std::string_view peer;
    std::optional<std::string> line;
  };
  // At 1001 ms the first peer was last heard at 1000 and the second at 2, so the second goes. The
  // first is still held back at 1002, which shows that its state survived. The second then returns
  // as a new peer, without a count, and pushes out the third.
  const Step steps[] = {
      {0, "10.0.0.1", "bad"},
      {1, "10.0.0.1", std::nullopt},
      {2, "10.0.0.2", "bad"},
      {3, "10.0.0.1", std::nullopt},
      {1000, "10.0.0.1", "bad (2 more from this peer not logged)"},
      // A third peer past the bound: the one quiet longest is forgotten.
      {1001, "10.0.0.3", "bad"},
      {1002, "10.0.0.1", std::nullopt},
      {1003, "10.0.0.2", "bad"},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(throttle.line(step.peer, "bad", start + milliseconds(step.at_ms)), step.line) << step.at_ms;
  }
}

// Gives each test an empty folder of its own and removes it afterwards.
class DailyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side out of each
    // other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("log_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left when it ended before
    // TearDown.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A set, because a directory is listed in no particular order.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(DailyFileTest, OneFilePerUtcDayAndThirtyKept) {
  // 2026-01-01T23:59:59Z, then one event a day for 31 days.
  system_clock::time_point now = system_clock::from_time_t(1767311999);
  // Two names prune must leave alone: another prefix, and a month of one digit that doesn't fit
  // the date pattern.
  std::ofstream(dir_ / "other.log") << "not ours\n";
  std::ofstream(dir_ / "service.2025-1-01.log") << "not the pattern\n";
  // Only open() reads this clock, to pick the first file; each append below is told its time.
  auto file = DailyFile::open(dir_, "service", 30, [&] { return now; });
  // Stops the test here on failure, as the lines below dereference the result.
  ASSERT_TRUE(file) << file.error().full();
  ASSERT_TRUE((*file)->append("first\n", now));
  now += std::chrono::seconds(1);  // the next UTC day
  // The days run from January 2 to February 1. With the file of January 1 that makes 32, so the
  // two oldest are gone at the end.
  for (int day = 0; day < 31; ++day) {
    ASSERT_TRUE((*file)->append("line\n", now));
    now += std::chrono::hours(24);
  }
  auto got = names();
  EXPECT_EQ(got.size(), 32u);  // 30 of ours and the two that do not match
  EXPECT_TRUE(got.contains("other.log"));
  EXPECT_TRUE(got.contains("service.2025-1-01.log"));
  EXPECT_FALSE(got.contains("service.2026-01-01.log"));
  EXPECT_FALSE(got.contains("service.2026-01-02.log"));
  EXPECT_TRUE(got.contains("service.2026-01-03.log"));
  EXPECT_TRUE(got.contains("service.2026-02-01.log"));
}

TEST_F(DailyFileTest, AppendsToTheDaysFile) {
  auto now = system_clock::from_time_t(1767225600);  // 2026-01-01
  // The temporary stream closes at the end of this statement, so its text is on disk before the
  // log opens the file.
  std::ofstream(dir_ / "service.2026-01-01.log") << "earlier\n";
  auto file = DailyFile::open(dir_, "service", 30, [&] { return now; });
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->append("later\n", now));
  // The log file is still open here, but append() writes without a buffer of its own, so the line
  // can already be read.
  std::ifstream in(dir_ / "service.2026-01-01.log");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "earlier\nlater\n");
}

// Opening creates a missing file but not a missing folder, so open() itself fails and returns the
// system's message.
TEST_F(DailyFileTest, UnwritableFolderIsAnError) {
  auto file = DailyFile::open(dir_ / "missing", "service", 30, system_clock::now);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().full().find("No such file or directory"), std::string::npos);
}

TEST_F(DailyFileTest, AFailedWriteIsDroppedWithANoteOnTheConsole) {
  const auto now = system_clock::from_time_t(1767225600);  // 2026-01-01
  // The day's file on a full device: it opens, and every write fails.
  std::filesystem::create_symlink("/dev/full", dir_ / "service.2026-01-01.log");
  auto file = DailyFile::open(dir_, "service", 30, [&] { return now; });
  ASSERT_TRUE(file) << file.error().full();
  const auto console_path = dir_ / "console";
  // A regular file stands in for the console, so that what the logger reports there can be read
  // back.
  const int console = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(console, 0);
  {
    // The Logger takes over the daily file and closes it at the end of this block. It doesn't own
    // the console descriptor, which the test closes itself.
    Outputs outputs{.console_fd = console, .colour = false, .file = std::move(*file), .clock = [&] { return now; }};
    Logger logger(Filter::parse("info"), std::move(outputs));
    logger.write(Level::info, "velmoran_service", "first", {});
    // The second event shows that a failure doesn't switch the file off: the write is tried again
    // and gets its own note.
    logger.write(Level::info, "velmoran_service", "second", {});
  }
  ::close(console);
  std::ifstream in(console_path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string note = "log file write dropped: write " + (dir_ / "service.2026-01-01.log").string() +
                           ": No space left on device\n";
  // The note must follow its event directly, which holds because the console line is written
  // before the file is tried.
  EXPECT_NE(text.find("INFO velmoran_service: first\n" + note), std::string::npos) << text;
  EXPECT_NE(text.find("INFO velmoran_service: second\n" + note), std::string::npos) << text;
}

}  // namespace
}  // namespace velmoran::log
