/*
 * Checks how the driver learns of a newer release: the stored channel choice, the on-disk version
 * cache, the release lookup and the update check that ties them together. Tests that touch files
 * or environment variables work inside a TelemetryHome, and both can change midway, so the order
 * of statements within a test matters. Lookup tests send real HTTP requests to a scripted local
 * peer and count time on a clock of their own. Check tests replace the lookup with a canned answer
 * and a call counter, so they can tell an answer from the cache from one that was fetched.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <fstream>
#include <sstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "driver/telemetry/telemetry_test_support.hpp"
#include "driver/update/cache.hpp"
#include "driver/update/channel.hpp"
#include "driver/update/check.hpp"
#include "driver/update/release_source.hpp"

namespace quv::update {
namespace {

namespace stdfs = std::filesystem;
using telemetry::testing::ScriptedPeer;
using telemetry::testing::TelemetryHome;
using telemetry::testing::read;
using telemetry::testing::write;

// A version maps to a channel only in its exact form. A nightly needs an eight-digit date and then
// a sequence number above zero, with nothing after it. Hence 2026015 (seven digits), sequence 0, a
// fourth suffix part, build metadata, a leading v, other prerelease words and a leading zero all
// give no channel rather than a best guess.
TEST(Channel, VersionTextsBelongToTheirChannel) {
  const std::pair<const char*, std::optional<Channel>> cases[] = {
      {"0.62.1", Channel::stable},
      {"0.63.0-nightly.20260105.2", Channel::nightly},
      {"0.63.0-nightly.20260105.0", std::nullopt},
      {"0.63.0-nightly.2026015.2", std::nullopt},
      {"0.63.0-nightly.20260105", std::nullopt},
      {"0.63.0-nightly.20260105.2.1", std::nullopt},
      {"0.63.0-nightly.20260105.2+x", std::nullopt},
      {"v0.62.1", std::nullopt},
      {"0.63.0-beta.1", std::nullopt},
      {"00.62.1", std::nullopt}};
  for (const auto& [text, channel] : cases) EXPECT_EQ(channel_of_version(text), channel) << text;
}

// Covers a missing file, readable contents, unreadable contents, a folder in the file's place and
// the environment override, all against the same path, so each step has to clear what the one
// before left there.
TEST(Channel, TheFileSelectsTheChannel) {
  TelemetryHome home;
  const auto file = home.driver() / "release-channel";
  EXPECT_EQ(read_release_channel(), Channel::stable);
  EXPECT_FALSE(stdfs::exists(file)) << "reading creates nothing";
  // Surrounding blanks and line ends are trimmed, but case matters. An empty file is an error,
  // whereas the absent file above meant stable.
  const std::pair<const char*, const char*> cases[] = {
      {"nightly\r\n", "nightly"},
      {"  stable \n", "stable"},
      {"Nightly\n", "invalid release channel \"Nightly\"; expected `stable` or `nightly`"},
      {"", "invalid release channel \"\"; expected `stable` or `nightly`"}};
  for (const auto& [content, want] : cases) {
    write(file, content);
    auto got = read_release_channel();
    // Folds both outcomes into one text, the channel word or the error message, so a single table
    // can hold good and bad contents.
    EXPECT_EQ(got ? std::string(channel_word(*got)) : got.error().full(), want) << content;
  }
  // A file that cannot be read as text names itself and is left as it is.
  write(file, "nightly\xff\n");
  // The byte 0xff cannot occur in UTF-8, so this fails as a read error and not as an invalid
  // channel name.
  auto bad = read_release_channel();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().full().starts_with("cannot read release channel at " + file.string() + ": ")) << bad.error().full();
  EXPECT_EQ(read(file), "nightly\xff\n");
  stdfs::remove(file);
  // A folder at the file's path must give the same kind of error; treating it as a missing file
  // would silently select stable.
  stdfs::create_directories(file);
  auto folder = read_release_channel();
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().full().starts_with("cannot read release channel at " + file.string() + ": ")) << folder.error().full();
  // Plain remove is enough because the folder is empty. The path has to be free again for what
  // follows.
  stdfs::remove(file);
  // An empty override counts as unset rather than naming the working folder.
  home.env.set("QUV_DRIVER_RS_HOME", "");
  EXPECT_EQ(*release_channel_path(), file);
  home.env.set("QUV_DRIVER_RS_HOME", (home.dir.path() / "rs").string());
  // This test never makes the rs folder itself, so the save has to create it. The word is written
  // with a closing newline, which reading trims off again.
  ASSERT_TRUE(save_release_channel(Channel::nightly));
  EXPECT_EQ(read(home.dir.path() / "rs" / "release-channel"), "nightly\n");
}

TEST(Channel, TheFileFollowsTheProfileWithoutHomeAndNeedsOneOfThem) {
  TelemetryHome home;
  const auto profile = home.dir.path() / "profile";
  // USERPROFILE counts only once HOME is gone, so HOME is unset here before the profile is set.
  home.env.unset("HOME").set("USERPROFILE", profile.string());
  EXPECT_EQ(*release_channel_path(), profile / ".quv-driver" / "release-channel");
  home.env.unset("USERPROFILE");
  auto none = release_channel_path();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "neither HOME nor USERPROFILE is set");
  // With no path to look at, reading is an error and not the stable default that a missing file
  // gets. This local also hides the read helper for the rest of the body.
  auto read = read_release_channel();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().full(), "neither HOME nor USERPROFILE is set");
}

TEST(Channel, SaveFailuresNameTheirStepAndKeepTheOldFile) {
  TelemetryHome home;
  const auto rs = home.dir.path() / "rs";
  // Runs the whole command against a chosen folder and hands back what it wrote to the error
  // stream. Each call also checks that a failed save exits with 1 and prints nothing to standard
  // output, so the callers need only compare the message.
  const auto save_error = [&](const stdfs::path& folder) {
    home.env.set("QUV_DRIVER_RS_HOME", folder.string());
    std::ostringstream out, err;
    EXPECT_EQ(run_channel_command("set", "nightly", false, out, err), 1);
    EXPECT_EQ(out.str(), "");
    return err.str();
  };
  // A file where the folder should be.
  write(home.dir.path() / "plain", "x");
  // The parent is a regular file, so making the folder is the step that fails, before anything is
  // written.
  EXPECT_TRUE(save_error(home.dir.path() / "plain" / "rs")
                  .starts_with("Failed to save release channel: cannot create " +
                               (home.dir.path() / "plain" / "rs").string() + ": "));
  // A folder that refuses new files, whoever runs the test.
  EXPECT_TRUE(save_error("/proc/self").starts_with("Failed to save release channel: cannot write /proc/self/"));
  // Something the rename cannot replace stays as it was.
  write(rs / "release-channel" / "keep", "kept");
  EXPECT_TRUE(save_error(rs).starts_with("Failed to save release channel: cannot replace " +
                                         (rs / "release-channel").string() + ": "));
  EXPECT_EQ(read(rs / "release-channel" / "keep"), "kept");
  // The one entry is the release-channel folder itself. A second would be the temporary file,
  // which a failed rename must clean up.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(rs), stdfs::directory_iterator()), 1) << "no temporary is left";
}

// The rows share one home and run in order, so a status row shows what an earlier set row stored.
// Moving a row changes the expected output of those after it.
TEST(Channel, CommandSavesAndHints) {
  TelemetryHome home;
  struct Case {
    const char* action;
    // Empty means no value was given on the command line, which is different from giving an empty
    // text.
    std::optional<const char*> value;
    bool json;
    int status;
    const char* out;
    const char* err;
  };
  // The update hint appears only when the choice differs from the running build's channel: build
  // 0.62.1 is stable, so choosing nightly prints it and choosing stable does not. A bad value
  // exits with 64, while trouble with the file itself exits with 1, so scripts can tell them
  // apart.
  const Case cases[] = {
      {"status", {}, false, 0, "Selected channel: stable\nCurrent channel:  stable\n", ""},
      {"set", " nightly ", false, 0,
       "Selected channel: nightly\nCurrent channel:  stable\nRun `quv-driver update --apply` to install the latest "
       "nightly release.\n",
       ""},
      {"status", {}, true, 0, "{\"current_channel\":\"stable\",\"current_version\":\"0.62.1\",\"selected_channel\":\"nightly\"}\n", ""},
      {"set", "stable", false, 0, "Selected channel: stable\nCurrent channel:  stable\n", ""},
      {"set", "Nightly", false, 64, "", "invalid release channel \"Nightly\"; expected `stable` or `nightly`\n"},
      // Inner control characters are escaped, so the message stays one line.
      {"set", "night\tly\n\x1b[2J", false, 64, "",
       "invalid release channel \"night\\tly\\n\\u{1b}[2J\"; expected `stable` or `nightly`\n"}};
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(run_channel_command(c.action, c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, c.json,
                                  out, err),
              c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  // The file is spoiled directly, since the set command would refuse this word. Status must then
  // fail and say how to repair the file instead of reporting a default.
  write(home.driver() / "release-channel", "beta\n");
  std::ostringstream out, err;
  EXPECT_EQ(run_channel_command("status", std::nullopt, false, out, err), 1);
  EXPECT_EQ(err.str(),
            "Failed to read release channel: invalid release channel \"beta\"; expected `stable` or `nightly`\n"
            "Repair it with `quv-driver channel set stable` or `quv-driver channel set nightly`.\n");
}

TEST(Cache, ReadsOnlyValidRecords) {
  // Known keys must have the right type and may not repeat, while unknown keys pass, so a cache
  // with additional fields stays readable. Times are unsigned 64-bit: 18446744073709551615 is the
  // largest that fits and one more is refused. Comments, trailing commas, trailing text and a top
  // level that is not an object fail too.
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},
      {R"({"last_checked_unix": -1})", false},
      {R"({"last_checked_unix": "5"})", false},
      {R"({"channel": "stable", "channel": "nightly"})", false},
      {R"({"latest_version": null, "future_key": [1]})", true},
      {R"({"dismissed_versions": ["1.0.0", 2]})", false},
      {R"({} x)", false},
      {R"({"last_checked_unix": 1.5})", false},
      {R"({"last_error_unix": 18446744073709551616})", false},
      {R"({"channel": 5})", false},
      {R"({"latest_version": "1.0.0",})", false},
      {"/* note */ {}", false},
      {"[]", false},
      {"", false},
      {" {\"last_checked_unix\": 18446744073709551615} \n", true}};
  for (const auto& [text, valid] : cases) EXPECT_EQ(parse_version_cache(text).has_value(), valid) << text;
}

