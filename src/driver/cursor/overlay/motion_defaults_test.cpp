/*
 * Checks the saved motion defaults at three stages: single keys applied to a record, a whole
 * config.json read from a temporary directory, and the record laid over a cursor's motion. Error
 * texts are compared word for word, so a changed message or list of names has to be changed here
 * as well. Log output is captured to show which bad entries are reported and which are passed over
 * in silence.
 */
#include "driver/cursor/overlay/motion_defaults.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/test_support.hpp"

namespace quv::cursor::overlay {
namespace {

using boost::json::parse;
using motion::EffectSwitch;

TEST(MotionDefaults, KeysAndTheirRefusals) {
  // An empty error means the key is accepted. The value is JSON text, so a string carries its own
  // quotes inside the raw literal.
  struct Case {
    std::string_view key;
    const char* value;
    std::optional<std::string> error;
  };
  // dubins-glide is accepted although the refusals do not list it, while a listed name in capitals
  // is refused. The effects prefix with nothing after it counts as an unknown effect; without its
  // final dot it is an unknown key.
  const Case cases[] = {
      {"cursor.motion.style", R"("dubins-glide")", std::nullopt},
      {"cursor.motion.style", "5", "cursor.motion.style must be a string, got 5"},
      {"cursor.motion.style", R"("")",
       "unknown cursor motion style ``; expected one of signature_arc, spring_settle, magnetic, comet_swoop, adaptive, "
       "classic"},
      {"cursor.motion.style", R"("SIGNATURE_ARC")",
       "unknown cursor motion style `SIGNATURE_ARC`; expected one of signature_arc, spring_settle, magnetic, "
       "comet_swoop, adaptive, classic"},
      {"cursor.motion.timing", R"("Calm")",
       "unknown cursor motion timing `Calm`; expected one of native, fitts, fixed, relaxed, steady, calm, deliberate"},
      {"cursor.motion.timing", R"("brisk")",
       "unknown cursor motion timing `brisk`; expected one of native, fitts, fixed, relaxed, steady, calm, deliberate"},
      {"cursor.motion.effects.sparkle", R"("on")",
       "unknown cursor effect `sparkle`; expected trail, glow, magnet, ripple, squish"},
      {"cursor.motion.effects.sparkle", "5", "cursor.motion.effects.sparkle must be on, off or default, got 5"},
      {"cursor.motion.effects.", "true", "unknown cursor effect ``; expected trail, glow, magnet, ripple, squish"},
      {"cursor.motion.effects", "true",
       "unknown cursor motion key `cursor.motion.effects`; expected cursor.motion.style, cursor.motion.timing or "
       "cursor.motion.effects.<trail|glow|magnet|ripple|squish>"},
      {"cursor.motion", R"("magnetic")",
       "cursor.motion can only be reset (null or `default`); set cursor.motion.style, cursor.motion.timing or "
       "cursor.motion.effects.<trail|glow|magnet|ripple|squish> instead"},
  };
  for (const auto& c : cases) {
    MotionDefaults d;
    EXPECT_EQ(apply_motion_default_key(d, c.key, parse(c.value)), c.error) << c.key << " " << c.value;
    // A refusal must leave the fresh record equal to an empty one.
    if (c.error) {
      EXPECT_EQ(d, MotionDefaults{}) << c.key;
    }
  }
  MotionDefaults d;
  // One optional and one switch are set first, so the reset has both kinds of field to clear.
  d.style = motion::MotionStyle::magnetic;
  d.effects.glow = EffectSwitch::on;
  ASSERT_FALSE(apply_motion_default_key(d, "cursor.motion", parse(R"("default")")));
  EXPECT_EQ(d, MotionDefaults{});
}

TEST(MotionDefaults, ReadsTheSavedFileWarnsPerBadKeyAndReports) {
  velmoran::test_support::TempDir home;
  const auto path = home.path() / "config.json";
  // Mixes a wrong type, a null, a string switch, a boolean switch and an unknown effect, so that
  // one bad entry is seen not to stop the others.
  std::ofstream(path) << R"({"cursor":{"motion":{"style":5,"timing":null,
      "effects":{"trail":"on","ripple":false,"sparkle":"on"}}}})";
  // Must exist before the file is read, or the warning would be missed.
  velmoran::log::Capture logged;
  const auto d = parse_cursor_motion_config(path);
  // One warning for the bad style; the reset timing and the unknown effect say nothing.
  EXPECT_EQ(logged.messages(),
            std::vector<std::string>{"ignoring saved cursor.motion.style: cursor.motion.style must be a string, got 5"});
  EXPECT_EQ(d.style, std::nullopt);
  EXPECT_EQ(d.timing, std::nullopt);
  EXPECT_EQ(d.effects.trail, EffectSwitch::on);
  EXPECT_EQ(d.effects.ripple, EffectSwitch::off);
  EXPECT_EQ(d.effects.glow, EffectSwitch::unset);
  EXPECT_EQ(velmoran::json::serialize(motion_defaults_json(d)),
            R"({"effects":{"ripple":false,"trail":true},"style":"signature_arc","timing":"steady"})");
  EXPECT_EQ(velmoran::json::serialize(motion_defaults_json({})),
            R"({"effects":{},"style":"signature_arc","timing":"steady"})");
  // Neither a file that is no JSON nor a missing one throws; both give the empty record.
  std::ofstream(path) << "not json";
  EXPECT_EQ(parse_cursor_motion_config(path), MotionDefaults{});
  EXPECT_EQ(parse_cursor_motion_config(home.path() / "missing.json"), MotionDefaults{});
}

TEST(MotionDefaults, SavedFieldsReplaceOnlyTheirOwn) {
  MotionDefaults d;
  d.timing = motion::MotionTiming::calm;
  d.effects.squish = EffectSwitch::off;
  // Style and glow come from the cursor, timing and squish from the saved record. The two sets do
  // not overlap, so a field taken from the wrong side shows.
  MotionConfig base;
  base.style = motion::MotionStyle::comet_swoop;
  base.effects.glow = EffectSwitch::on;
  const auto m = with_motion_defaults(base, d);
  EXPECT_EQ(m.style, motion::MotionStyle::comet_swoop);
  EXPECT_EQ(m.timing, motion::MotionTiming::calm);
  EXPECT_EQ(m.effects.glow, EffectSwitch::on);
  EXPECT_EQ(m.effects.squish, EffectSwitch::off);
}

}  // namespace
}  // namespace quv::cursor::overlay
