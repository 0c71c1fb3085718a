/*
 * Drives the set_config and get_config tools against a temporary home folder, then checks the
 * answer, the saved config.json and the running state. A Home value builds both tools over the
 * same shared cells. Cursor settings go to the file and into process-wide overlay state, while
 * capture settings live in a cell and are saved as well. The tables run their rows in order
 * against one Home, so a row's result depends on the rows above it. Other tests make saving fail
 * or let writers overlap.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/test_support.hpp"
#include "driver/config/config_tools.hpp"
#include "driver/config/cursor_settings.hpp"
#include "driver/cursor/overlay/cursor_options.hpp"
#include "driver/cursor/overlay/motion_defaults.hpp"
#include "driver/snapshots/tool_test_support.hpp"

namespace quv::config {
namespace {

namespace fs = std::filesystem;
using boost::json::object;

// A temporary HOME for one test, the file the writers keep there, and the
// tools over a fresh runtime's cells.
struct Home {
  velmoran::test_support::TempDir dir;
  snapshots::testing::ToolCaller caller;
  // Members are built in declaration order, so `parts` has to stand before `set` and `get`. Each
  // tool gets a copy, but its shared pointers lead to the same two cells the tests look at.
  ConfigToolParts parts{std::make_shared<engine::CaptureSettingsCell>(),
                        std::make_shared<cursor::overlay::CursorRegistry>()};
  std::unique_ptr<engine::DriverTool> set = make_set_config_tool(parts);
  std::unique_ptr<engine::DriverTool> get = make_get_config_tool(parts);

  // Runs after the members, so the tools already exist when HOME is set. That works because the
  // path is looked up during a call, which the test that unsets HOME relies on too.
  Home() { ::setenv("HOME", dir.path().c_str(), 1); }
  // These settings go through free functions and outlive the tools. Without the reset, a verbose
  // badge or the guard mode would carry over into the next test run in the same process.
  ~Home() {
    cursor::overlay::set_badge_mode(cursor::overlay::BadgeMode::minimal);
    cursor::overlay::set_cursor_options({});
    cursor::overlay::set_saved_motion_defaults({});
    engine::set_fast_path_mode(engine::FastPathMode::off);
  }
  [[nodiscard]] fs::path file() const { return dir.path() / ".quv-driver" / "config.json"; }
  [[nodiscard]] std::string text() const { return velmoran::fs::read_file(file())->value_or(""); }
  // What Python writes for the same document: the files must be equal.
  [[nodiscard]] std::string python_form() const {
    int status = 0;
    return velmoran::test_support::run_with_input(
        "/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), indent=2, "
        "sort_keys=True, ensure_ascii=False))'",
        text(), status);
  }
  engine::ToolResult set_config(std::string_view args) { return caller.call(*set, args); }
  engine::ToolResult get_config(std::string_view args = "{}") { return caller.call(*get, args); }
};

std::string message(const engine::ToolResult& r) { return r.error() ? *r.first_text() : "ok"; }

TEST(CursorSettings, WritersStoreWhatTheyCheck) {
  struct Case {
    const char* args;
    const char* outcome;  // "ok" or the error text
    const char* file;     // the cursor section afterwards ("" when none)
  };
  // Rows build on each other. `dubins` is accepted and stored as `classic`, and `Magnetic` after
  // it is refused, so that row still expects `classic`. Resetting `cursor.motion` then removes the
  // last saved key and the cursor section with it, hence the empty string.
  const Case cases[] = {
      {R"({"cursor.motion.style":"magnetic"})", "ok", R"({"motion":{"style":"magnetic"}})"},
      {R"({"cursor.motion.style":"dubins"})", "ok", R"({"motion":{"style":"classic"}})"},
      {R"({"cursor.motion.style":"Magnetic"})",
       "unknown cursor motion style `Magnetic`; expected one of signature_arc, spring_settle, magnetic, comet_swoop, "
       "adaptive, classic",
       R"({"motion":{"style":"classic"}})"},
      {R"({"cursor.motion":"default"})", "ok", ""},
      {R"({"cursor.motion":"on"})",
       "cursor.motion can only be reset (null or `default`); set cursor.motion.style, cursor.motion.timing or "
       "cursor.motion.effects.<trail|glow|magnet|ripple|squish> instead",
       ""},
      {R"({"cursor.motion.effects.glow":false})", "ok", R"({"motion":{"effects":{"glow":false}}})"},
      {R"({"cursor.motion.effects.glow":"default"})", "ok", ""},
      {R"({"cursor.motion.effects.sparkle":"on"})",
       "unknown cursor effect `sparkle`; expected trail, glow, magnet, ripple, squish", ""},
      {R"({"cursor.motion.effects.sparkle":3})", "cursor.motion.effects.sparkle must be on, off or default, got 3",
       ""},
      {R"({"cursor.float":"off","cursor.rotate":" LEAN "})", "ok", R"({"float":false,"rotate":"lean"})"},
      {R"({"cursor.float":"Off"})", R"(cursor.float must be on, off or default, got "Off")",
       R"({"float":false,"rotate":"lean"})"},
      {R"({"cursor.badges":"Verbose"})", "ok", R"({"badges":"verbose","float":false,"rotate":"lean"})"},
      {R"({"cursor.badges":1})", "cursor.badges must be a string, got 1",
       R"({"badges":"verbose","float":false,"rotate":"lean"})"},
      {R"({"cursor.motion.style":"magnetic","cursor.motion.timing":"calm"})", "ok",
       R"({"badges":"verbose","float":false,"motion":{"style":"magnetic","timing":"calm"},"rotate":"lean"})"},
      {R"({"cursor.marks":"maybe"})", R"(cursor.marks must be on, off or default, got "maybe")",
       R"({"badges":"verbose","float":false,"motion":{"style":"magnetic","timing":"calm"},"rotate":"lean"})"},
  };
  Home home;
  for (const auto& c : cases) {
    EXPECT_EQ(message(home.set_config(c.args)), c.outcome) << c.args;
    const auto doc = boost::json::parse(home.text().empty() ? "{}" : home.text()).as_object();
    const auto* cursor = doc.if_contains("cursor");
    EXPECT_EQ(cursor ? velmoran::json::serialize(*cursor) : "", c.file) << c.args;
    if (!home.text().empty()) {
      EXPECT_EQ(home.text(), home.python_form()) << c.args;
    }
  }
  // The running overlay took each saved setting.
  EXPECT_EQ(cursor::overlay::badge_mode(), cursor::overlay::BadgeMode::verbose);
  EXPECT_FALSE(cursor::overlay::cursor_options().float_on);
  EXPECT_EQ(cursor::overlay::saved_motion_defaults().timing, cursor::motion::MotionTiming::calm);
}

TEST(SetConfig, KnownFieldsCaptureSettingsAndTheFastPath) {
  Home home;
  struct Case {
    const char* args;
    const char* outcome;
  };
  // A wrong type or a negative dimension is passed over as if the key were absent, and the retired
  // `cursor.marks` does not count as known. `fast_path` is stricter and names the bad value, null
  // included. In the last row the 900 is applied before the bad `fast_path` ends the call, so it
  // stays.
  const Case cases[] = {
      {"{}", "set_config did not contain a known field."},
      {"[]", "set_config did not contain a known field."},
      {R"({"cursor.marks":"off"})", "set_config did not contain a known field."},
      {R"({"capture_mode":3})", "set_config did not contain a known field."},
      {R"({"max_image_dimension":-1})", "set_config did not contain a known field."},
      {R"({"capture_mode":"som"})", "ok"},
      {R"({"fast_path":"GUARD"})", "ok"},
      {R"({"fast_path":2})", "fast_path must be one of off, shadow, guard, on (got 2)"},
      {R"({"fast_path":null})", "fast_path must be one of off, shadow, guard, on (got null)"},
      {R"({"max_image_dimension":900,"fast_path":"bogus"})",
       R"(fast_path must be one of off, shadow, guard, on (got "bogus"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(home.set_config(c.args)), c.outcome) << c.args;
  EXPECT_EQ(home.parts.capture_settings->get(), (engine::CaptureSettings{"som", 900}));
  EXPECT_EQ(engine::fast_path_mode(), engine::FastPathMode::guard);
  EXPECT_EQ(engine::read_capture_settings(), (engine::CaptureSettings{"som", 900}));  // saved

  // A boolean true means `on`, and an unknown key next to a known one does not fail the call.
  // `agent_cursor` reads enabled because set_config reports true while no cursor is registered;
  // get_config reports false in the same state.
  const auto r = home.set_config(R"({"fast_path":true,"unknown":1})");
  ASSERT_FALSE(r.error()) << *r.first_text();
  EXPECT_EQ(*r.first_text(),
            "✅ {\n  \"agent_cursor\": {\n    \"enabled\": true\n  },\n  \"capture_mode\": \"som\",\n  \"fast_path\": "
            "\"on\",\n  \"max_image_dimension\": 900,\n  \"platform\": \"linux\",\n  \"schema_version\": 1,\n  "
            "\"source_sha\": null,\n  \"version\": \"0.62.1\"\n}");
  // The retired key turns the whole call away before a field is applied, so the `ax` sent along
  // with it must not replace `som`.
  const auto retired = home.set_config(R"({"capture_scope":"window","capture_mode":"ax"})");
  EXPECT_EQ(retired.refusal_code().value_or(retired.structured->at("code").as_string().c_str()), "config_key_retired");
  EXPECT_EQ(home.parts.capture_settings->get().capture_mode, "som");

  // Saved as given above 32 bits; the daemon runs with what the next start reads from it.
  const auto wide = home.set_config(R"({"max_image_dimension":4294967296})");
  ASSERT_FALSE(wide.error()) << *wide.first_text();
  // 4294967296 is 2^32, one more than a 32-bit value can hold, so the running value falls back to
  // the default 1568 while the file keeps the number as sent.
  EXPECT_EQ(wide.structured->at("max_image_dimension").to_number<std::uint64_t>(), 1568u);
  EXPECT_EQ(boost::json::parse(home.text()).at("max_image_dimension").to_number<std::uint64_t>(), 4294967296u);
  EXPECT_EQ(engine::read_capture_settings(), home.parts.capture_settings->get());
}

TEST(SetConfig, WithoutAHomeRunsButCannotSave) {
  Home home;
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  // The dimension is changed in memory first and saved second, so a failed save still answers as a
  // success with 640 in force.
  const auto r = home.set_config(R"({"max_image_dimension":640})");
  ASSERT_FALSE(r.error()) << *r.first_text();
  EXPECT_EQ(home.parts.capture_settings->get().max_image_dimension, 640u);
  // The answer says the value runs unsaved, and why.
  EXPECT_EQ(r.structured->at("not_saved"),
            "max_image_dimension applies until the driver stops but was not saved: $HOME is not set; mend that and set "
            "it again");
  EXPECT_NE(r.first_text()->find("\"not_saved\": "), std::string::npos);
  EXPECT_EQ(message(home.set_config(R"({"cursor.halo":"off"})")), "$HOME is not set");
  // The report still comes, the cursor section at its defaults.
  const auto got = home.get_config();
  ASSERT_FALSE(got.error()) << *got.first_text();
  EXPECT_EQ(velmoran::json::serialize(got.structured->at("cursor")),
            R"({"badges":"minimal","float":true,"halo":true,"motion":{"effects":{},"style":"signature_arc","timing":"steady"},"rotate":"heading"})");
  EXPECT_EQ(got.structured->at("max_image_dimension"), 640);
}

TEST(SetConfig, ConcurrentCursorKeysAllLand) {
  Home home;
  // Each key touches a different part of the same cursor section. Four rounds of five give 20
  // calls, and a writer that read the file before another one finished would drop that one's key
  // when it wrote back.
  const char* keys[] = {R"({"cursor.float":"off"})", R"({"cursor.halo":"off"})", R"({"cursor.rotate":"lean"})",
                        R"({"cursor.badges":"off"})", R"({"cursor.motion.style":"adaptive"})"};
  std::vector<std::future<std::string>> calls;
  for (int round = 0; round < 4; ++round) {
    for (const char* k : keys) {
      // The async policy gives a call its own thread; the default policy could put it off until
      // `get` and run the calls one by one. `k` is copied because the loop variable changes, while
      // `home` outlives the futures.
      calls.push_back(std::async(std::launch::async, [&home, k] {
        snapshots::testing::ToolCaller caller;
        return message(caller.call(*home.set, k));
      }));
    }
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), "ok");
  const auto cursor = boost::json::parse(home.text()).at("cursor");
  EXPECT_EQ(velmoran::json::serialize(cursor),
            R"({"badges":"off","float":false,"halo":false,"motion":{"style":"adaptive"},"rotate":"lean"})");
}

// Root writes into a read-only folder: as root the test runs itself again
// as an ordinary user.
TEST(SetConfig, AFailedWriteKeepsTheFile) {
  if (::geteuid() == 0) {
    int status = 0;
    // Resolved here because /proc/self names whichever process opens it: passed on as it is, the
    // link would lead setpriv to its own binary.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string out = velmoran::test_support::run_with_input(
        "setpriv --reuid=65534 --regid=65534 --clear-groups " + self +
            " --gtest_filter=SetConfig.AFailedWriteKeepsTheFile 2>&1",
        "", status);
    EXPECT_EQ(status, 0) << out;
    // An exit status of 0 is not enough, since a filter that matches no test can end with 0 too.
    // Renaming this test means changing the filter as well.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  Home home;
  ASSERT_EQ(message(home.set_config(R"({"cursor.halo":"off"})")), "ok");
  const std::string before = home.text();
  // Mode 0500 takes write permission from the folder, not from config.json itself. An ordinary
  // user can then neither create nor rename an entry there, which is the step expected to fail.
  ASSERT_EQ(::chmod(home.file().parent_path().c_str(), 0500), 0);
  // Kept in a variable so the folder gets its permissions back before a check runs; a read-only
  // folder would also hinder removing the temporary home.
  const auto failed = message(home.set_config(R"({"cursor.halo":"on"})"));
  ::chmod(home.file().parent_path().c_str(), 0700);
  EXPECT_TRUE(failed.starts_with("failed to persist cursor options: ")) << failed;
  EXPECT_NE(failed.find("Permission denied"), std::string::npos) << failed;
  EXPECT_EQ(home.text(), before);
}

// Only a failed write of the file names the setting it lost; a folder that
// cannot be made is reported as the system tells it.
TEST(SetConfig, AFolderThatCannotBeMadeIsReportedAsItIs) {
  Home home;
  { std::ofstream(home.dir.path() / ".quv-driver") << "in the way"; }
  const auto failed = message(home.set_config(R"({"cursor.halo":"off"})"));
  EXPECT_FALSE(failed.starts_with("failed to persist")) << failed;
  EXPECT_NE(failed, "ok");
  EXPECT_FALSE(fs::is_directory(home.dir.path() / ".quv-driver"));
}

TEST(GetConfig, ReportsMemoryAndTheSavedCursorSection) {
  Home home;
  auto r = home.get_config();
  ASSERT_FALSE(r.error());
  EXPECT_EQ(velmoran::json::serialize(r.structured->at("cursor")),
            R"({"badges":"minimal","float":true,"halo":true,"motion":{"effects":{},"style":"signature_arc","timing":"steady"},"rotate":"heading"})");
  EXPECT_EQ(r.structured->at("max_image_dimension"), 1568);
  EXPECT_EQ(r.structured->at("agent_cursor").at("enabled"), false);  // no cursor registered

  ASSERT_EQ(message(home.set_config(R"({"cursor.rotate":"lean","cursor.motion.effects.trail":"on"})")), "ok");
  // A hand edit of the cursor section shows at once; capture_mode only after a restart.
  auto doc = boost::json::parse(home.text()).as_object();
  doc["cursor"].as_object()["halo"] = false;
  doc["capture_mode"] = "vision";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
  // so get_config below reads the complete file.
  std::ofstream(home.file()) << velmoran::json::serialize(doc);
  home.parts.cursors->set_enabled("work", false);
  r = home.get_config(R"({"session":"work"})");
  const auto& cursor = r.structured->at("cursor");
  EXPECT_EQ(cursor.at("rotate"), "lean");
  EXPECT_EQ(cursor.at("halo"), false);
  EXPECT_EQ(velmoran::json::serialize(cursor.at("motion").at("effects")), R"({"trail":true})");
  // The file now says `vision`, but the report takes this value from the cell in memory, which
  // still holds its starting `ax`.
  EXPECT_EQ(r.structured->at("capture_mode"), "ax");
  EXPECT_EQ(r.structured->at("agent_cursor").at("enabled"), false);
  const std::string& text = *r.first_text();
  EXPECT_TRUE(text.starts_with("✅ {\n  \"agent_cursor\""));
  EXPECT_LT(text.find("\"cursor\""), text.find("\"fast_path\""));
  // The structured content keeps the text's order.
  std::vector<std::string> keys;
  // A boost::json object iterates in insertion order, so this loop sees the order in which the
  // report was put together, not a sorted view.
  for (const auto& member : r.structured->as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_cursor", "capture_mode", "cursor", "fast_path", "max_image_dimension",
                                            "platform", "schema_version", "source_sha", "version"}));
}

}  // namespace
}  // namespace quv::config
