/*
 * Pins down the exact error texts, accepted spellings, written form and schemas of the cursor
 * motion input and the cursor tool outputs. Table rows feed JSON text through a typed reader and
 * compare the error word for word, while separate expectations look at the values that were read.
 * The string constants act as shared fixtures: the name lists complete the expected messages, and
 * the theme, visual and motion texts are joined into larger documents. The round trips start from
 * one fully filled state and then clear its optional members. Rewording a message or reordering a
 * struct's members therefore shows up here.
 */
#include "driver/contract/cursor_outputs.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/test_support.hpp"

namespace quv::contract {
namespace {

using test::tree_error;

// Thirteen accepted spellings for six styles. The order matters, because this text is compared
// whole as the tail of the reader's message.
const std::string kStyles =
    "one of `dc-signature-arc`, `signature_arc`, `dc-spring-settle`, `spring_settle`, "
    "`dc-magnetic`, `magnetic`, `comet_swoop`, `dc-comet-swoop`, `adaptive`, `adaptive-auto`, "
    "`classic`, `dubins`, `dubins-glide`";
// Timings have no second spellings, so these seven names are also the seven that the schema
// publishes.
const std::string kTimings =
    "one of `native`, `fitts`, `fixed`, `relaxed`, `steady`, `calm`, `deliberate`";

// The motion input is lenient about absence: an empty object, an empty array and null members all
// read. It is strict about types and names, so "Classic" and a quoted number are refused.
TEST(CursorMotionSelection, ReaderGivesTheContractTexts) {
  auto selection = &tree_error<CursorMotionSelection>;
  // A row holds a reader, a JSON text and the expected error, with an empty error meaning that the
  // text must read. Array rows test the length limit from above: the selection has twelve members,
  // so thirteen nulls fail, and effects have five, so six settings fail. A refused effect value is
  // echoed with its keys sorted, which is why {"b":1,"a":[]} comes back as {"a":[],"b":1}.
  test::expect_reads({
      {selection, "{}", ""},
      {selection, "[]", ""},
      {selection, R"({"style":null,"effects":null,"spring":null})", ""},
      {selection, R"({"style":"Classic"})", "unknown variant `Classic`, expected " + kStyles},
      {selection, R"({"timing":"slow"})", "unknown variant `slow`, expected " + kTimings},
      {selection, R"({"timing":{"calm":null}})", ""},
      {selection, R"({"timing":{"calm":{}}})", "invalid type: map, expected unit variant"},
      {selection, R"({"timing":{}})", "invalid value: map, expected map with a single key"},
      {selection, R"({"timing":7})", "invalid type: integer `7`, expected string or map"},
      {selection, R"({"glide_duration_ms":"1200"})",
       "invalid type: string \"1200\", expected f64"},
      {selection, R"({"turn_radius":5000,"arc_flow":-1.5})", ""},
      {selection, R"({"effects":{"trail":true,"glow":"false","ripple":null}})", ""},
      {selection, R"({"effects":{"trail":1}})", "expected on, off or default, got 1"},
      {selection, R"({"effects":{"glow":"On"}})", "expected on, off or default, got \"On\""},
      {selection, R"({"effects":{"glow":{"b":1,"a":[]}}})",
       R"(expected on, off or default, got {"a":[],"b":1})"},
      {selection, R"({"effects":{"sparkle":"on"}})",
       "unknown field `sparkle`, expected one of `trail`, `glow`, `magnet`, `ripple`, `squish`"},
      {selection, R"({"effects":["on","off","default","on","off","on"]})",
       "invalid length 6, expected fewer elements in array"},
      {selection, R"({"effects":"on"})", "invalid type: string \"on\", expected struct CursorMotionEffects"},
      {selection, R"(["magnetic","calm",{"squish":"off"}])", ""},
      {selection, "[null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 13, expected fewer elements in array"},
      {selection, "null", "invalid type: null, expected struct CursorMotionSelection"},
  });
  // Dereferences the result without a check, so it may be given only texts that are known to read.
  auto read = [](std::string_view text) {
    return *read_tree<CursorMotionSelection>(boost::json::parse(text));
  };
  // Older spellings collapse on reading: "dubins" becomes `classic`, and the name it arrived under
  // is not kept in the value.
  EXPECT_EQ(read(R"({"style":"dubins"})").style, CursorMotionStyle::classic);
  // The object form takes the same older spellings as the string form, here as a single key with a
  // null value.
  EXPECT_EQ(read(R"({"style":{"adaptive-auto":null}})").style, CursorMotionStyle::adaptive);
  // A JSON integer is accepted for a floating-point member.
  EXPECT_EQ(read(R"({"glide_duration_ms":1200})").glide_duration_ms, 1200.0);
  // Null and absent differ inside effects. The null `ripple` becomes `default_`, while `magnet`
  // and `squish`, which are not given, stay without a value. Booleans and their quoted forms both
  // work: true gives `on` and "false" gives `off`.
  auto effects = *read(R"({"effects":{"trail":true,"glow":"false","ripple":null}})").effects;
  EXPECT_EQ(effects, (CursorMotionEffects{CursorEffectSetting::on, CursorEffectSetting::off,
                                          std::nullopt, CursorEffectSetting::default_,
                                          std::nullopt}));
  // Array elements fill members in declaration order: style, timing, effects, then the numbers.
  // Three elements therefore leave `start_handle` and everything after it unset.
  auto short_array = read(R"(["magnetic","calm",{"squish":"off"}])");
  EXPECT_EQ(short_array.timing, CursorMotionTiming::calm);
  EXPECT_FALSE(short_array.start_handle);
}

// Checks the name parsers directly, without a surrounding document, so that a failure points at
// the name itself.
TEST(CursorNames, EveryAcceptedNameAndNoOther) {
  struct Case {
    std::string name;
    std::optional<CursorMotionStyle> style;
  };
  using S = CursorMotionStyle;
  // A case without a style is a name that must be refused. "Magnetic" fails on its capital, and
  // "dc_magnetic" fails because the prefix is accepted only with a hyphen.
  for (const auto& [name, style] :
       {Case{"signature_arc", S::signature_arc}, Case{"dc-signature-arc", S::signature_arc},
        Case{"dc-spring-settle", S::spring_settle}, Case{"dc-magnetic", S::magnetic},
        Case{"dc-comet-swoop", S::comet_swoop}, Case{"adaptive-auto", S::adaptive},
        Case{"dubins", S::classic}, Case{"dubins-glide", S::classic}, Case{"Magnetic", {}},
        Case{"dc_magnetic", {}}}) {
    EXPECT_EQ(parse_motion_style_name(name), style) << name;
    // No accompanying value stands for the plain string form. The plain parser and this reader
    // must agree on every name, the parser answering with no value where the reader answers with
    // the full message.
    auto r = read_cursor_motion_style_name(name, std::nullopt);
    if (style) {
      EXPECT_EQ(r.value(), *style) << name;
    } else {
      EXPECT_EQ(r.error().message, "unknown variant `" + name + "`, expected " + kStyles);
    }
  }
  // "deliberate" and, below, "system" are the last entries of their lists, so a list cut short
  // would fail here.
  EXPECT_EQ(read_cursor_motion_timing_name("deliberate", std::nullopt).value(),
            CursorMotionTiming::deliberate);
  EXPECT_EQ(read_cursor_action_name("system", std::nullopt).value(), CursorAction::system);
  EXPECT_EQ(read_cursor_action_name("Idle", std::nullopt).error().message,
            "unknown variant `Idle`, expected one of `idle`, `observe`, `click`, `drag`, "
            "`scroll`, `text`, `key`, `navigate`, `app`, `transfer`, `record`, `system`");
  // The value that came with a name must be null.
  auto one = json::Document::parse("[1,null]");
  // Element 1 is the null and element 0 the integer, so the same valid name succeeds with one and
  // fails with the other.
  EXPECT_EQ(read_cursor_action_name("click", one->root()[1]).value(), CursorAction::click);
  EXPECT_EQ(read_cursor_action_name("click", one->root()[0]).error().message,
            "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(read_cursor_motion_timing_name("calm", one->root()[0]).error().message,
            "invalid type: integer `1`, expected unit variant");
  // Writing keeps to the six names.
  EXPECT_EQ(json::write(std::vector<S>{S::classic, S::signature_arc}),
            R"(["classic","signature_arc"])");
  // The sorted writer puts "enum" before "type", whatever order the schema was built in. The
  // enum's own order is kept, and it is the order in which the six styles are published.
  EXPECT_EQ(json::write_sorted(boost::json::value(cursor_motion_style_schema())),
            R"({"enum":["signature_arc","spring_settle","magnetic","comet_swoop","adaptive","classic"],"type":"string"})");
  // Reported styles must be described exactly as the input describes them, so a change to one
  // schema has to reach the other.
  EXPECT_EQ(cursor_motion_style_output_schema(), cursor_motion_style_schema());
  EXPECT_EQ(json::write_sorted(boost::json::value(cursor_motion_timing_output_schema())),
            R"({"enum":["native","fitts","fixed","relaxed","steady","calm","deliberate"],"type":"string"})");
}

// Leaves out `fallback` on purpose: in object form a nullable member may be absent and still read.
const std::string kTheme = R"({"id":"default","version":"1","profile":"p","reduced_motion":"auto"})";
// Names one action as a string and the other as an object with a null value, so each use also
// covers both forms.
const std::string kVisual =
    R"({"requested_action":"click","resolved_action":{"click":null},"modifiers":["shift"],"phase":"press","frame":2,"preempted_count":0})";
// Holds just the nine required numbers. Rows below cut off the closing brace with `substr` and
// append `style`, `timing` or `effects` before closing it again.
const std::string kMotion =
    R"({"start_handle":0.3,"end_handle":0.3,"arc_size":0.25,"arc_flow":0,"spring":0.72,"glide_duration_ms":0,"dwell_after_click_ms":80,"idle_hide_ms":15000,"turn_radius":80})";

// Outputs are judged more strictly than the motion input: required members must be present and
// must not be null, but unknown keys such as "label" or "note" are ignored.
TEST(CursorOutputs, ReadersGiveTheContractTexts) {
  auto state = &tree_error<GetAgentCursorStateOutput>;
  auto theme = &tree_error<CursorThemeOutput>;
  auto visual = &tree_error<CursorVisualOutput>;
  auto motion = &tree_error<CursorMotionOutput>;
  auto effects = &tree_error<CursorMotionEffectsOutput>;
  // One zero for each required number of a motion. As an array, nine elements read and eight do
  // not. A tenth, eleventh and twelfth element land on `style`, `timing` and `effects`, and a
  // thirteenth is too many.
  auto nine = std::string("0,0,0,0,0,0,0,0,0");
  // The array rows show where the two forms differ. A theme object may omit `fallback`, but a
  // theme array of four elements is refused because the fifth must be given, as null if need be.
  // Counters must be written as integers: -1 is an invalid value, while 2.5 and even 2.0 are an
  // invalid type. Effects in an output are plain booleans and all five are needed, so leaving out
  // `squish` fails where the input would accept it.
  test::expect_reads({
      {state, R"({"session":"s","enabled":true,"theme":)" + kTheme + R"(,"visual_state":)" + kVisual +
                  R"(,"motion":)" + kMotion + "}",
       ""},
      {state, R"({"session":"s","enabled":true,"position":null,"theme":)" + kTheme +
                  R"(,"visual_state":)" + kVisual + R"(,"motion":)" + kMotion + R"(,"label":"x"})",
       ""},
      {state, R"(["s",true,null,)" + kTheme + "," + kVisual + "," + kMotion + "]", ""},
      {state, R"(["s",true,[1,2],)" + kTheme + "," + kVisual + "," + kMotion + ",1]",
       "invalid length 7, expected fewer elements in array"},
      // Without its null the position takes the theme's place.
      {state, R"(["s",true,)" + kTheme + "," + kVisual + "," + kMotion + "]",
       "missing field `x`"},
      {state, R"({"session":"s","enabled":true,"position":{"x":3},"theme":)" + kTheme +
                  R"(,"visual_state":)" + kVisual + R"(,"motion":)" + kMotion + "}",
       "missing field `y`"},
      {theme, kTheme, ""},
      {theme, R"(["default","1","p","on",null])", ""},
      {theme, R"(["default","1","p","on"])",
       "invalid length 4, expected struct CursorThemeOutput with 5 elements"},
      {theme, R"({"id":"default","id2":1,"version":"1","profile":"p","reduced_motion":"Auto"})",
       "unknown variant `Auto`, expected one of `auto`, `on`, `off`"},
      {visual, kVisual, ""},
      {visual, R"({"requested_action":"click","resolved_action":"click","modifiers":[1],"phase":"p","frame":2,"preempted_count":0})",
       "invalid type: integer `1`, expected a string"},
      {visual, R"({"requested_action":"click","resolved_action":"click","modifiers":[],"phase":"p","frame":-1,"preempted_count":0})",
       "invalid value: integer `-1`, expected u64"},
      {visual, R"({"requested_action":"click","resolved_action":"click","modifiers":[],"phase":"p","frame":2.5,"preempted_count":0})",
       "invalid type: floating point `2.5`, expected u64"},
      {visual, R"({"requested_action":"click","resolved_action":"click","modifiers":[],"phase":"p","frame":2.0,"preempted_count":0})",
       "invalid type: floating point `2.0`, expected u64"},
      {motion, kMotion, ""},
      {motion, "[" + nine + "]", ""},
      {motion, "[" + nine + R"(,"dubins"])", ""},
      {motion, "[" + nine + R"(,null,"calm"])", ""},
      {motion, "[" + nine + R"(,null,null,null])", ""},
      {motion, "[" + nine + R"(,null,null,null,1])", "invalid length 13, expected fewer elements in array"},
      {motion, "[0,0,0,0,0,0,0,0]", "invalid length 8, expected struct CursorMotionOutput with 12 elements"},
      {motion, kMotion.substr(0, kMotion.size() - 1) + R"(,"effects":null})", ""},
      {motion, kMotion.substr(0, kMotion.size() - 1) + R"(,"effects":{"trail":true,"glow":true,"magnet":true,"ripple":true}})",
       "missing field `squish`"},
      {motion, kMotion.substr(0, kMotion.size() - 1) + R"(,"style":"magnetic","timing":"fixed"})", ""},
      {motion, kMotion.substr(0, kMotion.size() - 1) + R"(,"style":{"magnetic":1}})",
       "invalid type: integer `1`, expected unit variant"},
      {motion, R"({"start_handle":"0.3"})", "invalid type: string \"0.3\", expected f64"},
      {effects, R"({"trail":true,"glow":false,"magnet":false,"ripple":true,"squish":true,"note":"x"})", ""},
      {effects, R"({"trail":true,"glow":null,"magnet":false,"ripple":true,"squish":true})",
       "invalid type: null, expected a boolean"},
      {effects, "[true,false,false,true,true]", ""},
      {effects, "[true,false,false,true]",
       "invalid length 4, expected struct CursorMotionEffectsOutput with 5 elements"},
      {effects, "[true,false,false,true,true,true]", "invalid length 6, expected fewer elements in array"},
      {effects, "true", "invalid type: boolean `true`, expected struct CursorMotionEffectsOutput"},
  });
  auto read_x = read_tree<CursorPointOutput>(boost::json::parse(R"({"x":3,"y":-1})"));
  EXPECT_EQ(read_x->x, 3.0);
  // A check hands back the reader's message unchanged, and no value at all when the output is
  // accepted, as the theme case below shows.
  EXPECT_EQ(check_set_agent_cursor_enabled_output(boost::json::parse(R"({"session":"s"})")),
            "missing field `enabled`");
  EXPECT_EQ(check_set_agent_cursor_theme_output(boost::json::parse(R"({"session":"s","theme":)" + kTheme + "}")),
            std::nullopt);
  // The message names all twelve members although nine would be enough, so the count in it is not
  // the minimum length.
  EXPECT_EQ(check_set_agent_cursor_motion_output(boost::json::parse(R"({"session":"s","motion":[]})")),
            "invalid length 0, expected struct CursorMotionOutput with 12 elements");
  EXPECT_EQ(check_get_agent_cursor_state_output(boost::json::parse("7")),
            "invalid type: integer `7`, expected struct GetAgentCursorStateOutput");
}

// Fills every optional member so that the round trip has something to lose in each. The
// initialisers are positional, so reordering members of these structs changes what the values mean
// here. The requested action is `drag` and the resolved one `click`, so swapping the two would be
// noticed.
GetAgentCursorStateOutput full_state() {
  CursorMotionOutput motion{0.3, 0.3, 0.25, 0, 0.72, 0, 80, 15000, 80,
                            CursorMotionStyle::comet_swoop, CursorMotionTiming::fitts,
                            CursorMotionEffectsOutput{true, false, false, true, false}};
  return {"agent",
          true,
          CursorPointOutput{10.5, -2},
          {"default", "3", "standard", CursorReducedMotion::off, "classic"},
          {CursorAction::drag, CursorAction::click, {"cmd", "shift"}, "release", 9, 1},
          motion};
}

TEST(CursorOutputs, RoundTrip) {
  test::expect_round_trip(full_state());
  // The same state with every optional member cleared, to show the two ways of writing nothing:
  // `nullable` members stay as null, `optional` ones disappear.
  auto bare = full_state();
  bare.position.reset();
  bare.theme.fallback.reset();
  bare.motion.style.reset();
  bare.motion.timing.reset();
  bare.motion.effects.reset();
  test::expect_round_trip(bare);
  std::string text = json::write(bare);
  EXPECT_NE(text.find(R"("position":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("fallback":null)"), std::string::npos);
  // This is a plain substring search over the whole text, so no fixture value used in `full_state`
  // may contain "style".
  EXPECT_EQ(text.find("style"), std::string::npos);
  test::expect_round_trip(SetAgentCursorThemeOutput{"a", full_state().theme});
  test::expect_round_trip(SetAgentCursorMotionOutput{"a", full_state().motion});
  test::expect_round_trip(SetAgentCursorEnabledOutput{"a", true});

  // The nine numbers all differ, so two members exchanged in the writer or the reader would not
  // cancel out unnoticed. The effects hold both `default_` and an unset setting, which must come
  // back as two different things.
  CursorMotionSelection all{CursorMotionStyle::spring_settle,
                            CursorMotionTiming::steady,
                            CursorMotionEffects{CursorEffectSetting::off, CursorEffectSetting::on,
                                                CursorEffectSetting::default_, std::nullopt,
                                                CursorEffectSetting::on},
                            0.1, 0.2, 0.3, -0.4, 0.5, 1430, 80, 0, 1};
  test::expect_round_trip(all);
  test::expect_round_trip(CursorMotionSelection{});
  // With nothing set, no key is written at all, not even one holding null.
  EXPECT_EQ(json::write(CursorMotionSelection{}), "{}");
}

}  // namespace
}  // namespace quv::contract
