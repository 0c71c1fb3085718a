// The cursor theme a caller selects, and the readers of the cursor tools'
// inputs, which refuse what the theme selection skips.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/cursor_inputs.hpp"
#include "driver/contract/test_support.hpp"

namespace quv::contract {
namespace {

using test::tree_error;

// Covers the theme selection and the four tool inputs side by side, because they differ on
// purpose: the selection skips an unknown key, while the tool inputs refuse it by name and list
// the fields they know.
TEST(CursorThemeSelection, ReaderGivesTheContractTexts) {
  // Each pointer names one instance of the same template, so a single table can mix readers of
  // different records.
  auto theme = &tree_error<CursorThemeSelection>;
  auto motion = &tree_error<SetAgentCursorMotionInput>;
  auto set_theme = &tree_error<SetAgentCursorThemeInput>;
  auto enabled = &tree_error<SetAgentCursorEnabledInput>;
  auto state = &tree_error<GetAgentCursorStateInput>;
  // The expected texts depend on the records: the unknown-field message lists names in json_fields
  // order, so renaming, adding or moving a field changes it. The theme also reads from an array,
  // where lengths 0 and 3 are both refused for a struct of two elements.
  test::expect_reads({
      {theme, R"({"theme_id":"quv.default"})", ""},
      {theme, R"({"theme_id":"quv.default","extra":1})", ""},
      {theme, R"({"theme_id":""})", ""},
      {theme, R"(["quv.default","on"])", ""},
      {theme, R"({"theme_id":"t","reduced_motion":{"off":null}})", ""},
      {theme, R"({"theme_id":null})", "invalid type: null, expected a string"},
      {theme, "{}", "missing field `theme_id`"},
      {theme, "[]", "invalid length 0, expected struct CursorThemeSelection with 2 elements"},
      {theme, R"(["t","on",1])", "invalid length 3, expected fewer elements in array"},
      {theme, "null", "invalid type: null, expected struct CursorThemeSelection"},
      {theme, R"({"theme_id":"t","reduced_motion":"OFF"})",
       "unknown variant `OFF`, expected one of `auto`, `on`, `off`"},
      {theme, R"({"theme_id":"t","reduced_motion":null})",
       "invalid type: null, expected string or map"},
      {theme, R"({"theme_id":"t","reduced_motion":{}})",
       "invalid value: map, expected map with a single key"},
      {motion, R"({"session":"s","style":"dubins","turn_radius":5000})", ""},
      {motion, R"({"style":"classic"})", "missing field `session`"},
      {motion, R"({"session":"s","tilt":1})",
       "unknown field `tilt`, expected one of `session`, `style`, `timing`, `effects`, "
       "`start_handle`, `end_handle`, `arc_size`, `arc_flow`, `spring`, `glide_duration_ms`, "
       "`dwell_after_click_ms`, `idle_hide_ms`, `turn_radius`"},
      {set_theme, R"({"session":"s","theme_id":"t","extra":1})",
       "unknown field `extra`, expected one of `session`, `theme_id`, `reduced_motion`"},
      {set_theme, R"({"session":"s"})", "missing field `theme_id`"},
      {enabled, R"({"session":"s","enabled":null})", "invalid type: null, expected a boolean"},
      {state, R"({"session":null})", "invalid type: null, expected a string"},
  });
  // The array form goes by position: the first element is theme_id and the second reduced_motion,
  // so "on" ends up in the policy.
  auto read = read_tree<CursorThemeSelection>(boost::json::parse(R"(["quv.default","on"])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (CursorThemeSelection{"quv.default", CursorReducedMotion::on}));
  auto plain = read_tree<CursorThemeSelection>(boost::json::parse(R"({"theme_id":"quv.default"})"));
  ASSERT_TRUE(plain);
  // Leaving reduced_motion out gives auto_, whereas an explicit null is an error in the table
  // above.
  EXPECT_EQ(plain->reduced_motion, CursorReducedMotion::auto_);
  // Uses off because it is not the default: if writing lost the field, reading back would give
  // auto_ and the two would differ.
  test::expect_round_trip(CursorThemeSelection{"quv.default", CursorReducedMotion::off});
}

}  // namespace
}  // namespace quv::contract