TEST(Cache, WritesKeysInOrderAndKeepsDismissed) {
  TelemetryHome home;
  // The dismissed list has to survive a rewrite. The unknown key does not, because only the list
  // is handed on to the next call.
  write(home.driver() / "version_check.json", R"({"dismissed_versions": ["0.70.0"], "unknown": 1})");
  auto cache = read_version_cache();
  ASSERT_TRUE(cache);
  // 86400 * 365 is 31536000 seconds. 1970 had 365 days, so the readable time next to it must be
  // midnight on 1 January 1971.
  record_check_success(cache->dismissed_versions, 86400 * 365, "0.62.1", Channel::nightly, "0.63.0-nightly.20260105.2");
  EXPECT_EQ(read(home.driver() / "version_check.json"),
            "{\n  \"last_checked_unix\": 31536000,\n  \"last_checked_at\": \"1971-01-01T00:00:00Z\",\n"
            "  \"latest_version\": \"0.63.0-nightly.20260105.2\",\n  \"channel\": \"nightly\",\n"
            "  \"checked_by_version\": \"0.62.1\",\n  \"dismissed_versions\": [\n    \"0.70.0\"\n  ]\n}");
  // Recording a failure adds its time but keeps the last known version, which a later check can
  // still fall back on.
  record_check_error(*read_version_cache(), 31536100);
  auto failed = read_version_cache();
  EXPECT_EQ(failed->last_error_unix, 31536100u);
  EXPECT_EQ(failed->latest_version, "0.63.0-nightly.20260105.2");
  // Unset fields are left out of the text altogether, but the dismissed list is written even when
  // empty.
  EXPECT_EQ(version_cache_text(VersionCache{}), "{\n  \"dismissed_versions\": []\n}");
}

