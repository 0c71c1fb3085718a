// The typed road of the action tools: the index the catalogue gives, the
// narrowing to the published members, the readers' answers (checked against
// a reference reader of derived records where the texts are its own), and
// the route tests.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include "base/json.hpp"
#include "base/digest.hpp"
#include "base/test_support.hpp"
#include "driver/contract/schema_peers_test_support.hpp"
#include "driver/contract/typed_inputs.hpp"

namespace quv::contract {
namespace {

using boost::json::parse;

// Looks at two entries in detail and at the index as a whole, so a change to what hotkey or drag
// publishes has to be repeated here.
TEST(PublishedContractIndex, HoldsWhatEachEntryPublishes) {
  const auto* hotkey = find_published_contract("hotkey");
  ASSERT_NE(hotkey, nullptr);
  EXPECT_EQ(hotkey->capability_ids, std::vector<std::string>{"input.keyboard.hotkey"});
  // The full set is compared, so a member added to hotkey's input document fails this as surely as
  // one removed.
  EXPECT_EQ(hotkey->input_members,
            (std::set<std::string, std::less<>>{"keys", "scope", "session", "target"}));
  EXPECT_TRUE(hotkey->has_output_schema);
  EXPECT_NE(hotkey->output_check, nullptr);
  const auto* drag = find_published_contract("drag");
  ASSERT_NE(drag, nullptr);
  EXPECT_EQ(drag->input_members.size(), 11u);
  // Names match by exact bytes: a capital letter is enough to find nothing.
  EXPECT_EQ(find_published_contract("Hotkey"), nullptr);
  // The index keeps one entry per name, so two catalogue entries sharing a name would make it
  // smaller than the catalogue. Equal sizes therefore also show that the names are distinct.
  EXPECT_EQ(published_contract_index().size(), contract_tool_catalogue().entries.size());
}

// Both branches of narrowing: an object is rebuilt from its published members, and another kind of
// value passes through.
TEST(PublishedContractIndex, NarrowingKeepsOnlyPublishedMembers) {
  // Of the six members sent, `cursor_id`, `pid` and `_session_id` are not published for
  // move_cursor and must go. Object equality ignores member order, so only the names and values
  // that are left count.
  EXPECT_EQ(narrow_to_published_input(
                "move_cursor", parse(R"({"scope":"desktop","x":1,"y":2,"cursor_id":"c2","pid":4,"_session_id":"s"})")),
            parse(R"({"scope":"desktop","x":1,"y":2})"));
  // An array has no members to drop. It has to come through unchanged so that the reader can
  // refuse it by its own text, as the `[1]` row below expects.
  EXPECT_EQ(narrow_to_published_input("move_cursor", parse("[1,2]")), parse("[1,2]"));
}

// Tells the two answers apart that are not a good reading: no check to apply, and a check that
// refused the output.
TEST(PublishedContractIndex, ReadTypedOutputTakesTheEntrysCheck) {
  // An unknown name is not an error here, whereas narrowing an object for an unknown name stops
  // the program.
  EXPECT_TRUE(std::holds_alternative<NoTypedOutput>(read_typed_output("no_such_tool", parse("{}"))));
  EXPECT_TRUE(std::holds_alternative<TypedOutputRefused>(read_typed_output("get_screen_size", parse("{}"))));
  EXPECT_TRUE(std::holds_alternative<TypedOutputRefused>(read_typed_output("click", parse(R"({"effect":1})"))));
}

// One call and the exact text of its refusal. The last field has a default, so a row names it only
// to keep itself out of the comparison with the reference reader.
struct Case {
  const char* tool;
  const char* arguments;
  const char* reason;  // "" reads
  // The reference reader gives the same text. Debian's release of it
  // writes a whole float without its fraction ("`12`" for 12.0).
  bool reference = true;
};

// The narrowed arguments with the engine's members dropped, as the record
// reader sees them.
boost::json::value as_read(const Case& c) {
  // The reference reader gets nothing but the text sent to it, so the narrowing that
  // read_typed_input does has to be repeated here. The order matters little to the result but
  // follows that of the real readers.
  boost::json::value v = narrow_to_published_input(c.tool, parse(c.arguments));
  drop_meta_arguments(v);
  return v;
}

// Runs the tool's own reader and returns its refusal in the form the table uses, with an empty
// string for success. The outer shape of the refusal is checked on the way, so each refused row
// tests it too.
std::string read_reason(std::string_view tool, const boost::json::value& a) {
  // A generic lambda, because each reader returns its own record type while the refusals share one
  // shape.
  auto refused = [&](const auto& r) -> std::string {
    if (r) return "";
    // The message is the detail with a prefix, for example "hotkey: invalid arguments: missing
    // field `keys`". The detail alone is what the table lists, so the prefix has to be checked
    // here.
    EXPECT_EQ(r.error().message, std::string(tool) + ": invalid arguments: " +
                                     std::string(r.error().details->at("detail").get_string()));
    EXPECT_EQ(r.error().details->at("code"), "invalid_arguments");
    // The readers below carry their tool names as literals, so this catches one that was wired to
    // another tool's name.
    EXPECT_EQ(r.error().details->at("tool").as_string(), tool);
    return std::string(r.error().details->at("detail").get_string());
  };
  if (tool == "move_cursor") return refused(parse_move_cursor_args(a));
  if (tool == "scroll") return refused(parse_scroll_args(a));
  if (tool == "hotkey") return refused(read_hotkey_input(a));
  if (tool == "press_key") return refused(read_press_key_input(a));
  if (tool == "type_text") return refused(read_type_text_input(a));
  if (tool == "drag") return refused(read_drag_input(a));
  // An empty string means that the call read, so a mistyped tool name in a row expecting "" would
  // pass without this failure.
  ADD_FAILURE() << tool;
  return "";
}

// The table that both reader tests walk. It is built on the first call and lives until the program
// ends, so pointers to its rows stay good.
const std::vector<Case>& cases() {
  // Many rows hold two faults to pin down which one is told. A bad value beats a missing member:
  // scroll with `amount` -1 and no `direction` reports the amount. Among present members the name
  // order decides: hotkey with one key and the scope "window" reports the keys, as "keys" sorts
  // before "scope". The rows marked false are those with a whole float and those about the two-key
  // rule.
  static const std::vector<Case> all = {
      // move_cursor
      {"move_cursor", R"({"scope":"desktop","x":10,"y":20.5})", ""},
      {"move_cursor", R"({"scope":"desktop","x":"10","y":20})", "invalid type: string \"10\", expected f64"},
      {"move_cursor", R"({"scope":"desktop","x":10})", "missing field `y`"},
      {"move_cursor", R"({"scope":"desktop"})", "missing field `x`"},
      {"move_cursor", R"({"scope":"desktop","session":5,"x":"a"})",
       "invalid type: integer `5`, expected a string"},
      {"move_cursor", R"({"scope":"desktop","x":1,"y":2,"_session_id":"s","cursor_id":"c2","pid":4})", ""},
      {"move_cursor", R"({"scope":"desktop","x":1,"y":2,"target":"desktop"})",
       "invalid type: string \"desktop\", expected internally tagged enum ActionTarget"},
      {"move_cursor", R"({"x":1,"y":2,"scope":"Desktop"})", "unknown variant `Desktop`, expected `desktop`"},
      {"move_cursor", "[1]", "invalid length 1, expected struct MoveCursorInput with 5 elements"},
      // targets, through move_cursor's `target`
      {"move_cursor", R"({"x":1,"y":2,"target":{"kind":"window","pid":1234,"window_id":65552}})", ""},
      {"move_cursor", R"({"x":1,"y":2,"target":{"kind":"desktop","display_id":"second","pid":5}})", ""},
      {"move_cursor", R"({"x":1,"y":2,"target":{"kind":"desktop"}})", "missing field `display_id`"},
      {"move_cursor", R"({"x":1,"y":2,"target":{"pid":1,"window_id":2}})", "missing field `kind`"},
      {"move_cursor", R"({"x":1,"y":2,"target":{"kind":"window"}})", "missing field `pid`"},
      {"move_cursor", R"({"x":1,"y":2,"target":{"kind":"Window","pid":1,"window_id":2}})",
       "unknown variant `Window`, expected `window` or `desktop`"},
      {"move_cursor", R"({"x":1,"y":2,"target":{"kind":1}})",
       "invalid type: integer `1`, expected variant identifier"},
      {"move_cursor", R"({"x":1,"y":2,"target":{"kind":"window","pid":-1,"window_id":2}})",
       "invalid value: integer `-1`, expected u32"},
      {"move_cursor", R"({"x":1,"y":2,"target":{"kind":"window","pid":4294967296,"window_id":2}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"move_cursor", R"({"x":1,"y":2,"target":{"kind":"window","pid":12.0,"window_id":2}})",
       "invalid type: floating point `12.0`, expected u32", false},
      {"move_cursor", R"({"x":1,"y":2,"target":{"kind":"window","pid":12.5,"window_id":2}})",
       "invalid type: floating point `12.5`, expected u32"},
      {"move_cursor", R"({"x":1,"y":2,"target":{"kind":"window","pid":"12","window_id":2}})",
       "invalid type: string \"12\", expected u32"},
      {"move_cursor", R"({"x":1,"y":2,"target":{"kind":"window","pid":1,"window_id":18446744073709551615}})", ""},
      {"move_cursor", R"({"x":1,"y":2,"target":["window",1234,65552]})", ""},
      {"move_cursor", R"({"x":1,"y":2,"target":["desktop"]})",
       "invalid length 0, expected struct variant ActionTarget::Desktop with 1 element"},
      // scroll
      {"scroll", R"({"scope":"desktop","x":1,"y":2})", "missing field `direction`"},
      {"scroll", R"({"x":1,"y":2,"direction":"UP"})",
       "unknown variant `UP`, expected one of `up`, `down`, `left`, `right`"},
      {"scroll", R"({"x":1,"y":2,"direction":{"up":null}})", ""},
      {"scroll", R"({"x":1,"y":2,"direction":{"up":null,"down":null}})",
       "invalid value: map, expected map with a single key"},
      {"scroll", R"({"x":1,"y":2,"direction":{"up":true}})", "invalid type: boolean `true`, expected unit"},
      {"scroll", R"({"x":1,"y":2,"direction":null})", "invalid type: null, expected string or map"},
      {"scroll", R"({"x":1,"y":2,"direction":"up","by":"pages"})",
       "unknown variant `pages`, expected `line` or `page`"},
      {"scroll", R"({"x":1,"y":2,"direction":"up","by":null,"amount":1000})", ""},
      {"scroll", R"({"x":1,"y":2,"direction":"up","amount":0})", ""},
      {"scroll", R"({"x":1,"y":2,"direction":"up","amount":-1})", "invalid value: integer `-1`, expected u64"},
      {"scroll", R"({"x":1,"y":2,"direction":"up","amount":2.0})",
       "invalid type: floating point `2.0`, expected u64", false},
      {"scroll", R"({"x":1,"y":2,"amount":-1})", "invalid value: integer `-1`, expected u64"},
      // hotkey
      {"hotkey", R"({"scope":"desktop"})", "missing field `keys`"},
      {"hotkey", R"({"keys":["ctrl","c"],"scope":"desktop","keyz":1})", ""},
      {"hotkey", R"({"keys":["ctrl"]})", "hotkey.keys must contain at least two keys", false},
      {"hotkey", R"({"keys":[]})", "hotkey.keys must contain at least two keys", false},
      {"hotkey", R"({"keys":["ctrl"],"scope":"window"})", "hotkey.keys must contain at least two keys", false},
      {"hotkey", R"({"keys":["ctrl",1]})", "invalid type: integer `1`, expected a string"},
      {"hotkey", R"({"keys":"ctrl+c"})", "invalid type: string \"ctrl+c\", expected a sequence"},
      {"hotkey", R"({"keys":["a","b"],"scope":1,"session":2})", "invalid type: integer `1`, expected string or map"},
      {"hotkey", R"({"keys":["a","b"],"session":2,"target":3})", "invalid type: integer `2`, expected a string"},
      // Members are read in name order, whatever order they came in.
      {"hotkey", R"({"target":3,"session":2,"scope":1,"keys":["a","b"]})",
       "invalid type: integer `1`, expected string or map"},
      // press_key
      {"press_key", R"({"key":"a","modifiers":null})", ""},
      {"press_key", R"({"key":"a","modifiers":[]})", ""},
      {"press_key", R"({"modifiers":"shift"})", "invalid type: string \"shift\", expected a sequence"},
      {"press_key", R"({"key":1})", "invalid type: integer `1`, expected a string"},
      // type_text
      {"type_text", R"({"text":""})", ""},
      {"type_text", R"({"scope":"screen"})", "unknown variant `screen`, expected `desktop`"},
      {"type_text", R"({"scope":"desktop"})", "missing field `text`"},
      // drag
      {"drag", R"({"from_x":10,"from_y":0,"to_x":1,"to_y":1,"steps":0,"modifier":[]})", ""},
      {"drag", R"({"from_x":"10","from_y":0,"to_x":1,"to_y":1})", "invalid type: string \"10\", expected f64"},
      {"drag", R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"steps":-1})", "invalid value: integer `-1`, expected u64"},
      {"drag", R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"steps":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {"drag", R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"button":"Left"})",
       "unknown variant `Left`, expected one of `left`, `right`, `middle`"},
      {"drag", R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"button":{"right":null}})", ""},
      {"drag", R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"button":{"right":true}})",
       "invalid type: boolean `true`, expected unit"},
      {"drag", R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"button":{}})",
       "invalid value: map, expected map with a single key"},
      {"drag", R"({"to_x":1,"to_y":1})", "missing field `from_x`"},
      {"drag", R"({"button":"x"})", "unknown variant `x`, expected one of `left`, `right`, `middle`"},
      {"drag", R"({"from_x":null,"from_y":0,"to_x":1,"to_y":1})", "invalid type: null, expected f64"},
      {"drag", R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"button":5})",
       "invalid type: integer `5`, expected string or map"},
      {"drag", R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"button":{"left":null,"right":null}})",
       "invalid value: map, expected map with a single key"},
      {"drag", R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"modifier":"ctrl"})",
       "invalid type: string \"ctrl\", expected a sequence"},
      {"drag", R"({"from_x":0,"from_y":0,"to_x":1,"to_y":1,"modifier":["ctrl",1]})",
       "invalid type: integer `1`, expected a string"},
      // Members are judged in the order of their names, not as written.
      {"drag", R"({"from_x":"a","duration_ms":-1,"to_x":1,"to_y":1})",
       "invalid value: integer `-1`, expected u64"},
      {"drag", R"({"to_y":"a","modifier":5,"from_y":"b","from_x":0,"to_x":1})",
       "invalid type: string \"b\", expected f64"},
  };
  return all;
}

