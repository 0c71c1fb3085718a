/*
 * Pins the JSON form of the events from both sides: what is written, what else is accepted, and
 * the exact error for what is refused. Tables pair an input with its expected text and hand the
 * comparison to shared helpers. The cursor has a test of its own because its floats look different
 * in direct text and in the generic value. Expected strings are compared whole, so a change in
 * member order, number format or error wording shows up here.
 */
#include "protocol/event.hpp"

#include <boost/json/parse.hpp>

#include <cmath>

#include "protocol/log_test_support.hpp"

namespace velmoran::protocol {
namespace {

using testing::expect_reads;
using testing::expect_round_trip;

// Has at least one case for every alternative of the variant, so a new event needs a row here. The
// rows with numbers sit at the limits, 18446744073709551615 for 64 bits and 4294967295 for 32. The
// tool input `{"z":5,"a":5.0}` shows that members keep their order, not sorted, and that 5.0 does
// not turn into 5. `Queue` and `Screen` appear both bare and filled, as their optional parts
// change the text.
TEST(Event, EveryVariantRoundTrips) {
  struct Case {
    Event event;
    std::string_view text;
  } cases[] = {
      {Event::RunStart{}, R"({"type":"run_start"})"},
      {Event::RunEnd{}, R"({"type":"run_end"})"},
      {Event::MessageStart{}, R"({"type":"message_start"})"},
      {Event::Text{18446744073709551615ULL, "he"}, R"({"type":"text","index":18446744073709551615,"delta":"he"})"},
      {Event::Thinking{1, ""}, R"({"type":"thinking","index":1,"delta":""})"},
      {Event::ToolCall{2, "c", "n", nullptr}, R"({"type":"tool_call","index":2,"id":"c","name":"n","input":null})"},
      {Event::ToolCall{2, "c", "n", boost::json::parse(R"({"z":5,"a":5.0})")},
       R"({"type":"tool_call","index":2,"id":"c","name":"n","input":{"z":5,"a":5.0}})"},
      {Event::ToolStart{"c"}, R"({"type":"tool_start","id":"c"})"},
      {Event::ToolEnd{"c"}, R"({"type":"tool_end","id":"c"})"},
      {Event::Queue{}, R"({"type":"queue","steering":[],"follow_up":[],"ids":[]})"},
      {Event::Queue{{"s"}, {"f", "g"}, {"1", "2", "3"}},
       R"({"type":"queue","steering":["s"],"follow_up":["f","g"],"ids":["1","2","3"]})"},
      {Event::CompactionStart{}, R"({"type":"compaction_start"})"},
      {Event::CompactionEnd{}, R"({"type":"compaction_end"})"},
      {Event::Retry{4294967295U, 1500, "busy"}, R"({"type":"retry","attempt":4294967295,"delay_ms":1500,"error":"busy"})"},
      {Event::Warning{"w"}, R"({"type":"warning","message":"w"})"},
      {Event::Titled{}, R"({"type":"titled"})"},
      {Event::Screen{7}, R"({"type":"screen","frame":7,"desktop":false})"},
      {Event::Screen{7, "click", Event::Screen::Cursor{10.0F, 20.0F}, true},
       R"({"type":"screen","frame":7,"action":"click","cursor":[10.0,20.0],"desktop":true})"},
      {Event::Unknown{}, R"({"type":"unknown"})"},
  };
  for (const auto& c : cases) expect_round_trip(c.event, c.text);
}

// The text gives a coordinate's shortest 32-bit form; the generic value
// holds it widened to 64 bits.
TEST(Event, ScreenCursor) {
  // 0.1 has no exact binary form, so its two widths print differently; -2.5 is exact and prints
  // the same in both.
  Event screen = Event::Screen{1, std::nullopt, Event::Screen::Cursor{0.1F, -2.5F}};
  EXPECT_EQ(json::write(screen), R"({"type":"screen","frame":1,"cursor":[0.1,-2.5],"desktop":false})");
  // Widening the 32-bit 0.1 to 64 bits keeps its value but needs more digits to tell it from its
  // 64-bit neighbours, hence 0.10000000149011612.
  EXPECT_EQ(json::serialize(json::to_value_of(screen)),
            R"({"type":"screen","frame":1,"cursor":[0.10000000149011612,-2.5],"desktop":false})");
  // Read back from either, it is the same event.
  for (const auto& text : {json::write(screen), json::serialize(json::to_value_of(screen))}) {
    // Both texts must narrow to the same 32-bit float: 0.1 and 0.10000000149011612 each land on
    // `0.1F`, so the exact comparison below holds.
    auto doc = json::Document::parse(text);
    ASSERT_TRUE(doc);
    auto back = json::read<Event>(doc->root());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, screen) << text;
  }
  // A position that is not finite is left out: a null there is refused.
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    // One bad coordinate is enough to drop the whole cursor, whichever place it has, so each of
    // the three values is tried as x and as y.
    for (auto cursor : {Event::Screen::Cursor{bad, 1.0F}, Event::Screen::Cursor{1.0F, bad}}) {
      Event e = Event::Screen{3, "move", cursor, true};
      // Only the cursor goes; the action and the desktop flag around it stay. The direct writer
      // and the generic value must agree on this, as both go through the same field list.
      constexpr std::string_view want = R"({"type":"screen","frame":3,"action":"move","desktop":true})";
      EXPECT_EQ(json::write(e), want);
      EXPECT_EQ(json::serialize(json::to_value_of(e)), want);
    }
  }
}