TEST(Cache, MovesTheLegacyCopyIn) {
  TelemetryHome home;
  const auto legacy = home.dir.path() / ".quv-driver-rs" / "version_check.json";
  write(legacy, R"({"latest_version": "0.63.0"})");
  // Reading is what triggers the move: the value comes from the legacy file, and afterwards that
  // file's folder is gone and the current path exists.
  EXPECT_EQ(read_version_cache()->latest_version, "0.63.0");
  EXPECT_FALSE(stdfs::exists(legacy.parent_path()));
  EXPECT_TRUE(stdfs::exists(home.driver() / "version_check.json"));
  // Both present: the current copy wins and the legacy one goes.
  write(legacy, R"({"latest_version": "0.1.0"})");
  EXPECT_EQ(read_version_cache()->latest_version, "0.63.0");
  EXPECT_FALSE(stdfs::exists(legacy));
}

TEST(Cache, LeavesALegacyFolderAlone) {
  TelemetryHome home;
  const auto legacy = home.dir.path() / ".quv-driver-rs" / "version_check.json";
  // A folder stands where the legacy file would be. Moving it would put a folder at the cache
  // path, so reading must find nothing and leave it in place.
  stdfs::create_directories(legacy / "inside");
  EXPECT_FALSE(read_version_cache());
  EXPECT_TRUE(stdfs::is_directory(legacy / "inside"));
  EXPECT_FALSE(stdfs::exists(home.driver() / "version_check.json"));
  // A link in its place is not followed or moved either.
  const auto elsewhere = home.dir.path() / "elsewhere.json";
  write(elsewhere, R"({"latest_version": "0.1.0"})");
  // The folder is not empty, so a plain remove would fail and the link could not take its place.
  stdfs::remove_all(legacy);
  // The link points at a valid cache, so following it would yield 0.1.0. An empty result therefore
  // proves that the link was not followed.
  stdfs::create_symlink(elsewhere, legacy);
  EXPECT_FALSE(read_version_cache());
  EXPECT_TRUE(stdfs::is_symlink(legacy));
  EXPECT_FALSE(stdfs::exists(home.driver() / "version_check.json"));
}