// The arguments go in as written, undeclared members included, so this covers narrowing and
// reading together. The comparison is exact: a changed word or quote in a refusal fails its row.
TEST(TypedReaders, AnswerTheFirstRefusalAsInvalidArguments) {
  for (const auto& c : cases()) EXPECT_EQ(read_reason(c.tool, parse(c.arguments)), c.reason) << c.arguments;
}

// The table shows only whether a call reads; this looks at the values that arrive in the record.
TEST(TypedReaders, ReadTheValuesAsGiven) {
  auto drag = read_drag_input(parse(R"({"from_x":10,"from_y":10.0,"to_x":1,"to_y":1,"button":{"right":null}})"));
  ASSERT_TRUE(drag);
  // One coordinate is written as an integer and the other as a float, and both must end up as the
  // same number.
  EXPECT_EQ(drag->from_x, drag->from_y);
  // The button is given here as a map with a single key and a null value, which has to mean the
  // same as the plain string "right".
  EXPECT_EQ(drag->button, MouseButton::right);
  auto press = read_press_key_input(parse(R"({"key":"a","modifiers":null})"));
  ASSERT_TRUE(press);
  // A null list must read as no list at all, not as an empty one.
  EXPECT_FALSE(press->modifiers);
  auto move = parse_move_cursor_args(parse(R"({"scope":"desktop","x":10,"y":20.5})"));
  ASSERT_TRUE(move);
  EXPECT_EQ(move->y, 20.5);
  EXPECT_EQ(move->scope, DesktopScope::desktop);
  // Members that were not sent stay empty in the record instead of getting a default value.
  EXPECT_FALSE(move->target || move->session);
}

