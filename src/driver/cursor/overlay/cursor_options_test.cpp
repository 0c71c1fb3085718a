#include "driver/cursor/overlay/cursor_options.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "base/log.hpp"
#include "base/test_support.hpp"

namespace quv::cursor::overlay {
namespace {

using boost::json::parse;

struct Saved {
  velmoran::test_support::TempDir home;
  std::filesystem::path path = home.path() / "config.json";
  const std::filesystem::path& with(std::string_view text) {
    std::ofstream(path) << text;
    return path;
  }
};

TEST(CursorOptions, SwitchValuesAreExact) {
  struct Case {
    const char* json;
    std::uint8_t value;
  };
  for (const auto& c : {Case{"true", 0}, Case{R"("on")", 0}, Case{R"("true")", 0}, Case{"false", 1}, Case{R"("off")", 1},
                        Case{"null", 2}, Case{R"("default")", 2}, Case{R"("On")", 255}, Case{R"(" on")", 255},
                        Case{"1", 255}, Case{"[]", 255}}) {
    EXPECT_EQ(parse_switch_value(parse(c.json)), c.value) << c.json;
  }
}

// A bad saved value falls back to its default with one warning that names
// the key; a file that cannot be read, or holds no cursor object, is silent.
TEST(CursorOptions, BadgeModesFromTheSavedFile) {
  struct Case {
    const char* file;
    BadgeMode mode;
    const char* warning;
  };
  Saved saved;
  for (const auto& c : {
           Case{R"({"other":1})", BadgeMode::minimal, ""},
           Case{R"({"cursor":{"badges":" Verbose "}})", BadgeMode::verbose, ""},
           Case{R"({"cursor":{"badges":"default"}})", BadgeMode::minimal, ""},
           Case{R"({"cursor":{"badges":"Default"}})", BadgeMode::minimal,
                "ignoring saved cursor.badges: unknown cursor.badges value `Default`; expected one of minimal, "
                "verbose, off"},
           Case{R"({"cursor":{"badges":3}})", BadgeMode::minimal,
                "ignoring saved cursor.badges: cursor.badges must be a string, got 3"},
           Case{R"({"cursor":{"badges":"off"}})", BadgeMode::off, ""},
           Case{"not json", BadgeMode::minimal, ""},
       }) {
    velmoran::log::Capture logged;
    EXPECT_EQ(read_badge_mode(saved.with(c.file)), c.mode) << c.file;
    EXPECT_EQ(logged.messages(), *c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
        << c.file;
  }
}

TEST(CursorOptions, SwitchesFromTheSavedFileEachOnItsOwn) {
  struct Case {
    const char* file;
    CursorOptions options;
    std::vector<std::string> warnings;
  };
  const CursorOptions defaults;
  Saved saved;
  for (const auto& c : {
           Case{R"({"cursor":"yes"})", defaults, {}},
           Case{"{\"cursor\":{\"float\":false}", defaults, {}},
           Case{R"({"cursor":{"float":"On"}})", defaults,
                {R"(ignoring saved cursor.float: cursor.float must be on, off or default, got "On")"}},
           Case{R"({"cursor":{"float":false}})", {.float_on = false}, {}},
           Case{R"({"cursor":{"rotate":"ON"}})", defaults, {}},
           Case{R"({"cursor":{"rotate":true,"halo":null}})", defaults, {}},
           Case{R"({"cursor":{"rotate":false}})", {.rotate = RotateMode::off}, {}},
           Case{R"({"cursor":{"rotate":1}})", defaults,
                {"ignoring saved cursor.rotate: cursor.rotate must be off, lean, heading or default, got 1"}},
           Case{R"({"cursor":{"halo":"sideways","rotate":"lean"}})", {.rotate = RotateMode::lean},
                {R"(ignoring saved cursor.halo: cursor.halo must be on, off or default, got "sideways")"}},
       }) {
    velmoran::log::Capture logged;
    EXPECT_EQ(parse_cursor_options(saved.with(c.file)), c.options) << c.file;
    EXPECT_EQ(logged.messages(), c.warnings) << c.file;
  }
  for (const auto& o : {CursorOptions{}, CursorOptions{false, RotateMode::lean, false}}) {
    EXPECT_EQ(CursorOptions::from_byte(o.byte()), o);
  }
  EXPECT_EQ(CursorOptions{}.byte(), 2 | 8 | 16);
}

}  // namespace
}  // namespace quv::cursor::overlay