TEST(Cache, LivesUnderTheProfileWithoutHomeAndNowhereWithoutEither) {
  TelemetryHome home;
  const auto profile = home.dir.path() / "profile";
  home.env.unset("HOME").set("USERPROFILE", profile.string());
  EXPECT_EQ(*version_cache_path(), profile / ".quv-driver" / "version_check.json");
  // This test never creates the profile folder, so the write must make the folders it needs.
  ASSERT_TRUE(write_version_cache(VersionCache{.latest_version = "0.63.0"}));
  EXPECT_EQ(read_version_cache()->latest_version, "0.63.0");
  home.env.unset("USERPROFILE");
  EXPECT_FALSE(version_cache_path());
  // Without either variable a read simply finds no cache, but a write reports why it could not be
  // stored.
  EXPECT_FALSE(read_version_cache());
  auto written = write_version_cache(VersionCache{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().full(), "no HOME / USERPROFILE — cannot resolve version_check cache path");
}

TEST(Cache, UtcTimestamps) {
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
  // 951782400 seconds are 11016 whole days. 2000-01-01 is day 10957 and 59 days later is 29
  // February, which exists because a century year divisible by 400 is a leap year.
  EXPECT_EQ(utc_timestamp(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_timestamp(1767225599), "2025-12-31T23:59:59Z");
}

TEST(ReleaseSource, RateLimitTexts) {
  const ReleaseSettings settings{"https://example.test/install.sh", "", "", ""};
  ReleaseSourceError e{.kind = ReleaseSourceError::Kind::rate_limited, .limit = 60};
  const std::uint64_t now = 1767225600;
  // Waits below 90 seconds are told in seconds, those below 5400 seconds in minutes and longer
  // ones in hours and minutes. Minutes round up, so nobody is told to return too early: 90 s is
  // 1.5 minutes and reads 2 min, and 5401 s reads 1 h 31 min.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {30, "in 30 s"}, {89, "in 89 s"}, {90, "in 2 min"}, {5399, "in 90 min"}, {5400, "in 1 h 30 min"},
      {5401, "in 1 h 31 min"}, {0, "now"}};
  for (const auto& [ahead, distance] : cases) {
    e.reset_unix = now + ahead;
    EXPECT_EQ(error_text(e, settings, now),
              "GitHub API rate limit exceeded (60 requests/hour, unauthenticated). Resets at " +
                  utc_timestamp(now + ahead) + " (" + distance + "). Set GITHUB_TOKEN or GH_TOKEN to use your own quota.");
  }
  // A refusal read a second after the command began is told from when it was read.
  e.reset_unix = now + 1 + 5400;
  e.refused_unix = now + 1;
  EXPECT_NE(error_text(e, settings, now).find("(in 1 h 30 min)"), std::string::npos) << error_text(e, settings, now);
  // A caller who already sends a token gains nothing from being told to set one, so this text
  // suggests waiting or running the installer, whose address comes from the settings.
  ReleaseSourceError authenticated{.kind = ReleaseSourceError::Kind::rate_limited, .authenticated = true};
  EXPECT_EQ(error_text(authenticated, settings, now),
            "GitHub API rate limit exceeded (authenticated). The reset time was not reported. Wait for the reset, or "
            "run the installer directly: curl -fsSL https://example.test/install.sh | bash");
  EXPECT_EQ(error_text({.kind = ReleaseSourceError::Kind::network, .host = "h", .detail = "refused"}, settings, now),
            "Could not reach h: refused. Check your network, DNS, proxy or TLS settings and try again.");
}

TEST(ReleaseSource, PicksTheChannelsHighestRelease) {
  // The entries to be skipped mostly carry higher versions than the right answer, so accepting one
  // by mistake changes the result: 0.70.0 is a draft, 0.67.0 lacks the v and the other 0.66.0
  // nightlies are malformed. Only a boolean true marks a draft; the text "true" does not, so
  // 0.64.0 stays.
  const auto releases = boost::json::parse(R"([
    {"tag_name": "quv-driver-rs-v0.70.0", "draft": true},
    {"tag_name": "quv-driver-rs-v0.62.1"},
    {"tag_name": "quv-driver-rs-v0.64.0", "draft": "true"},
    {"tag_name": "quv-driver-rs-v0.63.0-rc.1"},
    {"tag_name": "quv-driver-rs-v0.65.0"},
    {"tag_name": "nightly-quv-driver-rs-v0.63.0-nightly.20250101.1"},
    {"tag_name": "nightly-quv-driver-rs-v0.66.0-nightly.2025011.1"},
    {"tag_name": "nightly-quv-driver-rs-v0.66.0-nightly.20250101.0"},
    {"tag_name": "nightly-quv-driver-rs-v0.66.0-nightly.20250101.1.2"},
    {"tag_name": "nightly-quv-driver-rs-v0.66.0-nightly.20250101"},
    {"tag_name": "nightly-quv-driver-rs-v0.66.0-nightly.20250101.3+b"},
    {"tag_name": "quv-driver-rs-v0.66.0+build.1"},
    {"tag_name": "quv-driver-rs-0.67.0"},
    "not an object"])");
  std::vector<std::string> stable;
  for (const auto& v : select_channel_release(releases, Channel::stable, {})) {
    stable.push_back(velmoran::semver::to_string(v));
  }
  EXPECT_EQ(stable, (std::vector<std::string>{"0.62.1", "0.64.0", "0.65.0"})) << "in list order";
  EXPECT_EQ(highest_matching_release(releases, Channel::stable, {}), "0.65.0");
  // The last argument lists withdrawn versions. With 0.65.0 and 0.64.0 out, 0.62.1 is the highest
  // left.
  EXPECT_EQ(highest_matching_release(releases, Channel::stable, {"0.65.0", "0.64.0"}), "0.62.1");
  EXPECT_EQ(highest_matching_release(releases, Channel::nightly, {}), "0.63.0-nightly.20250101.1");
  // By semantic version order a release outranks its own prereleases. A text that is not a plain
  // version, such as one with a leading v, is not newer than anything.
  EXPECT_TRUE(is_newer_version("0.63.0", "0.63.0-nightly.20260105.2"));
  EXPECT_FALSE(is_newer_version("v0.63.0", "0.62.1"));
  // The port stays part of the host, while scheme, path and query go.
  EXPECT_EQ(url_host("https://api.example.test:8443/repos?x=1"), "api.example.test:8443");
}

// The lookup against the stand-in feed: every address on one peer.
struct Feed {
  // Must stay declared before settings: members are initialised in declaration order, and the
  // settings are built from the peer's address.
  ScriptedPeer peer{"release_feed.mjs"};
  ReleaseSettings settings{peer.base() + "/install.sh", peer.base() + "/releases", peer.base() + "/releases.atom",
                           peer.base()};
  // Every request takes ten seconds of the test's clock.
  std::uint64_t clock = 1767225600;
  std::expected<std::string, ReleaseSourceError> lookup(Channel channel, std::optional<std::string> token = {}) {
    // Wraps the real fetch and moves the clock only after the reply is in, so the first answer of
    // a lookup is read ten seconds after its start and the second at twenty.
    const HttpGet timed = [this](const std::string& url, const std::string& accept,
                                 const std::optional<std::string>& with) {
      auto reply = fetch_feed_text(url, accept, with);
      clock += 10;
      return reply;
    };
    return query_release_sources(timed, settings, channel, std::move(token), [this] { return clock; });
  }
};

