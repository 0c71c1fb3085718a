/*
 * Checks the day and week arithmetic, version order and the updater's settings on their own, then
 * runs whole release checks against a scripted feed. Those tests queue a reply, call
 * check_release, and look at its result, the requested urls and the count file left behind. The
 * fixture gives each of them its own temporary folder and feed.
 */
#include "service/update/release.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.hpp"
#include "service/update/update_test_support.hpp"

namespace velmoran::service::update {
namespace {

using testing::Feed;

TEST(CountKind, DaysTurnAtMidnightUtc) {
  using std::chrono::seconds;
  const std::chrono::system_clock::time_point epoch;
  // Day 1 begins exactly at second 86400; one second less is still day 0.
  EXPECT_EQ(day_number(epoch + seconds(86400)), 1);
  EXPECT_EQ(day_number(epoch + seconds(86399)), 0);
  EXPECT_EQ(day_number(epoch - seconds(86400 * 3)), 0);  // a clock before 1970
}

TEST(CountKind, CountsWeeksFromMonday) {
  struct Case {
    std::optional<std::int64_t> recorded;
    std::int64_t today;
    std::optional<std::string_view> kind;
  };
  // The week from Monday 4 ends on Sunday 10, so 11 opens a new one. Day -3 is the Monday of day
  // 0's week, and -4 is the Sunday before it.
  const Case cases[] = {
      {4, 10, "day"},  // a Monday, then the Sunday after it
      {4, 11, "week"},
      {10, 10, std::nullopt},
      {std::nullopt, 10, "week"},
      {-3, 0, "day"},  // day 0 was a Thursday
      {-4, 0, "week"},
      {4, 40, "week"},  // weeks later
  };
  for (const auto& c : cases) EXPECT_EQ(count_kind(c.recorded, c.today), c.kind) << c.today;
}

TEST(Versions, OrderByPrecedence) {
  // Each entry must sort strictly below the next. Numeric parts compare as numbers, so beta.2
  // precedes beta.11. "1.0.0+build" must come after "1.0.0" here, although Semantic Versioning
  // gives build metadata no weight in precedence.
  const char* ascending[] = {"0.0.12-rc.1", "0.0.12", "0.0.13", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+build", "1.10.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_version(ascending[i]);
    auto b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_TRUE(compare(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
  }
  // Covers a prefix, too few and too many parts, leading zeros in the core and in the pre-release,
  // an empty pre-release and empty text.
  for (const char* bad : {"v1.0.0", "1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0.0", ""}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  EXPECT_EQ(parse_version("v0.0.13").error().full(), "\"v0.0.13\" is not a semantic version (major.minor.patch)");
}

// The variable belongs to the whole process, so the test unsets it before trying the default,
// which also leaves it unset for later tests.
TEST(NewUpdater, TakesTheFeedFromTheEnvironment) {
  ::setenv("VELMORAN_UPDATE_URL", "http://feed.example/x//", 1);
  // Both trailing slashes go, so appending "/" and the target later gives a single one.
  EXPECT_EQ(new_updater("/data")->base, "http://feed.example/x");
  ::setenv("VELMORAN_UPDATE_URL", "", 1);
  EXPECT_FALSE(new_updater("/data"));
  ::unsetenv("VELMORAN_UPDATE_URL");
  auto updater = new_updater("/data");
  EXPECT_TRUE(updater->base.ends_with("/api/v0/updates/stable"));
  EXPECT_EQ(updater->folder, "/data/updates-service");
  EXPECT_EQ(updater->count_file, "/data/updates-service.counted");
}

class ReleaseCheck : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  Feed feed;
  // Members are initialised in the order they are declared, so `dir` and `feed` must stay above
  // this one, which uses both.
  Updater updater = feed.updater(dir.path());
  // A missing count file reads as empty text here.
  std::string count() { return testing::read(updater.count_file); }
};

TEST_F(ReleaseCheck, CountsOncePerDayAndOffersANewerRelease) {
  const auto today = std::to_string(days_since_epoch());
  // This reply and the 0.0.12 one below hold only while the build's version is at least 0.0.12 and
  // below 0.0.13; a version bump has to change them too.
  feed.answer("GET /linux-x86_64?count=week", R"({"json":{"version":"0.0.13","url":"http://x/setup"}})");
  auto first = check_release(updater);
  ASSERT_TRUE(first) << first.error().full();
  // The reply has no notes, and the field defaults to empty text rather than failing the read.
  EXPECT_EQ(*first, (Release{"0.0.13", "http://x/setup", ""}));
  EXPECT_EQ(count(), today);

  // The same day: no count. A release not newer empties the folder.
  std::filesystem::create_directories(updater.folder / "old");
  // A directory and a plain file, so both kinds of entry must be removed.
  testing::write(updater.folder / "setup-0.0.11", "x");
  feed.answer("GET /linux-x86_64", R"({"json":{"version":"0.0.12","url":"u","notes":"n"}})");
  EXPECT_EQ(check_release(updater).value(), std::optional<Release>{});
  EXPECT_TRUE(std::filesystem::is_empty(updater.folder));

  // A count file of weeks ago, with white space around it, counts the week.
  testing::write(updater.count_file, " " + std::to_string(days_since_epoch() - 21) + "\n");
  // Going back 21 days is three whole weeks, so the recorded week differs whatever weekday the
  // test runs on.
  feed.answer("GET /linux-x86_64?count=week", R"({"status":404,"body":"none"})");
  EXPECT_EQ(check_release(updater).value(), std::optional<Release>{});
  EXPECT_EQ(count(), today);
  EXPECT_EQ(feed.urls(), (std::vector<std::string>{"/linux-x86_64?count=week", "/linux-x86_64",
                                                   "/linux-x86_64?count=week"}));
}

TEST_F(ReleaseCheck, NamesWhatWentWrongAndPutsTheCountBack) {
  const std::string feed_url = feed.peer.base() + "/linux-x86_64?count=week";
  struct Case {
    std::string reply;
    std::string error;
  };
  // One failure for each stage: the status, the record's fields, and the version's form. Only the
  // first is given the "GET" context.
  const Case cases[] = {
      {R"({"status":500,"body":"down"})", "GET " + feed_url + ": the server answered 500"},
      {R"({"json":{"url":"u"}})", feed_url + ": not a release: missing field `version`"},
      {R"({"json":{"version":"v0.0.13","url":"u"}})", "\"v0.0.13\" is not a semantic version (major.minor.patch)"},
  };
  for (const auto& c : cases) {
    // Without a record each case is a first check, which is why every expected url ends in
    // "?count=week".
    std::filesystem::remove(updater.count_file);
    feed.answer("GET /linux-x86_64?count=week", c.reply);
    auto checked = check_release(updater);
    ASSERT_FALSE(checked) << c.reply;
    EXPECT_EQ(checked.error().full(), c.error);
  }
  // A release answer whose body fails is that failure alone, and the check
  // stays counted.
  const auto today = std::to_string(days_since_epoch());
  std::filesystem::remove(updater.count_file);
  // Pieces of a MiB, written again and again.
  const std::string mib(1 << 20, ' ');
  feed.answer("GET /linux-x86_64?count=week", R"({"body":")" + mib + R"(","end":"endless"})");
  auto endless = check_release(updater);
  ASSERT_FALSE(endless);
  // The limit is kFeedLimit: 10 << 20 is 10485760. The error has no "GET" context because the
  // status had already arrived and was good.
  EXPECT_EQ(endless.error().full(), "the reply is longer than 10485760 bytes");
  EXPECT_EQ(count(), today);
  // A 404 is no release, whatever its body does.
  std::filesystem::remove(updater.count_file);
  feed.answer("GET /linux-x86_64?count=week", R"({"status":404,"body":")" + mib + R"(","end":"endless"})");
  EXPECT_EQ(check_release(updater).value(), std::optional<Release>{});
  EXPECT_EQ(count(), today);

  // Only a feed that was not reached leaves the count as it was.
  const auto weeks_ago = std::to_string(days_since_epoch() - 21);
  testing::write(updater.count_file, weeks_ago);
  feed.answer("GET /linux-x86_64?count=week", R"({"status":503})");
  EXPECT_FALSE(check_release(updater));
  // check_release wrote today before asking, so finding the old day shows that it was put back.
  EXPECT_EQ(count(), weeks_ago);

  Updater unreachable = updater;
  // Nothing is expected to listen on this port, so no head arrives and the status stays empty.
  unreachable.base = "http://127.0.0.1:1";
  std::filesystem::remove(updater.count_file);
  EXPECT_FALSE(check_release(unreachable));
  EXPECT_FALSE(std::filesystem::exists(updater.count_file));
  // A count file that is no number is no record, and is not put back as one.
  for (const std::string odd : {"+-3", "monday", "3 4"}) {
    testing::write(updater.count_file, odd);
    EXPECT_FALSE(check_release(unreachable));
    EXPECT_FALSE(std::filesystem::exists(updater.count_file)) << odd;
  }
  // A single plus sign is accepted when read, but the day is put back as a plain number, so "+N"
  // returns as "N".
  testing::write(updater.count_file, "+" + weeks_ago);
  EXPECT_FALSE(check_release(unreachable));
  EXPECT_EQ(count(), weeks_ago);
  // An address refused for its scheme gives no status either, so it takes the same path as an
  // unreachable feed.
  unreachable.base = "ftp://127.0.0.1";
  EXPECT_EQ(check_release(unreachable).error().full(),
            "GET ftp://127.0.0.1/linux-x86_64?count=week: only http and https addresses are fetched");
}

TEST_F(ReleaseCheck, ACheckThatCannotBeRecordedIsNotCounted) {
  // A count file whose folder is a file can be neither written nor removed.
  testing::write(dir.path() / "blocked", "");
  updater.count_file = dir.path() / "blocked" / "updates-service.counted";
  velmoran::log::Capture log;
  feed.answer("GET /linux-x86_64", R"({"status":404})");
  EXPECT_EQ(check_release(updater).value(), std::optional<Release>{});
  // The url has no "?count=", since the failed write dropped the count before the request was
  // built.
  EXPECT_EQ(feed.urls(), std::vector<std::string>{"/linux-x86_64"});
  EXPECT_FALSE(save_count_day(updater.count_file, std::nullopt));
  const auto warning = "save " + updater.count_file.string() + ": Not a directory";
  // One warning comes from the write inside check_release, the other from the removal just above.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{warning, warning}));
}

TEST(CleanUpdates, KeepsOnlyWhatItIsTold) {
  test_support::TempDir dir;
  // A nested folder makes sure that removal goes below the first level.
  std::filesystem::create_directories(dir.path() / "folder" / "deep");
  testing::write(dir.path() / "keep", "k");
  testing::write(dir.path() / "other.part", "p");
  clean_updates(dir.path(), dir.path() / "keep");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "keep"));
  // A folder that doesn't exist must be passed over quietly, without an exception.
  clean_updates(dir.path() / "missing");
}

}  // namespace
}  // namespace velmoran::service::update
