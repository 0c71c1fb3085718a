/*
 * Checks how telemetry decides whether it may run, what it keeps on disk, what leaves the process,
 * and how a command is run in a marked child. Tests that touch files or the environment build a
 * TelemetryHome first and set variables and files through it, since the code under test finds its
 * home from them. Sending tests use Sink, which also points the endpoint at a scripted peer and
 * reads back the bodies that arrived. Sends go through a background writer, so those tests wait
 * for it before they count bodies; the lifecycle registration is checked as soon as its call
 * returns. Session and cap tests pass their own clock values where a time bound matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>

#include <boost/json/serialize.hpp>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/proc_copy.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "driver/telemetry/consent.hpp"
#include "driver/telemetry/delivery.hpp"
#include "driver/telemetry/events.hpp"
#include "driver/telemetry/sessions.hpp"
#include "driver/telemetry/state.hpp"
#include "driver/telemetry/telemetry_test_support.hpp"

namespace quv::telemetry {
namespace {

namespace stdfs = std::filesystem;
using boost::json::object;
using testing::ScriptedPeer;
using testing::TelemetryHome;
using testing::read;
using testing::write;

TEST(Consent, SourcesInPrecedence) {
  // One row is the whole input: the variables, the two files, and the state that must come out
  // with the name of the source that decided it.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string toml;  // ~/.quv/config.toml
    std::string json;  // config.json in the telemetry home
    TelemetryState want;
  };
  // Rows pit one source against another. DO_NOT_TRACK beats a driver variable that says true, and
  // its "no" still opts out, while " FALSE " and the empty value do not. An unreadable word such
  // as "maybe" passes the decision on to the next source, here QUV_TELEMETRY_ENABLED. A stored
  // false beats an "on" from QUV_TELEMETRY or the shared file but gives way to the driver's own
  // variable. A float 0.0, broken TOML and the JSON string "false" decide nothing, so the default
  // stands.
  const Case cases[] = {
      {{}, "", "", {true, "default"}},
      {{{"DO_NOT_TRACK", "1"}, {"QUV_DRIVER_RS_TELEMETRY_ENABLED", "true"}}, "", "", {false, "do_not_track"}},
      {{{"DO_NOT_TRACK", "no"}}, "", "", {false, "do_not_track"}},
      {{{"DO_NOT_TRACK", " FALSE "}}, "", "", {true, "default"}},
      {{{"DO_NOT_TRACK", ""}}, "", "", {true, "default"}},
      {{{"QUV_DRIVER_RS_TELEMETRY_ENABLED", "maybe"}, {"QUV_TELEMETRY_ENABLED", " OFF "}}, "", "",
       {false, "environment_compat"}},
      {{{"QUV_DRIVER_RS_TELEMETRY_ENABLED", "on"}}, "", R"({"telemetry_enabled": false})", {true, "environment"}},
      {{{"QUV_TELEMETRY", "enabled"}}, "", R"({"telemetry_enabled": false})", {false, "persisted"}},
      {{{"QUV_TELEMETRY", "0"}}, "", "", {false, "environment_shared"}},
      {{}, "[telemetry]\nenabled = \"Disabled\"\n", "", {false, "shared_config"}},
      {{}, "telemetry = { enabled = 0 }\n", "", {false, "shared_config"}},
      {{}, "[telemetry]\nenabled = true\n", R"({"telemetry_enabled": false})", {false, "persisted"}},
      {{}, "[telemetry]\nenabled = 0.0\n", "", {true, "default"}},
      {{}, "[telemetry\nenabled = false\n", "", {true, "default"}},
      {{}, "", R"({"telemetry_enabled": "false"})", {true, "default"}},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so a row's variables and files are set up on a home of its own and
    // not on the previous row's.
    TelemetryHome home;
    for (const auto& [k, v] : c.env) home.env.set(k, v);
    // An empty text writes no file at all, so those rows test a missing file and not an empty one.
    if (!c.toml.empty()) write(home.dir.path() / ".quv" / "config.toml", c.toml);
    if (!c.json.empty()) write(home.driver() / "config.json", c.json);
    // The source is compared along with the answer: a right answer reached through the wrong
    // source fails too.
    EXPECT_EQ(telemetry_enabled_state(), c.want) << c.toml << c.json;
  }
}

TEST(Consent, SharedConfigLocation) {
  TelemetryHome home;
  write(home.dir.path() / "q" / "config.toml", "[telemetry]\nenabled = false\n");
  // QUV_HOME names the folder that holds config.toml itself; no ".quv" is added below it.
  home.env.set("QUV_HOME", (home.dir.path() / "q").string());
  EXPECT_EQ(telemetry_enabled_state().source, "shared_config");
  // A value of blanks counts as unset, so the path falls back to ".quv" under HOME.
  home.env.set("QUV_HOME", "  ");
  EXPECT_EQ(shared_config_path(), home.dir.path() / ".quv" / "config.toml");
  // With HOME empty there is no shared path, and USERPROFILE does not stand in for it even though
  // it names a real folder.
  home.env.set("HOME", "").set("USERPROFILE", home.dir.path().string());
  EXPECT_EQ(shared_config_path(), std::nullopt);
  // Nor does the driver's own state land in the working folder.
  EXPECT_EQ(telemetry_home(), std::nullopt);
  // Storing a preference without a home must fail with a message, not write to a relative path.
  const auto refused = persist_telemetry_enabled(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "home directory is unavailable");
}

TEST(Consent, PersistKeepsOtherSettings) {
  TelemetryHome home;
  ASSERT_TRUE(persist_telemetry_enabled(false));
  // The exact bytes are fixed: two spaces of indent and no newline at the end.
  EXPECT_EQ(read(home.driver() / "config.json"), "{\n  \"telemetry_enabled\": false\n}");
  // "zeta" stands before "cursor" here and comes out last, so the rewrite sorts the keys, and it
  // carries the nested object over whole.
  write(home.driver() / "config.json", R"({"zeta": 1, "cursor": {"theme": "x"}})");
  ASSERT_TRUE(persist_telemetry_enabled(true));
  EXPECT_EQ(read(home.driver() / "config.json"),
            "{\n  \"cursor\": {\n    \"theme\": \"x\"\n  },\n  \"telemetry_enabled\": true,\n  \"zeta\": 1\n}");
  // A file that does not parse is refused and left byte for byte as it was; writing a fresh object
  // over it would lose whatever settings the user had there.
  write(home.driver() / "config.json", "{broken");
  auto refused = persist_telemetry_enabled(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "telemetry config is not a JSON object");
  EXPECT_EQ(read(home.driver() / "config.json"), "{broken");
  // Exactly one entry, config.json, may remain after two stores and one refusal, so a leftover
  // lock file in this folder would fail the test as well.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(home.driver()), stdfs::directory_iterator()), 1)
      << "no temporary is left behind";
}

// A file rewritten in place to the same size within one tick of file
// times keeps its identity; the change must still count at the next ask.
TEST(Consent, AnOptOutWrittenOverAFreshFileIsSeen) {
  TelemetryHome home;
  const auto config = home.driver() / "config.json";
  // The stream is a temporary that closes at the end of its statement, so the text is on file
  // before the times are set; a later flush would move the modification time again. The lambda
  // returns void because a fatal assertion leaves through a plain return.
  const auto rewrite = [&](std::string_view text, const timespec& when) {
    std::ofstream(config, std::ios::trunc) << text;  // in place: the same inode
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), times, 0), 0);
  };
  stdfs::create_directories(home.driver());
  // A time that has not settled yet.
  const timespec fresh{::time(nullptr) + 10, 0};
  // Both texts are 27 bytes long: "true" with a blank before it and "false" without one. Size,
  // inode and modification time therefore match after the second write, and a cache keyed on those
  // three alone would go on answering true.
  rewrite(R"({"telemetry_enabled": true})", fresh);
  // This ask is part of the setup too: it gives a cache the chance to remember the old answer
  // before the file changes.
  EXPECT_EQ(telemetry_enabled_state(), (TelemetryState{true, "persisted"}));
  rewrite(R"({"telemetry_enabled":false})", fresh);
  EXPECT_EQ(telemetry_enabled_state(), (TelemetryState{false, "persisted"}));
}

// Only the one character "1" declares an embedding host.
TEST(Consent, ExecutionModeIsEmbeddedOnlyForOne) {
  TelemetryHome home;
  // The value is compared as it stands. Blanks are not trimmed and "true" is no synonym, unlike
  // the consent variables, where " OFF " is understood.
  const std::pair<const char*, std::string_view> cases[] = {
      {"1", "embedded"}, {"1 ", "standalone"}, {" 1", "standalone"}, {"true", "standalone"}, {"", "standalone"}};
  for (const auto& [value, mode] : cases) {
    home.env.set("QUV_DRIVER_EMBEDDED", value);
    EXPECT_EQ(telemetry_execution_mode(), mode) << '"' << value << '"';
  }
  // The unset variable is tried apart from the empty one in the table; both mean standalone.
  home.env.unset("QUV_DRIVER_EMBEDDED");
  EXPECT_EQ(telemetry_execution_mode(), "standalone");
}

TEST(State, VersionsMarkersAndRetry) {
  // Six characters and 59 more make 65, one past the limit of 64.
  const std::string too_long = "1.2.3-" + std::string(59, 'a');
  // The refused forms fail for different reasons: two numbers instead of three, a "+", an empty
  // pre-release, an empty part between two dots, seven digits in one number, and the length.
  const std::pair<std::string, std::optional<std::string>> versions[] = {
      {" v1.2.3 ", "1.2.3"},  {"1.2.3-beta.1", "1.2.3-beta.1"}, {"1.2", std::nullopt},
      {"1.2.3+build", std::nullopt}, {"1.2.3-", std::nullopt},   {"1.2.3-a..b", std::nullopt},
      {"1234567.0.0", std::nullopt}, {too_long, std::nullopt}};
  for (const auto& [text, want] : versions) EXPECT_EQ(normalize_release_version(text), want) << text;

  TelemetryHome home;
  // The plus sign, both slashes and the blank fall out, while the dots stay: "1.2.3+b/../x y"
  // becomes "1.2.3b..xy". With the slashes gone the two dots are plain characters inside one file
  // name and cannot lead out of the folder.
  EXPECT_EQ(release_marker_path("1.2.3+b/../x y"), home.driver() / ".release_installed" / "1.2.3b..xy");
  // A version with no usable character leaves an empty name, so the path is the marker folder with
  // a trailing separator; it still has a value.
  EXPECT_EQ(release_marker_path("/"), home.driver() / ".release_installed" / "");

  // The moment is passed in, so both ends of the window can be hit to the second.
  const std::int64_t now = 1767225600;
  // The window is open at its start and closed at its end: now itself is over, now + 900 holds,
  // now + 901 does not. The upper bound keeps a stored moment from holding sends back longer than
  // one full back-off. A leading plus is read as part of the number, and a text that is no number
  // means no back-off.
  const std::pair<std::string, bool> retries[] = {
      {std::to_string(now + 900), true}, {"+" + std::to_string(now + 900), true}, {std::to_string(now + 901), false},
      {std::to_string(now), false},       {"soon", false}};
  for (const auto& [text, active] : retries) {
    write(home.driver() / ".telemetry_retry_after", text);
    EXPECT_EQ(retry_after_active(now), active) << text;
  }
  // A clock before 1970 has no Unix second to start a back-off from.
  const auto epoch = std::chrono::system_clock::time_point{};
  EXPECT_EQ(unix_seconds(epoch + std::chrono::seconds(90)), 90);
  // Second 0 is a valid moment and must differ from having none, so callers have to test the
  // optional and not the number.
  EXPECT_EQ(unix_seconds(epoch), 0);
  EXPECT_EQ(unix_seconds(epoch - std::chrono::seconds(1)), std::nullopt);

  // An empty home override counts as unset.
  home.env.set("QUV_DRIVER_TELEMETRY_HOME", "");
  EXPECT_EQ(telemetry_home(), home.driver());
}

// The identity and the installation marker of the older home move in once;
// what the current home already holds wins, and other files stay behind.
TEST(State, TheOlderHomesIdentityMovesInOnce) {
  TelemetryHome home;
  const auto legacy = home.dir.path() / ".quv-driver-rs";
  const std::string old_id = "0ab1c2d3-0000-4000-8000-000000000000";
  write(legacy / ".telemetry_id", old_id);
  write(legacy / ".installation_recorded", "1");
  // Asking for the identity is what starts the move; no separate call is needed.
  EXPECT_EQ(telemetry_identity()->id, old_id);
  EXPECT_EQ(read(home.driver() / ".telemetry_id"), old_id);
  EXPECT_TRUE(stdfs::exists(home.driver() / ".installation_recorded"));
  // Both files have left the older home, and the emptied folder goes with them.
  EXPECT_FALSE(stdfs::exists(legacy));

  // The current home holds an identity by now, so this second one stays where it is and the first
  // id is still returned.
  write(legacy / ".telemetry_id", "1b2c3d4e-0000-4000-8000-000000000000");
  write(legacy / "other", "x");
  EXPECT_EQ(telemetry_identity()->id, old_id);
  EXPECT_TRUE(stdfs::exists(legacy / ".telemetry_id"));
  EXPECT_TRUE(stdfs::exists(legacy / "other"));

  // With the home named explicitly nothing is moved.
  const auto elsewhere = home.dir.path() / "elsewhere";
  // The default home's identity is removed first, so that a move from the older home would show:
  // with the home named explicitly, the file must not come back here.
  stdfs::remove(home.driver() / ".telemetry_id");
  home.env.set("QUV_DRIVER_TELEMETRY_HOME", elsewhere.string());
  // Neither home's old id is used; the named folder gets an identity of its own.
  EXPECT_NE(telemetry_identity()->id, "1b2c3d4e-0000-4000-8000-000000000000");
  EXPECT_TRUE(stdfs::exists(legacy / ".telemetry_id"));
  EXPECT_FALSE(stdfs::exists(home.driver() / ".telemetry_id"));
}

// The registration looks for the marker of the version it registers; the
// status always speaks of the program's own version.
TEST(State, CompletionFollowsTheRegisteredVersionAndStatusTheOwnOne) {
  TelemetryHome home;
  EXPECT_FALSE(installation_complete());
  // The installation marker alone is not enough: completion needs it and the marker of the
  // registered version.
  write(home.driver() / ".installation_recorded", "1");
  EXPECT_FALSE(installation_complete());
  // With no override set the registered version is the program's own, which is 0.62.1 in these
  // tests.
  write(home.driver() / ".release_installed" / "0.62.1", "1");
  EXPECT_TRUE(installation_complete());
  // The leading "v" is dropped, so the marker looked for is "0.70.0". That one is missing, though
  // the program's own is still there for the status to find.
  home.env.set("QUV_DRIVER_RELEASE_VERSION", "v0.70.0");
  EXPECT_FALSE(installation_complete());
  EXPECT_TRUE(telemetry_status().release_installed);
  // The two release markers trade places, and both answers must flip: the registration is complete
  // and the status no longer sees its release.
  write(home.driver() / ".release_installed" / "0.70.0", "1");
  stdfs::remove(home.driver() / ".release_installed" / "0.62.1");
  EXPECT_TRUE(installation_complete());
  const auto status = telemetry_status();
  EXPECT_FALSE(status.release_installed);
  EXPECT_TRUE(status.installation_recorded);
  EXPECT_FALSE(status.identity_present);
  EXPECT_FALSE(stdfs::exists(home.driver() / ".telemetry_id"));  // the status never makes one
}

TEST(State, InstallChannelSources) {
  TelemetryHome home;
  EXPECT_EQ(resolve_install_channel(), "first_run");
  // Blanks and the newline around the stored word are trimmed away.
  write(home.driver() / ".telemetry_install_channel", " manual_binary \n");
  EXPECT_EQ(resolve_install_channel(), "manual_binary");
  // The capital letter makes this no known channel. A refused variable falls through to the file
  // and not straight to "first_run".
  home.env.set("QUV_DRIVER_INSTALL_CHANNEL", "Install_script");
  EXPECT_EQ(resolve_install_channel(), "manual_binary");
  home.env.set("QUV_DRIVER_INSTALL_CHANNEL", "update_apply");
  EXPECT_EQ(resolve_install_channel(), "update_apply");
}

TEST(State, InstallationPropertiesCarryTheChannelAndTheRegisteredVersion) {
  TelemetryHome home;
  // All rows share one home, so the row without a variable has to come first; later rows overwrite
  // the value before them. A refused version ("0.63" has two numbers, "+build" a plus sign) gives
  // the build's own version instead of an error.
  const std::pair<std::string, std::string> versions[] = {
      {"", "0.62.1"}, {" v0.63.0-rc.1 ", "0.63.0-rc.1"}, {"0.63", "0.62.1"}, {"0.63.0+build", "0.62.1"}};
  for (const auto& [env, want] : versions) {
    if (!env.empty()) home.env.set("QUV_DRIVER_RELEASE_VERSION", env);
    EXPECT_EQ(installation_properties("install_script"),
              (object{{"install_channel", "install_script"}, {"product_version", want}}))
        << env;
  }
}

TEST(State, ConcurrentFirstRunsAgreeOnOneIdentity) {
  TelemetryHome home;
  std::mutex m;
  std::vector<std::string> ids;
  // Eight threads ask at once in a home without an identity. Each puts its answer into the shared
  // list under the mutex, and the checks wait until the threads are through.
  velmoran::threads::run_shares("identity", 8, [&](unsigned) {
    auto id = telemetry_identity();
    std::lock_guard lock(m);
    // A failed ask is recorded as "none" rather than skipped. If all eight failed they would agree
    // with one another, and the comparison with the file would then catch it.
    ids.push_back(id ? id->id : "none");
  });
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_EQ(read(home.driver() / ".telemetry_id"), ids.front());
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(ids.front().size(), 36u);
  // A braced identity is kept as written; the status shows only its prefix.
  write(home.driver() / ".telemetry_id", "{0AB1C2D3-0000-4000-8000-000000000000}\n");
  // Braces and capitals stay, the newline at the end does not.
  EXPECT_EQ(telemetry_identity()->id, "{0AB1C2D3-0000-4000-8000-000000000000}");
  // Eight characters counting the brace: "{0AB1C2D", then the ellipsis.
  EXPECT_EQ(telemetry_status().identity_prefix, "{0AB1C2D…");
  // A preference is stored before the reset, to show afterwards that the reset leaves it alone.
  write(home.driver() / "config.json", R"({"telemetry_enabled": false})");
  write(home.driver() / ".installation_recorded", "1");
  ASSERT_TRUE(reset_identity());
  EXPECT_FALSE(stdfs::exists(home.driver() / ".telemetry_id"));
  EXPECT_FALSE(stdfs::exists(home.driver() / ".installation_recorded"));
  EXPECT_EQ(telemetry_enabled_state(), (TelemetryState{false, "persisted"}));
}

// reset-id waits for a registration under way, then erases the identity
// and every marker, here and in the older home, and keeps the preference.
TEST(State, ResetWaitsForTheRegistrationAndErasesEveryMarker) {
  TelemetryHome home;
  ASSERT_TRUE(persist_telemetry_enabled(false));
  ASSERT_TRUE(telemetry_identity());
  const auto legacy = home.dir.path() / ".quv-driver-rs";
  // The older home gets two of the files as well, since a reset that cleared the current home
  // alone would leave them for later.
  for (const auto& dir : {home.driver(), legacy}) {
    write(dir / ".telemetry_retry_after", "1");
    write(dir / ".telemetry_install_channel", "manual_binary");
  }
  write(home.driver() / ".installation_recorded", "1");
  write(home.driver() / ".release_installed" / "0.62.1", "1");

  // This thread plays the registration: as long as it keeps the descriptor, the reset has to wait.
  auto registering = acquire_lifecycle_lock(home.driver());
  ASSERT_TRUE(registering);
  std::atomic<bool> done = false;
  velmoran::Result<void> reset;
  // The reset needs a thread of its own, because called here it would wait for a lock this very
  // thread holds. Until the join the checks are EXPECT and not ASSERT: leaving the test with the
  // thread still joinable would end the process.
  std::thread resetting([&] {
    reset = reset_identity();
    done = true;
  });
  // Time enough for a reset that ignores the lock to finish and be noticed; the identity must
  // still be there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done) << "the reset waits for the lifecycle lock";
  EXPECT_TRUE(stdfs::exists(home.driver() / ".telemetry_id"));
  // Emptying the optional gives the lock up. It has to come before the join, which would otherwise
  // never return.
  registering.reset();
  resetting.join();
  // Read after the join, so the other thread's write to the result is finished.
  ASSERT_TRUE(reset) << reset.error().full();
  for (const auto& dir : {home.driver(), legacy}) {
    // All five names are checked in both homes, those never written there included.
    // ".release_installed" is a folder, so it must go together with the marker inside.
    for (const char* name : {".telemetry_id", ".installation_recorded", ".telemetry_retry_after",
                             ".telemetry_install_channel", ".release_installed"}) {
      EXPECT_FALSE(stdfs::exists(dir / name)) << (dir / name);
    }
  }
  EXPECT_EQ(telemetry_enabled_state(), (TelemetryState{false, "persisted"}));
}

TEST(Events, BodyMergesCommonProperties) {
  TelemetryHome home;
  // CI is present but empty, and the body must still say is_ci true.
  home.env.set("CI", "");
  // The caller's transport and os_family lose to the common values, but its product_version wins:
  // a lifecycle event has to name the version being registered, which can differ from the running
  // one.
  auto body = telemetry_event_body("quv_driver_release_installed",
                                   {{"transport", "spoofed"}, {"os_family", "x"}, {"product_version", "9.9.9"}},
                                   {"id-1", true}, EntryTransport::mcp_http);
  const auto& p = body.at("properties").as_object();
  EXPECT_EQ(p.at("transport"), "mcp_http");
  EXPECT_EQ(p.at("os_family"), "linux");
  EXPECT_EQ(p.at("product_version"), "9.9.9");
  EXPECT_EQ(p.at("is_ci"), true);
  EXPECT_EQ(p.at("$lib"), "quv-driver-rs");
  EXPECT_EQ(body.at("distinct_id"), "id-1");
  EXPECT_EQ(body.at("api_key").as_string().size(), 47u);
  auto unknown = telemetry_event_catalog("quv_driver_nope");
  ASSERT_FALSE(unknown);
  // The refusal lists the known events, so a mistyped name shows what could have been asked for;
  // the end of the message also fixes their order.
  EXPECT_TRUE(unknown.error().message.ends_with("quv_driver_update_apply_started, quv_driver_update_apply_completed"));
  EXPECT_EQ(telemetry_event_catalog("quv_driver_agent_session_started")->at("properties").at("transport"), "cli");
}

TEST(Events, ClosedVocabularies) {
  // Some names match anywhere in the text: "customized-agent" holds "zed" at the end of its first
  // word. The short "pi" must stand as a word, so "pi/1.0" counts and "pilot" does not. A missing
  // name is "unknown", an unrecognised one "other".
  const std::pair<std::optional<std::string_view>, const char*> clients[] = {
      {"Claude Desktop", "claude_code"}, {"customized-agent", "zed"}, {" PI ", "pi"}, {"pilot", "other"},
      {std::nullopt, "unknown"},          {"pi/1.0", "pi"}};
  for (const auto& [name, kind] : clients) EXPECT_EQ(classify_mcp_client_kind(name), kind);
  // Four digits pass and five do not, which lets the year of a date through as a major version but
  // no longer number.
  const std::pair<std::optional<std::string_view>, const char*> majors[] = {
      {"v2.1", "2"}, {"2025-06-18", "2025"}, {"12345", "unknown"}, {"beta", "unknown"}, {std::nullopt, "unknown"}};
  for (const auto& [text, token] : majors) EXPECT_EQ(version_major_token(text), token);
  // The longer name has to be tried before the shorter one, since "gpt-4o-mini" also begins with
  // "gpt-4". A model that was named but not recognised is "custom"; an empty name is "unknown".
  const std::pair<const char*, const char*> models[] = {
      {"GPT-4o-mini", "gpt_4o"}, {"gpt-4-turbo", "gpt_4"}, {"o3", "openai_o3"}, {"o3-mini", "openai_o3"},
      {"o5", "custom"},          {"gemini-2.5-pro", "gemini_pro"}, {"Claude-3-Opus", "claude_opus"}, {"", "unknown"}};
  for (const auto& [model, kind] : models) EXPECT_EQ(classify_reported_model(model), kind);
  EXPECT_EQ(classify_reported_provider(" Bedrock "), "amazon");
  EXPECT_EQ(classify_reported_provider("vertex"), "custom");
  EXPECT_EQ(cli_command_telemetry_name("list_tools"), "list_tools");
  EXPECT_EQ(cli_command_telemetry_name("channel"), "other");
  EXPECT_EQ(cli_operation_telemetry_name("update", "apply"), "apply");
  EXPECT_EQ(cli_operation_telemetry_name("config", "wipe"), "other");
  // A command without operations gives "not_applicable" whatever word follows, so the word itself
  // is not passed on.
  EXPECT_EQ(cli_operation_telemetry_name("status", "x"), "not_applicable");
  // Agent names are matched with their case, unlike client names.
  EXPECT_EQ(mcp_config_agent_telemetry_name("mcp_config", "Claude_Code"), "other");
  EXPECT_EQ(mcp_config_agent_telemetry_name("mcp_config", "claude_code"), "claude_code");
  EXPECT_EQ(startup_duration_bucket(100), "100_499ms");
  EXPECT_EQ(computer_action_of_tool("click"), "click");
  EXPECT_EQ(computer_action_of_tool("run_actions"), "run_steps");
  EXPECT_EQ(computer_action_of_tool("type_text_chars"), "type_text");
  // A name outside the list goes out as "other", so free text chosen by a caller does not reach an
  // event.
  EXPECT_EQ(computer_action_of_tool("my secret tool"), "other");
  // The error class outweighs the name: a call that ended as an unknown tool reports "other" even
  // though "click" is a known name.
  ToolCompletionRecord unknown{.tool_name = "click", .error_class = ErrorClass::unknown_tool};
  EXPECT_EQ(tool_completed_properties(unknown)->at("tool_name"), "other");
  // History reads give no properties at all, so there is nothing to send for them.
  EXPECT_FALSE(tool_completed_properties({.tool_name = "history_query"}));
}

// Only the protocol dates the driver knows go out; a client that reports
// nothing of its model leaves the reported values unknown.
TEST(Events, SessionStartedKeepsKnownProtocolsOnly) {
  McpSessionTelemetry session{.protocol_version = "2025-06-18", .client_name = "pi", .client_version = "1.2"};
  auto p = session_started_properties(session);
  EXPECT_EQ(p.at("protocol_version"), "2025-06-18");
  EXPECT_EQ(p.at("mcp_client"), "pi");
  EXPECT_EQ(p.at("mcp_client_version_major"), "1");
  for (const char* key : {"reported_provider", "reported_model", "reported_agent", "reported_agent_version_major"}) {
    EXPECT_EQ(p.at(key), "unknown") << key;
  }
  // One day off a known date: it has the right form, yet is replaced by "unknown" because it is
  // not on the list.
  session.protocol_version = "2025-06-19";
  session.reported = McpSessionTelemetry::Reported{.provider = "Anthropic", .model = "claude-sonnet-4"};
  p = session_started_properties(session);
  EXPECT_EQ(p.at("protocol_version"), "unknown");
  EXPECT_EQ(p.at("reported_provider"), "anthropic");
  EXPECT_EQ(p.at("reported_model"), "claude_sonnet");
}

TEST(Events, ToolEventsHaveAnHourlyCap) {
  ToolEventWindow window;
  // Starting ten hours past the clock's zero leaves room to step back before t0 further down.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(10);
  int admitted = 0;
  // admit gives a bool, added here as 0 or 1. The thousand calls span 999 seconds, well inside one
  // hour.
  for (int i = 0; i < 1000; ++i) admitted += window.admit(false, t0 + std::chrono::seconds(i));
  EXPECT_EQ(admitted, 1000);
  EXPECT_FALSE(window.admit(false, t0 + std::chrono::seconds(1000)));
  EXPECT_TRUE(window.admit(true, t0 + std::chrono::seconds(1001))) << "one priority event past the cap";
  // The place past the cap exists once per window; a second priority event is refused like the
  // rest.
  EXPECT_FALSE(window.admit(true, t0 + std::chrono::seconds(1002)));
  EXPECT_FALSE(window.admit(false, t0 - std::chrono::seconds(5))) << "a clock behind the start stays in the window";
  // Exactly one hour after the first event a new window begins, with its count back at zero.
  EXPECT_TRUE(window.admit(false, t0 + std::chrono::seconds(3600)));
}

// Events through the real sender into the capture sink.
struct Sink {
  // Declared before the peer, so it is built first and destroyed last; the constructor needs both.
  TelemetryHome home;
  ScriptedPeer peer{"capture_sink.mjs"};
  // The endpoint is set before a test can send anything, so events go to the peer from the first
  // one on.
  Sink() { home.env.set("QUV_DRIVER_TELEMETRY_ENDPOINT", peer.base()); }
  // Parses the bodies posted to "/capture/" afresh at each call, in the order the peer lists them.
  // Tests call it again after further sends and rely on that order.
  std::vector<object> bodies() {
    std::vector<object> out;
    for (const auto& r : peer.requests()) {
      if (r.at("url") == "/capture/") out.push_back(boost::json::parse(r.at("body").as_string()).as_object());
    }
    return out;
  }
};

TEST(Events, SessionSummaryReachesTheSink) {
  Sink sink;
  auto now = std::chrono::steady_clock::now();
  // Captures by reference, so moving `now` forward ages the session without waiting.
  auto clock = [&now] { return now; };
  auto sessions = make_agent_session_telemetry(clock);
  sessions->session_declared("s-secret-key", {.capture_scope = CaptureScope::window,
                                              .entry_transport = EntryTransport::mcp_stdio,
                                              .client_kind = TelemetryClientKind::mcp});
  // The same key declared again starts no second session. The first transport is the one reported,
  // and the second merely sets observed_multiple_transports.
  sessions->session_declared("s-secret-key", {.entry_transport = EntryTransport::mcp_http});
  const auto call = [&](std::string tool, bool action, bool ok, BrowserRefusalCode refusal = BrowserRefusalCode::none) {
    sessions->tool_activity(
        "s-secret-key",
        {.transport = EntryTransport::mcp_stdio,
         .computer_action = action,
         .modality = CallModality::window,
         .completion = {.tool_name = tool, .computer_action = action, .success = ok, .refusal_code = refusal}});
  };
  // Of these five calls start_session and history_query are not counted, which leaves three tools
  // for "1_4". The browser click failed with a refusal: it counts as one error and one refusal but
  // not as an action, so a single action remains.
  call("start_session", false, true);
  call("click", true, true);
  call("browser_click", true, false, static_cast<BrowserRefusalCode>(4));
  call("history_query", false, true);
  call("page", false, true);
  // Ten seconds is the lower edge of "10_59s".
  now += std::chrono::seconds(10);
  sessions->agent_session_ended("s-secret-key", EndReason::idle_timeout,
                                CursorEndState{.cursor_count = 3, .theme = 1, .outcome_observed = true});
  // Ending a key that was never declared sends nothing, which is why two bodies are awaited below
  // and not three.
  sessions->agent_session_ended("never-started", EndReason::explicit_end, std::nullopt);
  drain_pending_telemetry();
  ASSERT_TRUE(velmoran::time::poll_until([&] { return sink.bodies().size() == 2; }, std::chrono::seconds(10)));
  auto bodies = sink.bodies();
  // Arrival order is not relied on here. By name "ended" sorts before "started", so the summary is
  // bodies[0].
  std::sort(bodies.begin(), bodies.end(), [](const object& a, const object& b) {
    return a.at("event").as_string() < b.at("event").as_string();
  });
  const auto& ended = bodies[0].at("properties").as_object();
  EXPECT_EQ(bodies[0].at("event"), "quv_driver_agent_session_ended");
  const std::pair<const char*, boost::json::value> expected[] = {
      {"end_reason", "idle_timeout"},        {"duration_bucket", "10_59s"},
      {"tool_count_bucket", "1_4"},          {"computer_action_count_bucket", "1_4"},
      {"error_count_bucket", "1"},           {"browser_refusal_count_bucket", "1"},
      {"had_successful_computer_action", true}, {"used_browser", true},
      {"used_page", true},                   {"used_window_modality", true},
      {"cursor_theme", "custom"},            {"multi_cursor_bucket", "3_5"},
      {"cursor_outcome_observed", true},     {"observed_multiple_transports", true},
      {"client_kind", "mcp"},                {"capture_scope", "window"},
      {"transport", "mcp_stdio"}};
  for (const auto& [key, value] : expected) EXPECT_EQ(ended.at(key), value) << key;
  EXPECT_EQ(bodies[1].at("properties").at("concurrent_sessions_bucket"), "1");
  for (const auto& body : bodies) {
    EXPECT_EQ(boost::json::serialize(body).find("secret"), std::string::npos) << "no session key leaves the process";
  }
}

// The table holds 256 sessions: one more is neither announced nor summed
// up. Telemetry found off at a call drops that session's numbers for good.
TEST(Events, SessionTableIsBoundedAndForgetsWhatConsentDropped) {
  Sink sink;
  auto sessions = make_agent_session_telemetry();
  const auto key = [](int i) { return "s" + std::to_string(i); };
  // The bound is inclusive: 257 declarations, the last of which, number 256, finds the table full.
  for (int i = 0; i <= 256; ++i) sessions->session_declared(key(i), {});
  const auto call = [&](int i) {
    sessions->tool_activity(key(i), {.completion = {.tool_name = "click", .success = true}});
  };
  // Activity on the session that found no room must not let it in late, and ending it must give no
  // summary.
  call(256);
  sessions->agent_session_ended(key(256), EndReason::explicit_end, std::nullopt);

  // The call made while telemetry is off drops session 1. Turning it on again and calling once
  // more does not bring the session back, so ending it sends nothing.
  sink.home.env.set("QUV_DRIVER_RS_TELEMETRY_ENABLED", "0");
  call(1);
  sink.home.env.unset("QUV_DRIVER_RS_TELEMETRY_ENABLED");
  call(1);
  sessions->agent_session_ended(key(1), EndReason::explicit_end, std::nullopt);

  // The started events are sent before the ended ones are queued, so the two lots do not pile up
  // together.
  ASSERT_TRUE(wait_for_telemetry_writer(std::chrono::seconds(30)));
  // Session 1 is ended a second time here, again without an event: 256 sessions less the dropped
  // one make 255 summaries.
  for (int i = 0; i < 256; ++i) sessions->agent_session_ended(key(i), EndReason::explicit_end, std::nullopt);
  ASSERT_TRUE(wait_for_telemetry_writer(std::chrono::seconds(30)));
  std::map<std::string, int> started_by_bucket;
  int ended = 0;
  for (const auto& body : sink.bodies()) {
    if (body.at("event") == "quv_driver_agent_session_ended") ++ended;
    if (body.at("event") != "quv_driver_agent_session_started") continue;
    ++started_by_bucket[std::string(body.at("properties").at("concurrent_sessions_bucket").as_string())];
  }
  // The number of live sessions grows by one with each start: the first is "1", the second "2",
  // the third to fifth "3_5", and the sixth to the 256th make 251. They add up to 256, so the
  // 257th was not announced.
  const std::map<std::string, int> expected{{"1", 1}, {"2", 1}, {"3_5", 3}, {"gte_6", 251}};
  EXPECT_EQ(started_by_bucket, expected);
  EXPECT_EQ(ended, 255) << "neither the 257th session nor the one telemetry dropped is summed up";
}

// The summary's buckets at their bounds: bookkeeping calls count for
// nothing, history reads leave no trace, a refused action is no action (but
// is an error when it failed).
TEST(Events, SessionSummaryBucketsCountsAtTheirBounds) {
  Sink sink;
  const auto t0 = std::chrono::steady_clock::now();
  auto now = t0;
  auto sessions = make_agent_session_telemetry([&now] { return now; });
  const auto call = [&](const char* key, std::string tool, bool ok,
                        BrowserRefusalCode refusal = BrowserRefusalCode::none) {
    // "click" is the one tool in this test that is marked as an action.
    const bool action = tool == "click";
    sessions->tool_activity(
        key, {.computer_action = action,
              .completion = {.tool_name = tool, .computer_action = action, .success = ok, .refusal_code = refusal}});
  };
  for (const char* key : {"bookkeeping", "busy", "refused"}) sessions->session_declared(key, {});
  call("bookkeeping", "start_session", true);
  call("bookkeeping", "end_session", true);
  // The call comes over another transport, yet observed_multiple_transports must stay false: a
  // history read leaves not even that behind.
  sessions->tool_activity("bookkeeping", {.transport = EntryTransport::mcp_http,
                                          .completion = {.tool_name = "history_query", .success = true}});
  // The first five of a hundred clicks fail, which puts both counts exactly on the lower edge of
  // their top buckets, "gte_5" and "gte_100".
  for (int i = 0; i < 100; ++i) call("busy", "click", i >= 5);
  call("refused", "click", false, static_cast<BrowserRefusalCode>(4));
  // One second short of five minutes, the last that still falls into "1_4min".
  now = t0 + std::chrono::seconds(299);
  // The three sessions end for three different reasons, and those serve to tell the summaries
  // apart, since the bodies do not carry the session's key.
  sessions->agent_session_ended("bookkeeping", EndReason::explicit_end, std::nullopt);
  // Exactly thirty minutes, the first second of "gte_30min".
  now = t0 + std::chrono::seconds(1800);
  sessions->agent_session_ended("busy", EndReason::idle_timeout, std::nullopt);
  sessions->agent_session_ended("refused", EndReason::process_exit, std::nullopt);
  ASSERT_TRUE(wait_for_telemetry_writer(std::chrono::seconds(30)));

  std::map<std::string, object> ended_by_reason;
  for (const auto& body : sink.bodies()) {
    if (body.at("event") != "quv_driver_agent_session_ended") continue;
    const auto& p = body.at("properties").as_object();
    ended_by_reason[std::string(p.at("end_reason").as_string())] = p;
  }
  // Fatal, because the lookups below use operator[], which would put in an empty object for a
  // missing reason and then throw at the key.
  ASSERT_EQ(ended_by_reason.size(), 3u);
  struct Expected {
    const char* reason;
    const char* key;
    boost::json::value value;
  };
  // The busy session ended without a cursor state, which reads as an unknown theme and one cursor.
  // The refused click is one tool and one error but no action, and a refusal code on a tool that
  // is not a browser tool does not count as a browser refusal.
  const Expected cases[] = {
      {"explicit", "duration_bucket", "1_4min"},
      {"explicit", "tool_count_bucket", "0"},
      {"explicit", "computer_action_count_bucket", "0"},
      {"explicit", "had_successful_tool", false},
      {"explicit", "observed_multiple_transports", false},
      {"idle_timeout", "duration_bucket", "gte_30min"},
      {"idle_timeout", "tool_count_bucket", "gte_100"},
      {"idle_timeout", "computer_action_count_bucket", "gte_100"},
      {"idle_timeout", "error_count_bucket", "gte_5"},
      {"idle_timeout", "had_successful_computer_action", true},
      {"idle_timeout", "cursor_theme", "unknown"},
      {"idle_timeout", "multi_cursor_bucket", "1"},
      {"process_exit", "tool_count_bucket", "1_4"},
      {"process_exit", "computer_action_count_bucket", "0"},
      {"process_exit", "error_count_bucket", "1"},
      {"process_exit", "browser_refusal_count_bucket", "0"},
      {"process_exit", "had_successful_computer_action", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ended_by_reason[c.reason].at(c.key), c.value) << c.reason << " " << c.key;
}

// Every event queued at once reaches the sink, in batches of the one
// writer: no thread per event.
TEST(Events, ManyEventsLeaveThroughOneWriter) {
  Sink sink;
  constexpr int kEvents = 100;
  for (int i = 0; i < kEvents; ++i) {
    // The number in each event tells it apart from the others once it has arrived.
    spawn_telemetry_sender("quv_driver_mcp_tool_completed", {{"n", i}}, EntryTransport::mcp_stdio);
  }
  // Counts this process's threads by name through /proc, so it works on Linux alone. The kernel
  // ends the name in "comm" with a newline, hence the one in the comparison.
  const auto senders = [] {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (read(task.path() / "comm") == "quv-telemetry\n") ++n;
    }
    return n;
  };
  EXPECT_LE(senders(), 2) << "the writer and its name resolver";
  ASSERT_TRUE(wait_for_telemetry_writer(std::chrono::seconds(20)));
  // A hundred distinct numbers mean that no event was lost on the way.
  std::set<std::int64_t> seen;
  for (const auto& body : sink.bodies()) seen.insert(body.at("properties").at("n").to_number<std::int64_t>());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
  EXPECT_LE(senders(), 2);
}

// A refusal from the endpoint is told once, on the debug writer, and goes
// nowhere else: no retry, nothing for the caller.
TEST(Events, ARefusedSendIsOneDebugLine) {
  Sink sink;
  sink.home.env.set("QUV_DRIVER_RS_TELEMETRY_DEBUG", "1");
  // The peer still records the request it refuses, so the send can be counted afterwards.
  sink.peer.route("POST /capture/", R"({"status": 429})");
  ::testing::internal::CaptureStderr();
  spawn_telemetry_sender("quv_driver_mcp_tool_completed", {{"n", 1}}, EntryTransport::mcp_stdio);
  // The writer prints the line, so the captured text may be taken only once the writer is through.
  ASSERT_TRUE(wait_for_telemetry_writer(std::chrono::seconds(20)));
  // The whole of stderr is compared: a second line, as from another attempt, would fail.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[telemetry] quv_driver_mcp_tool_completed failed: the capture endpoint answered HTTP 429\n");
  EXPECT_EQ(sink.bodies().size(), 1u);
}

TEST(Events, LifecycleRegistrationAndRetry) {
  Sink sink;
  sink.home.env.set("QUV_DRIVER_RS_TELEMETRY_DEBUG", "1");
  sink.peer.route("POST /capture/", R"({"status": 500})");
  ::testing::internal::CaptureStderr();
  // No wait follows this call, because the registration has done its sending and its files by the
  // time it returns.
  record_install_lifecycle(sink.home.driver());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[telemetry] quv_driver_installation_registered returned 500; marker not written\n");
  EXPECT_EQ(sink.bodies().size(), 1u) << "the release event waits for the installation";
  const auto retry = std::stoll(read(sink.home.driver() / ".telemetry_retry_after"));
  // The clock is read again after the call, so a few seconds of difference are allowed.
  EXPECT_NEAR(static_cast<double>(retry), static_cast<double>(*unix_now() + 900), 5);
  EXPECT_FALSE(stdfs::exists(sink.home.driver() / ".installation_recorded"));

  // Brings back the peer's normal answer and clears its record: the two bodies counted below both
  // belong to the next call.
  sink.peer.reset();
  write(sink.home.driver() / ".telemetry_install_channel", "install_script");
  // The retry-after file from the failure is still there, 900 seconds ahead, and this call sends
  // all the same; it does not look at the back-off itself.
  record_install_lifecycle(sink.home.driver());
  auto bodies = sink.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].at("event"), "quv_driver_installation_registered");
  EXPECT_EQ(bodies[1].at("event"), "quv_driver_release_installed");
  EXPECT_EQ(bodies[1].at("properties").at("install_channel"), "install_script");
  EXPECT_TRUE(installation_complete());
  // Success clears the back-off and the channel file, so the stored channel does not carry over to
  // a later release.
  EXPECT_FALSE(stdfs::exists(sink.home.driver() / ".telemetry_retry_after"));
  EXPECT_FALSE(stdfs::exists(sink.home.driver() / ".telemetry_install_channel"));
  record_install_lifecycle(sink.home.driver());
  EXPECT_EQ(sink.bodies().size(), 2u) << "both markers present: nothing is sent";

  // A new release of a registered installation sends its own event alone.
  sink.home.env.set("QUV_DRIVER_RELEASE_VERSION", "0.63.0");
  record_install_lifecycle(sink.home.driver());
  bodies = sink.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2].at("event"), "quv_driver_release_installed");
  EXPECT_EQ(bodies[2].at("properties").at("product_version"), "0.63.0");
  // Each registered version has its own marker file, so a new one does not replace the one before.
  EXPECT_TRUE(stdfs::is_regular_file(sink.home.driver() / ".release_installed" / "0.63.0"));
}

TEST(Wrapper, RunsTheCommandInAMarkedChildAndGivesHowItEnded) {
  // With another thread the wrapper would start this test program again.
  if (velmoran::proc::thread_count() != 1) GTEST_SKIP() << "needs a process of one thread, as ctest runs it";
  TelemetryHome home;
  home.env.set("QUV_TELEMETRY", "0");  // no worker process
  // The first command gives 5 in the marked child and 50 anywhere else, so the status also proves
  // where it ran. The second kills its own process with a signal that cannot be caught; the
  // wrapper reports it as a shell would, 128 + 9 = 137.
  const struct {
    const char* what;
    std::function<int()> command;
    int status;
  } cases[] = {
      {"returned", [] { return is_wrapper_child() ? 5 : 50; }, 5},
      {"died", [] { return ::raise(SIGKILL); }, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    // The filter excludes every test: should this program be started again with these arguments,
    // it would run none of them and not come back here.
    auto status = run_cli_wrapper({"--gtest_filter=-*"}, CliCompletion{.command = "call"}, c.command);
    ASSERT_TRUE(status) << c.what;
    EXPECT_EQ(*status, c.status) << c.what;
  }
  EXPECT_FALSE(is_wrapper_child()) << "only the child is marked";
}

TEST(Wrapper, TheChildsMarkIsATruthWord) {
  TelemetryHome home;
  // Case does not matter, and a word that is not understood means no child, as do the empty value
  // and "0". This is looser than QUV_DRIVER_EMBEDDED, where nothing but "1" counts.
  for (const auto& [word, child] : {std::pair{"1", true}, {"TRUE", true}, {"on", true}, {"0", false}, {"no", false},
                                     {"", false}, {"x", false}}) {
    home.env.set("QUV_DRIVER_CLI_TELEMETRY_CHILD", word);
    EXPECT_EQ(is_wrapper_child(), child) << '"' << word << '"';
  }
}

}  // namespace
}  // namespace quv::telemetry