// A small program over a widely used Rust JSON library and its derived
// records, built offline from Debian's packages.
std::string reference_reader() { return velmoran::test_support::cargo_peer("typed-args", "serde_derive-1.0.152"); }

// Sends the rows to a separate program in one batch and compares its answers line by line, so the
// expected texts do not rest on this reader alone.
TEST(TypedReaders, GiveTheReferenceReadersTexts) {
  const std::string reader = reference_reader();
  // An empty path means that the program could not be had on this machine, and the test is then
  // skipped instead of failed.
  if (reader.empty()) GTEST_SKIP() << "needs Debian's cargo and librust-serde-derive-dev (scripts/deps)";
  // Remembers which rows were sent and in what order, because an answer line does not name its
  // row.
  std::vector<const Case*> asked;
  std::string input;
  for (const auto& c : cases()) {
    // A row left out must be missing from both `asked` and `input`; in only one of them, it would
    // shift each later answer to the wrong row.
    if (!c.reference) continue;
    asked.push_back(&c);
    // One line per row: the tool, a blank, then the arguments in hex, so that blanks and quotes in
    // the JSON cannot upset the line format. The keys are sorted first, because the refusals
    // depend on name order: `duration_ms` has to come before `from_x` even where the row writes it
    // after.
    input += std::string(c.tool) + " " + velmoran::digest::hex(velmoran::json::write_sorted(as_read(c))) + "\n";
  }
  std::istringstream answers(test::run_peer(reader, input));
  std::string line;
  for (const Case* c : asked) {
    // Stops at the first missing line; going on would compare the rows left with an answer that is
    // not theirs.
    ASSERT_TRUE(std::getline(answers, line));
    // The program says "ok" where the table has an empty reason, so the two spellings of success
    // are matched up here.
    EXPECT_EQ(line, *c->reason ? c->reason : "ok") << c->arguments;
  }
}