// Builds a scripted reply listing the same tag count times. It lets a test place a page exactly
// at, or one below, the size that makes the lookup ask for another.
std::string page_of(int count, const std::string& tag) {
  boost::json::array a;
  for (int i = 0; i < count; ++i) a.push_back(boost::json::object{{"tag_name", tag}});
  return boost::json::serialize(boost::json::object{{"json", a}});
}

TEST(ReleaseSource, ManifestAnswersStableInOneRequest) {
  Feed feed;
  // The installer script names the current stable version. A leading v, a carriage return and
  // double spaces in the withdrawn list must not get in the way.
  feed.peer.route("GET /install.sh",
                  R"({"body": "#!/bin/sh\nQUV_DRIVER_RS_BAKED_VERSION=\"v1.4.2\"\r\nQUV_DRIVER_RS_WITHDRAWN_VERSIONS=\"1.4.0  1.3.9\"\n"})");
  EXPECT_EQ(feed.lookup(Channel::stable), "1.4.2");
  // The exact list of addresses matters as much as the version: a good manifest must spare the API
  // request.
  EXPECT_EQ(feed.peer.urls(), std::vector<std::string>{"/install.sh"});
  // Withdrawn: the API's release of that version is skipped as well.
  feed.peer.reset();
  feed.peer.route("GET /install.sh",
                  R"({"body": "QUV_DRIVER_RS_BAKED_VERSION=\"1.4.2\"\nQUV_DRIVER_RS_WITHDRAWN_VERSIONS=\"1.4.2\"\n"})");
  // The API lists 1.4.2 first, but the manifest's withdrawn list is applied to it too, which
  // leaves 1.4.1.
  feed.peer.route("GET /releases",
                  R"({"json": [{"tag_name": "quv-driver-rs-v1.4.2"}, {"tag_name": "quv-driver-rs-v1.4.1"}]})");
  EXPECT_EQ(feed.lookup(Channel::stable), "1.4.1");
  // A later bad baked line wipes out a good one.
  feed.peer.reset();
  // The last baked line decides even when it is unusable. 1.5.0-rc.1 is no stable version, so the
  // manifest gives no answer and the API is asked.
  feed.peer.route("GET /install.sh",
                  R"({"body": "QUV_DRIVER_RS_BAKED_VERSION=\"1.4.2\"\nQUV_DRIVER_RS_BAKED_VERSION=\"1.5.0-rc.1\"\n"})");
  feed.peer.route("GET /releases", R"({"json": [{"tag_name": "quv-driver-rs-v1.0.0"}]})");
  EXPECT_EQ(feed.lookup(Channel::stable), "1.0.0");
}

TEST(ReleaseSource, PagesTokensAndTheFeed) {
  Feed feed;
  // Nightly never asks the manifest; a full page without a match leads on.
  feed.peer.route("GET /releases?per_page=100&page=1", page_of(100, "quv-driver-rs-v9.0.0"));
  feed.peer.route("GET /releases?per_page=100&page=2", R"({"json": [{"tag_name": "nightly-quv-driver-rs-v0.63.0-nightly.20260105.2"}]})");
  EXPECT_EQ(feed.lookup(Channel::nightly, "tok"), "0.63.0-nightly.20260105.2");
  auto requests = feed.peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].at("headers").at("authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].at("headers").at("accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].at("headers").at("user-agent"), "quv-driver-rs/0.62.1");

  // A rejected token is dropped for the rest of the lookup.
  feed.peer.reset();
  feed.peer.route("GET /install.sh", R"({"status": 404})");
  // The peer refuses both with and without a token, so the expected path is the manifest, the API
  // with the token, the same page without it, then the feed. That makes the four requests checked
  // below.
  feed.peer.route("GET /releases?per_page=100&page=1", R"({"status": 401})");
  // Tags are taken from link addresses in either kind of quote, and the highest wins, not the
  // first. The bare /releases/tag/ at the end carries no tag and must be passed over.
  feed.peer.route("GET /releases.atom",
                  R"({"body": "<link href=\"https://x/releases/tag/quv-driver-rs-v0.63.0\"/><a href='/releases/tag/quv-driver-rs-v0.64.0'>/releases/tag/"})");
  EXPECT_EQ(feed.lookup(Channel::stable, "tok"), "0.64.0");
  requests = feed.peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[1].at("headers").as_object().contains("authorization"));
  EXPECT_FALSE(requests[2].at("headers").as_object().contains("authorization"));
  EXPECT_EQ(requests[3].at("headers").at("accept"), "application/atom+xml");

  // A page of 99 without a match ends the API step.
  feed.peer.reset();
  feed.peer.route("GET /install.sh", R"({"status": 500})");
  // 99 entries are fewer than a full page, so there is nothing to page on to. All are release
  // candidates, so none matches stable.
  feed.peer.route("GET /releases", page_of(99, "quv-driver-rs-v1.0.0-rc.1"));
  feed.peer.route("GET /releases.atom", R"({"body": ""})");
  auto none = feed.lookup(Channel::stable);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "127.0.0.1:" + feed.peer.base().substr(17) + " returned HTTP 500");
}