// Inputs that differ from the written form yet are accepted, each beside the event as it is
// written again. Members that an event does not list are ignored, like `title` on "titled". Tags
// are matched by case, so "Text" is unknown, while the number 3 counts from zero to `Text`. In an
// array the tag comes first and the fields follow in their declared order; trailing ones with a
// default may be left off, so `["queue",[],[]]` has empty ids. Whole numbers are accepted for a
// cursor, and -0.0 keeps its sign.
TEST(Event, Reads) {
  expect_reads<Event>({
      {R"({"type":"titled","title":"x"})", R"({"type":"titled"})"},
      {R"({"type":"thread_renamed","a":[1],"b":{}})", R"({"type":"unknown"})"},
      {R"({"type":"Text","index":1,"delta":"d"})", R"({"type":"unknown"})"},
      {R"({"type":"unknown","x":1})", R"({"type":"unknown"})"},
      {R"({"type":3,"index":1,"delta":"d"})", R"({"type":"text","index":1,"delta":"d"})"},
      {R"({"type":99,"index":1})", R"({"type":"unknown"})"},
      {R"(["text",2,"d"])", R"({"type":"text","index":2,"delta":"d"})"},
      {R"(["run_end"])", R"({"type":"run_end"})"},
      {R"({"type":"queue","steering":[],"follow_up":["f"]})",
       R"({"type":"queue","steering":[],"follow_up":["f"],"ids":[]})"},
      {R"(["queue",[],[]])", R"({"type":"queue","steering":[],"follow_up":[],"ids":[]})"},
      {R"({"type":"screen","frame":7})", R"({"type":"screen","frame":7,"desktop":false})"},
      {R"({"type":"screen","frame":7,"action":null,"cursor":null})", R"({"type":"screen","frame":7,"desktop":false})"},
      {R"({"type":"screen","frame":7,"cursor":[10,20]})",
       R"({"type":"screen","frame":7,"cursor":[10.0,20.0],"desktop":false})"},
      {R"(["screen",7])", R"({"type":"screen","frame":7,"desktop":false})"},
      {R"(["screen",7,null,[1.5,-0.0],true])", R"({"type":"screen","frame":7,"cursor":[1.5,-0.0],"desktop":true})"},
      {R"({"type":"warning","message":"m","index":4})", R"({"type":"warning","message":"m"})"},
      {R"({"type":"tool_call","index":0,"id":"c","name":"n","input":{"b":1,"a":2}})",
       R"({"type":"tool_call","index":0,"id":"c","name":"n","input":{"b":1,"a":2}})"},
  });
}

// Inputs that must fail, each with the full message. Lengths in the array cases do not count the
// tag: `["text",2]` has length 1, and `["screen",7,null,null,false,1]` has 5 where 4 are allowed.
// A repeated `type` is refused even when both values agree. A default covers a missing member and
// not a null one, as `ids` and `desktop` show. The cursor `[1,null]` is the refusal that leaving
// out positions that are not finite avoids when writing.
TEST(Event, Refusals) {
  expect_reads<Event>({
      {R"({"index":1})", "missing field `type`"},
      {R"({"type":"run_end","type":"run_end"})", "duplicate field `type`"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
      {"[]", "missing field `type`"},
      {R"(["text",2])", "invalid length 1, expected struct text with 2 elements"},
      {R"(["text",2,"d","e"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["run_end",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"text","index":-1,"delta":"d"})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"text","index":1.5,"delta":"d"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"text","index":3.0,"delta":"d"})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"type":"text","index":"1","delta":"d"})", R"(invalid type: string "1", expected u64)"},
      {R"({"type":"retry","attempt":4294967296,"delay_ms":1,"error":"e"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"retry","delay_ms":1,"error":"e"})", "missing field `attempt`"},
      {R"({"type":"retry","attempt":1,"error":"e"})", "missing field `delay_ms`"},
      {R"({"type":"retry","attempt":1,"delay_ms":1})", "missing field `error`"},
      {R"({"type":"queue","steering":[],"follow_up":[],"ids":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"queue","follow_up":[]})", "missing field `steering`"},
      {R"({"type":"queue","steering":"s","follow_up":[]})", R"(invalid type: string "s", expected a sequence)"},
      {R"({"type":"tool_call","index":0,"id":"c","name":"n"})", "missing field `input`"},
      {R"({"type":"screen","frame":7,"cursor":[1]})", "invalid length 1, expected an array of length 2"},
      {R"({"type":"screen","frame":7,"cursor":[1,2,3]})", "invalid length 3, expected an array of length 2"},
      {R"({"type":"screen","frame":7,"cursor":[1,null]})", "invalid type: null, expected f32"},
      {R"({"type":"screen","frame":7,"desktop":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"screen","frame":7,"action":1})", "invalid type: integer `1`, expected a string"},
      {R"(["screen",7,null,null,false,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"warning","message":null})", "invalid type: null, expected a string"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Event"},
  });
}

}  // namespace
}  // namespace velmoran::protocol
