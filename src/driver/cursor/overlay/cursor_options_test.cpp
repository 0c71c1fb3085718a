#include "driver/cursor/overlay/cursor_options.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <fstream>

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

TEST(CursorOptions, BadgeModesFromTheSavedFile) {
  struct Case {
    const char* file;
    BadgeMode mode;
  };
  Saved saved;
  for (const auto& c : {Case{R"({"other":1})", BadgeMode::minimal}, Case{R"({"cursor":{"badges":" Verbose "}})",
                                                                         BadgeMode::verbose},
                        Case{R"({"cursor":{"badges":"default"}})", BadgeMode::minimal},
                        Case{R"({"cursor":{"badges":"Default"}})", BadgeMode::minimal},
                        Case{R"({"cursor":{"badges":"off"}})", BadgeMode::off}, Case{"not json", BadgeMode::minimal}}) {
    EXPECT_EQ(read_badge_mode(saved.with(c.file)), c.mode) << c.file;
  }
  EXPECT_EQ(parse_badge_mode(parse(R"("Default")")).error().full(),
            "unknown cursor.badges value `Default`; expected one of minimal, verbose, off");
  EXPECT_EQ(parse_badge_mode(parse("3")).error().full(), "cursor.badges must be a string, got 3");
}

TEST(CursorOptions, SwitchesFromTheSavedFileEachOnItsOwn) {
  struct Case {
    const char* file;
    CursorOptions options;
  };
  const CursorOptions defaults;
  Saved saved;
  for (const auto& c : {
           Case{R"({"cursor":"yes"})", defaults},
           Case{R"({"cursor":{"float":"On"}})", defaults},
           Case{R"({"cursor":{"float":false}})", {.float_on = false}},
           Case{R"({"cursor":{"rotate":"ON"}})", defaults},
           Case{R"({"cursor":{"rotate":false}})", {.rotate = RotateMode::off}},
           Case{R"({"cursor":{"rotate":1}})", defaults},
           Case{R"({"cursor":{"halo":"sideways","rotate":"lean"}})", {.rotate = RotateMode::lean}},
       }) {
    EXPECT_EQ(parse_cursor_options(saved.with(c.file)), c.options) << c.file;
  }
  EXPECT_EQ(parse_cursor_option("cursor.halo", parse(R"("sideways")")).error().full(),
            R"(cursor.halo must be on, off or default, got "sideways")");
  EXPECT_EQ(parse_cursor_option("cursor.rotate", parse("1")).error().full(),
            "cursor.rotate must be off, lean, heading or default, got 1");
  for (const auto& o : {CursorOptions{}, CursorOptions{false, RotateMode::lean, false}}) {
    EXPECT_EQ(CursorOptions::from_byte(o.byte()), o);
  }
  EXPECT_EQ(CursorOptions{}.byte(), 2 | 8 | 16);
}

}  // namespace
}  // namespace quv::cursor::overlay