TEST(ReleaseSource, ATokenWithAControlCharacterIsNeverSent) {
  Feed feed;
  feed.peer.route("GET /releases", R"({"json": [{"tag_name": "quv-driver-rs-v1.0.0"}]})");
  const auto get = [](const std::string& url, const std::string& accept, const std::optional<std::string>& token) {
    return fetch_feed_text(url, accept, token);
  };
  // The last token needs its explicit length, because a string built from a literal stops at the
  // first null character. In the hex escapes, k is no hex digit, so it ends the escape and stays a
  // letter of its own.
  for (const std::string& token : {std::string("t\x01k"), std::string("t\x1fk"), std::string("t\x7fk"),
                                  std::string("t\nk"), std::string("t\0k", 3)}) {
    auto reply = get(feed.settings.api, "application/vnd.github+json", token);
    ASSERT_FALSE(reply) << token.size();
    EXPECT_EQ(reply.error().message, "the token holds a character no header may carry");
  }
  // Checked after the whole loop: not one of the tokens may have led to a request.
  EXPECT_TRUE(feed.peer.requests().empty());
  // A tab is a header value's own character.
  auto reply = get(feed.settings.api, "application/vnd.github+json", std::string("t\tk"));
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(reply->status, 200);
  ASSERT_EQ(feed.peer.requests().size(), 1u);
  EXPECT_EQ(feed.peer.requests()[0].at("headers").at("authorization"), "Bearer t\tk");
}

TEST(ReleaseSource, RateLimitsOutrankOtherFailures) {
  Feed feed;
  struct Case {
    const char* reply;
    bool rate_limited;
    // The expected absolute reset time. Empty means the reply gave none, which still counts as a
    // rate limit.
    std::optional<std::uint64_t> reset;
  };
  // A 403 counts as a rate limit when a header or the body says so, in whatever letter case; a
  // bare 403 does not. The x-ratelimit-reset value is already absolute. retry-after is relative:
  // start 1767225600 plus 10 for the request plus 30 gives 1767225640, and with 120 it is
  // 1767225730.
  const Case cases[] = {
      {R"({"status": 403, "headers": {"x-ratelimit-remaining": " 0 ", "x-ratelimit-limit": "60", "x-ratelimit-reset": "1767229200"}})", true, 1767229200},
      // Counted from the refused request's answer, ten seconds into the lookup.
      {R"({"status": 403, "headers": {"retry-after": "+30"}})", true, 1767225640},
      {R"({"status": 403, "body": "API Rate LIMIT exceeded"})", true, std::nullopt},
      {R"({"status": 429, "headers": {"retry-after": "120"}})", true, 1767225730},
      {R"({"status": 403, "body": "forbidden"})", false, std::nullopt}};
  for (const auto& c : cases) {
    feed.peer.reset();
    // Every request moves the clock, so without this each case would start later and the
    // retry-after sums would no longer match.
    feed.clock = 1767225600;
    feed.peer.route("GET /releases", c.reply);
    // The feed is unreachable: its network error ranks below.
    feed.peer.route("GET /releases.atom", R"({"status": 503})");
    auto got = feed.lookup(Channel::nightly);
    ASSERT_FALSE(got) << c.reply;
    if (c.rate_limited) {
      EXPECT_EQ(got.error().kind, ReleaseSourceError::Kind::rate_limited) << c.reply;
      EXPECT_EQ(got.error().reset_unix, c.reset) << c.reply;
    } else {
      EXPECT_EQ(got.error().message, "GitHub API returned HTTP 403");
    }
  }
}

// Without a rate limit a plain message outranks a network failure; with
// only network failures the first of them is the answer.
TEST(ReleaseSource, PlainMessagesOutrankNetworkFailures) {
  Feed feed;
  // Nothing is expected to listen on port 1, so requests there fail at the connection and not with
  // an HTTP status.
  const std::string closed = "http://127.0.0.1:1";
  feed.settings.installer = closed + "/install.sh";
  feed.peer.route("GET /releases", R"({"body": "not json"})");
  feed.peer.route("GET /releases.atom", R"({"body": "<feed/>"})");
  // The manifest fails first, on the network, and the API then answers with text that is not JSON.
  // The parse error must win although it came later.
  auto parse = feed.lookup(Channel::stable);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind, ReleaseSourceError::Kind::other);
  EXPECT_TRUE(parse.error().message.starts_with("JSON parse error: ")) << parse.error().message;

  feed.settings.api = closed + "/releases";
  feed.settings.feed = closed + "/releases.atom";
  auto unreachable = feed.lookup(Channel::stable);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, ReleaseSourceError::Kind::network);
  EXPECT_EQ(unreachable.error().host, "127.0.0.1:1");
  // The wording comes from the system or the HTTP layer, so only its presence is checked.
  EXPECT_NE(unreachable.error().detail, "");
}

// A check over a scripted lookup and a chosen moment.
struct Checker {
  TelemetryHome home;
  int lookups = 0;
  std::expected<std::string, ReleaseSourceError> answer = "0.63.0";
  // The returned context points back to this object, so the Checker must outlive it and stay where
  // it is. The answer is read when the lookup runs, so a test can change it between checks, and
  // the counter shows whether the cache was enough.
  CheckContext at(std::uint64_t now, std::string version = "0.62.1") {
    return {now, std::move(version), [this](Channel) {
              ++lookups;
              return answer;
            }};
  }
  void cache(const std::string& json) { write(home.driver() / "version_check.json", json); }
};