// Sets the two route tests side by side on the same calls, since they differ in small ways that
// are easy to lose, then checks what the dispatcher makes of them.
TEST(TypedRoutes, WhichCallsTheRecordsRead) {
  // A null `pid` splits the two: it counts as absent for the point call but as given for the typed
  // route. An `x` of "10" splits them the other way, as only the point call looks at the
  // coordinates. A `pid` of 0 is a real value and closes both. `target` is looked at by neither,
  // so a window target changes nothing.
  struct Route {
    const char* arguments;
    bool legacy_point;
    bool typed;
  } routes[] = {
      {R"({"scope":"desktop","x":10,"y":20.5})", true, true},
      {R"({"scope":"desktop","x":10,"y":20.5,"pid":null})", true, false},
      {R"({"scope":"desktop","x":10,"y":20.5,"pid":0})", false, false},
      {R"({"scope":"desktop","x":10,"y":20.5,"window_id":7})", false, false},
      {R"({"scope":"desktop","x":"10","y":20.5})", false, true},
      {R"({"scope":"desktop","x":10})", false, true},
      {R"({"scope":"Desktop","x":10,"y":20.5})", false, false},
      {R"({"scope":"desktop","x":1,"y":2,"target":{"kind":"window","pid":1,"window_id":2}})", true, true},
      {R"(["desktop"])", false, false},
  };
  for (const auto& r : routes) {
    // The call is judged as it was sent, before any narrowing; otherwise an undeclared `pid` would
    // be gone before it could close a route.
    EXPECT_EQ(is_legacy_desktop_point_call(parse(r.arguments)), r.legacy_point) << r.arguments;
    EXPECT_EQ(takes_typed_route(parse(r.arguments)), r.typed) << r.arguments;
  }
  // The scope opens the typed route, so the missing keys are found and told.
  EXPECT_EQ(dispatch_typed_tool("hotkey", parse(R"({"scope":"desktop"})")), "missing field `keys`");
  // The keys are missing here as well, but the null `pid` keeps the call off the route, so it is
  // not read. Nullopt thus means either that the record read or that no typed reading applied.
  EXPECT_EQ(dispatch_typed_tool("hotkey", parse(R"({"scope":"desktop","pid":null})")), std::nullopt);
  // move_cursor has a route of its own that asks only for the desktop scope, and without that
  // scope the same missing `y` goes unmentioned.
  EXPECT_EQ(dispatch_typed_tool("move_cursor", parse(R"({"scope":"desktop","x":1})")), "missing field `y`");
  EXPECT_EQ(dispatch_typed_tool("move_cursor", parse(R"({"x":1})")), std::nullopt);
  // These arguments do pass takes_typed_route, but click has no record in the dispatcher and falls
  // through to its end.
  EXPECT_EQ(dispatch_typed_tool("click", parse(R"({"scope":"desktop"})")), std::nullopt);
}

}  // namespace
}  // namespace quv::contract
