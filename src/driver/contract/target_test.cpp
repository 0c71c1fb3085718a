// What the engine reads from an action's arguments before the tool does:
// the delivery its outcome reports and whether it takes the desktop-wide
// input lease; and the target record's reader.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/target.hpp"
#include "driver/contract/test_support.hpp"

namespace quv::contract {
namespace {

TEST(DeliveryModeScope, FollowsTheModeThenTheDesktopScopeThenTheTool) {
  using M = ActionDeliveryMode;
  struct Case {
    const char* tool;
    const char* arguments;
    M expected;
  };
  const Case cases[] = {
      {"click", R"({"delivery_mode":"foreground","scope":"desktop"})", M::foreground},
      {"click", R"({"delivery_mode":"background","scope":"desktop"})", M::background},
      {"click", R"({"delivery_mode":"auto","scope":"desktop"})", M::not_applicable},
      {"click", R"({"delivery_mode":1,"scope":"desktop"})", M::not_applicable},
      {"click", R"({"delivery_mode":"Foreground"})", M::background},
      {"click", "{}", M::background},
      {"click", R"({"scope":"window","pid":1,"window_id":2})", M::background},
      {"browser_click", "{}", M::not_applicable},
      {"browser_pointer", "{}", M::not_applicable},
      {"browser_click", R"({"delivery_mode":"foreground"})", M::foreground},
      {"browser_type", "[]", M::not_applicable},
      {"browser_type", "null", M::not_applicable},
      {"type_text", "7", M::background},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_delivery_mode_scope(c.tool, boost::json::parse(c.arguments)), c.expected)
        << c.tool << " " << c.arguments;
  }
}

TEST(DesktopInputLease, OnlyABackgroundExactWindowWhoseToolSaysSoRunsBesideOthers) {
  struct Case {
    const char* tool;
    const char* arguments;
    bool relevant;
    bool expected;
  };
  const char* exact = R"({"pid":10,"window_id":7})";
  const Case cases[] = {
      {"click", exact, true, false},
      {"click", exact, false, true},
      {"click", R"({"pid":10,"window_id":7,"delivery_mode":"foreground"})", true, true},
      {"click", R"({"pid":10,"window_id":7,"delivery_mode":"background"})", true, false},
      {"click", R"({"pid":10,"window_id":7,"scope":"desktop"})", true, true},
      {"click", R"({"pid":10,"window_id":7,"scope":"window"})", true, false},
      {"click", R"({"pid":10,"window_id":7,"target":{"kind":"desktop"}})", true, true},
      {"click", R"({"pid":10,"window_id":7,"target":{"kind":"window"}})", true, false},
      {"click", R"({"pid":10,"window_id":7,"dispatch":"foreground"})", true, true},
      {"click", R"({"pid":0,"window_id":7})", true, true},
      {"click", R"({"pid":-3,"window_id":7})", true, true},
      {"click", R"({"pid":10.5,"window_id":7})", true, true},
      {"click", R"({"pid":10.0,"window_id":7})", true, true},
      {"click", R"({"pid":1e1,"window_id":7})", true, true},
      {"click", R"({"pid":"10","window_id":7})", true, true},
      {"click", R"({"pid":10})", true, true},
      {"click", R"({"pid":10,"window_id":18446744073709551615})", true, false},
      {"click", "[10,7]", true, true},
      {"type_text_chars", exact, true, false},
      {"parallel_mouse_drag", "{}", true, true},
      {"bring_to_front", exact, true, false},
      {"bring_to_front", R"({"pid":10,"window_id":7,"delivery_mode":"foreground"})", true, true},
      {"get_window_state", "{}", true, false},
      {"get_window_state", R"({"scope":"desktop"})", false, false},
      {"browser_click", R"({"scope":"desktop"})", false, false},
      {"list_apps", "{}", false, false},
      {"Click", "{}", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needs_desktop_input_lease(c.tool, boost::json::parse(c.arguments), c.relevant),
              c.expected)
        << c.tool << " " << c.arguments << " " << c.relevant;
  }
}

TEST(ActionTargetRecord, ReadsEitherKindByItsTag) {
  auto error = &test::tree_error<ActionTarget>;
  test::expect_reads({
      {error, R"({"kind":"window","pid":4,"window_id":9})", ""},
      {error, R"({"kind":"desktop","display_id":"primary"})", ""},
      {error, R"({"kind":"desktop","display_id":"secondary"})", ""},
      {error, R"({"kind":"window","pid":4})", "missing field `window_id`"},
      {error, R"({"kind":"screen"})", "unknown variant `screen`, expected `window` or `desktop`"},
      {error, R"({"kind":"Window","pid":1,"window_id":2})", "unknown variant `Window`, expected `window` or `desktop`"},
      {error, R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {error, R"({"kind":"desktop"})", "missing field `display_id`"},
      {error, R"({"pid":1,"window_id":2})", "missing field `kind`"},
      {error, R"({"kind":"window"})", "missing field `pid`"},
      {error, R"({"kind":"window","pid":-1,"window_id":2})", "invalid value: integer `-1`, expected u32"},
      {error, R"({"kind":"window","pid":4294967296,"window_id":2})",
       "invalid value: integer `4294967296`, expected u32"},
      {error, R"({"kind":"window","pid":12.0,"window_id":2})", "invalid type: floating point `12.0`, expected u32"},
      {error, R"({"kind":"window","pid":"12","window_id":2})", "invalid type: string \"12\", expected u32"},
      {error, R"({"kind":"window","pid":1,"window_id":-2})", "invalid value: integer `-2`, expected u64"},
      {error, R"({"window_id":"x","pid":-1,"kind":"window"})", "invalid value: integer `-1`, expected u32"},
      {error, R"({"pid":-1,"kind":"Window"})", "unknown variant `Window`, expected `window` or `desktop`"},
      {error, R"({"kind":"window","pid":1,"window_id":18446744073709551615})", ""},
      {error, R"({"kind":"desktop","display_id":5})", "invalid type: integer `5`, expected a string"},
      {error, R"({"kind":"desktop","display_id":"primary","pid":5})", ""},
      {error, R"({"kind":"window","pid":1,"window_id":2,"extra":true})", ""},
      {error, R"("desktop")", "invalid type: string \"desktop\", expected internally tagged enum ActionTarget"},
      {error, R"(["window",1234,65552])", ""},
      {error, R"([])", "missing field `kind`"},
      {error, R"(["desktop"])", "invalid length 0, expected struct variant ActionTarget::Desktop with 1 element"},
      {error, R"(["window",1])", "invalid length 1, expected struct variant ActionTarget::Window with 2 elements"},
  });
  auto listed = read_tree<ActionTarget>(boost::json::parse(R"(["window",1234,65552])"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, ActionTarget(WindowTarget{1234, 65552}));
  auto read = read_tree<ActionTarget>(boost::json::parse(R"({"kind":"window","pid":4,"window_id":9})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, ActionTarget(WindowTarget{4, 9}));
  test::expect_round_trip(ActionTarget(DesktopTarget{"primary"}));
}

}  // namespace
}  // namespace quv::contract