TEST(Check, FreshWindowAndFallbacks) {
  Checker c;
  c.home.env.set("QUV_DRIVER_RELEASE_PAGE_URL", "https://pages.example.test/quv");
  const std::uint64_t t = 1767225600;
  c.cache(R"({"last_checked_unix": 1767225600, "latest_version": "0.63.0", "channel": "stable", "checked_by_version": "0.62.1"})");
  // The cache counts as fresh for less than 3600 seconds: at 3599 no lookup runs, and at 3600
  // below one does.
  auto s = check_update_state(false, c.at(t + 3599));
  EXPECT_TRUE(s.cache_hit);
  EXPECT_EQ(c.lookups, 0);
  EXPECT_TRUE(s.update_available);
  EXPECT_EQ(s.release_notes_url, "https://pages.example.test/quv/releases/tag/quv-driver-rs-v0.63.0");

  s = check_update_state(false, c.at(t + 3600));
  EXPECT_FALSE(s.cache_hit);
  EXPECT_EQ(c.lookups, 1);

  // A failing lookup with the bypass still answers from a usable cache.
  c.answer = std::unexpected(ReleaseSourceError{.message = "down"});
  // The first argument bypasses the fresh window, so a lookup is made even this soon. When it
  // fails, the cached version is given as a cache hit and the failure is not reported.
  s = check_update_state(true, c.at(t + 10));
  EXPECT_TRUE(s.cache_hit);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(c.lookups, 2);

  // Another build's cache is never used.
  s = check_update_state(false, c.at(t + 10, "0.62.2"));
  EXPECT_EQ(s.error, "down");
  EXPECT_FALSE(s.latest_version);
  EXPECT_FALSE(s.install_command);

  // A cache from the future is not fresh.
  c.answer = "0.62.1";
  // 1767229200 is an hour after t. If only the age were compared with the window, a negative age
  // would pass as fresh and keep a wrong clock's answer alive.
  c.cache(R"({"last_checked_unix": 1767229200, "latest_version": "0.63.0", "checked_by_version": "0.62.1"})");
  s = check_update_state(false, c.at(t));
  EXPECT_FALSE(s.cache_hit);
  // The version found equals the running one, so there is no update, and the notes address and
  // install command stay empty with it.
  EXPECT_FALSE(s.update_available);
  EXPECT_FALSE(s.release_notes_url);
  EXPECT_FALSE(s.install_command);

  // A fresh cache naming a release older than this build is asked again.
  c.cache(R"({"last_checked_unix": 1767225600, "latest_version": "0.61.0", "channel": "stable", "checked_by_version": "0.62.1"})");
  // Compared as a difference, so this step does not depend on how many lookups the earlier ones
  // made.
  const int before = c.lookups;
  s = check_update_state(false, c.at(t + 10));
  EXPECT_FALSE(s.cache_hit);
  EXPECT_EQ(c.lookups, before + 1);
  EXPECT_EQ(s.latest_version, "0.62.1");
}

TEST(Check, ChannelsDecideWhatIsOffered) {
  Checker c;
  write(c.home.driver() / "release-channel", "nightly\n");
  // Lower than the running 0.62.1 on purpose. Across channels the offer rests on the channel
  // differing, not on the version being higher.
  c.answer = "0.60.0-nightly.20260105.2";
  auto s = check_update_state(false, c.at(1767225600));
  EXPECT_TRUE(s.update_available) << "a stable build following nightly is offered a lower nightly";
  EXPECT_TRUE(s.release_notes_url->ends_with("/releases/tag/nightly-quv-driver-rs-v0.60.0-nightly.20260105.2"));
  // A development build is offered only a newer version.
  s = check_update_state(false, c.at(1767225600, "0.70.0-dev"));
  EXPECT_FALSE(s.update_available);
  EXPECT_FALSE(s.current_channel);

  write(c.home.driver() / "release-channel", "beta\n");
  s = check_update_state(false, c.at(1767225600));
  EXPECT_EQ(s.error, "invalid release channel \"beta\"; expected `stable` or `nightly`; run `quv-driver channel set "
                     "stable` or `quv-driver channel set nightly` to repair it");
  EXPECT_FALSE(s.selected_channel);
  // All keys are present and in alphabetical order even when a value is missing. An absent value
  // becomes null, so readers need not test for the key.
  const auto json = update_check_json(s);
  std::vector<std::string> keys;
  for (const auto& m : json) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cache_hit", "checked_at", "current_channel", "current_version", "error",
                                            "install_command", "latest_version", "release_notes_url",
                                            "selected_channel", "source", "update_available"}));
  EXPECT_TRUE(json.at("selected_channel").is_null());
}

TEST(Check, TheNoticeRunsOnlyForReleasesAndNightliesNobodyOptedOut) {
  TelemetryHome home;
  // Cleared first, so a value already in the environment cannot decide the version checks that
  // follow.
  home.env.unset("QUV_DRIVER_RS_UPDATE_CHECK");
  EXPECT_TRUE(background_update_check_wanted("0.62.1"));
  EXPECT_TRUE(background_update_check_wanted("0.63.0-nightly.20260105.2"));
  EXPECT_FALSE(background_update_check_wanted("0.63.0-beta.1"));
  EXPECT_FALSE(background_update_check_wanted("v0.62.1"));
  // Only certain words turn the notice off, after trimming and without regard to case. Anything
  // else leaves it on, including an empty value, an unknown word such as disabled and a byte that
  // is not valid text.
  const std::pair<const char*, bool> words[] = {
      {" OFF ", false}, {"0", false}, {"no", false}, {"False", false}, {"disabled", true},
      {"1", true},      {"on", true}, {"", true},    {"\xff", true}};
  for (const auto& [word, wanted] : words) {
    home.env.set("QUV_DRIVER_RS_UPDATE_CHECK", word);
    EXPECT_EQ(background_update_check_wanted("0.62.1"), wanted) << '"' << word << '"';
  }
  // The variable must be gone before the config cases, so that the file alone decides.
  home.env.unset("QUV_DRIVER_RS_UPDATE_CHECK");
  // Only a real JSON false turns the notice off. The text "false", a file of another shape and
  // broken JSON all leave it on.
  const std::pair<const char*, bool> configs[] = {
      {R"({"update_check_enabled":false})", false}, {R"({"update_check_enabled":"false"})", true},
      {R"({"update_check_enabled":true})", true},   {R"({"cursor":{}})", true},
      {"[false]", true},                            {"{", true}};
  for (const auto& [config, wanted] : configs) {
    write(home.driver() / "config.json", config);
    EXPECT_EQ(background_update_check_wanted("0.62.1"), wanted) << config;
  }
}

TEST(Check, BackgroundNotice) {
  Checker c;
  const std::uint64_t t = 1767225600;
  // Runs one background check at the given moment and hands back the banner, empty when none was
  // shown.
  const auto notice = [&](std::uint64_t now, std::string version = "0.62.1") {
    std::ostringstream err;
    run_background_update_check(c.at(now, std::move(version)), err);
    return err.str();
  };
  // Written 600 seconds before t, so still fresh, and the banner must appear without a lookup.
  c.cache(R"({"last_checked_unix": 1767225000, "latest_version": "0.63.0", "checked_by_version": "0.62.1"})");
  EXPECT_EQ(notice(t), "\n✨ quv-driver v0.63.0 is available (you have v0.62.1).\n   Update with: quv-driver update\n"
                       "   Release notes: https://github.com/quv-dev/quv-driver/releases/tag/quv-driver-rs-v0.63.0\n\n");
  EXPECT_EQ(c.lookups, 0);

  c.cache(R"({"last_checked_unix": 1767225000, "latest_version": "0.63.0", "checked_by_version": "0.62.1", "dismissed_versions": ["0.63.0"]})");
  {
    // The banner stays away for a dismissed version, so the captured log line is what shows that
    // dismissal, and not some other reason, kept it quiet.
    velmoran::log::Capture logged;
    EXPECT_EQ(notice(t), "");
    EXPECT_EQ(logged.messages(), std::vector<std::string>{"newer version 0.63.0 dismissed; skipping banner"});
  }

  // A failure two minutes ago holds the feed back; without a usable cache nothing shows.
  c.cache(R"({"last_error_unix": 1767225480})");
  EXPECT_EQ(notice(t), "");
  EXPECT_EQ(c.lookups, 0);
  // Past the back-off the feed is asked and its failure is recorded.
  c.answer = std::unexpected(ReleaseSourceError{.message = "down"});
  EXPECT_EQ(notice(t + 300), "");
  EXPECT_EQ(c.lookups, 1);
  EXPECT_EQ(read_version_cache()->last_error_unix, t + 300);

  // A nightly build on the stable channel is offered the stable release.
  c.answer = "0.62.1";
  // 0.62.1 is lower than the running nightly but is offered all the same, because the build's
  // channel differs from the selected one.
  EXPECT_TRUE(notice(t + 1000, "0.63.0-nightly.20250101.1").starts_with("\n✨ quv-driver v0.62.1 is available"));
}

// Whether the notice asks the feed, and which version it then offers, for
// caches that cannot stand for this build, or hold it back after a failure.
TEST(Check, BackgroundNoticeAsksTheFeedOnlyWhenTheCacheCannotAnswer) {
  const std::uint64_t t = 1767225600;
  // The caches name 0.64.0 or 0.61.0 while the scripted lookup answers 0.63.0, so the version
  // offered shows where it came from. In the last row the cache is 25600 seconds old, far from
  // fresh, but the failure 120 seconds ago bars a lookup, so 0.64.0 is offered.
  struct Case {
    const char* name;
    std::string cache;
    int lookups;
    std::string offered;  // empty: no notice
  } cases[] = {
      {"written by another build",
       R"({"last_checked_unix": 1767225000, "latest_version": "0.64.0", "checked_by_version": "0.62.0"})", 1, "0.63.0"},
      {"its latest is older than this build",
       R"({"last_checked_unix": 1767225000, "latest_version": "0.61.0", "checked_by_version": "0.62.1"})", 1, "0.63.0"},
      {"held back after a failure, the stale cache still answers",
       R"({"last_checked_unix": 1767200000, "last_error_unix": 1767225480, "latest_version": "0.64.0",
           "checked_by_version": "0.62.1"})",
       0, "0.64.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Checker for each case starts with its own home and a zero counter, so no cache or
    // count carries over.
    Checker checker;
    checker.cache(c.cache);
    std::ostringstream err;
    run_background_update_check(checker.at(t), err);
    EXPECT_EQ(checker.lookups, c.lookups);
    EXPECT_EQ(err.str().empty(), c.offered.empty());
    if (!c.offered.empty()) {
      EXPECT_TRUE(err.str().starts_with("\n✨ quv-driver v" + c.offered + " is available")) << err.str();
    }
  }
}

}  // namespace
}  // namespace quv::update
