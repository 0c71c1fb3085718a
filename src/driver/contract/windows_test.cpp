/*
 * Pins down how the window records are read from JSON, written back, checked against their
 * invariants and described by schemas. The reader tests compare whole error texts, so a reworded
 * message fails just as a changed rule does. Round trips and equality checks then treat the
 * records as values, and the writer test fixes the exact output text. The schema tests build
 * complete documents and compare pieces of them through `write_sorted`, so the order in which keys
 * were inserted does not matter. Two tests walk `WindowStateOutput::json_fields` instead of naming
 * the members by hand, which ties them to the record's own table.
 */
#include "driver/contract/windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "driver/contract/test_support.hpp"

namespace quv::contract {
namespace {

using test::ReadCase;
using test::tree_error;

// Builds a JSON array of `n` entries: the three required values of a `WindowElement` in positional
// form, then nulls. With 18 that is 0, "r", 0 and fifteen nulls. `n` must be at least 3, because
// the first three entries are written whatever it is.
std::string eighteen(std::size_t n) {
  std::string s = "[0,\"r\",0";
  for (std::size_t k = 3; k < n; ++k) s += ",null";
  return s + "]";
}

// Builds a positional `WindowStateOutput` with `n` entries: 7 for `pid`, 9 for `window_id`, null
// for the rest. Zero gives an empty array, since even the first entry comes from the loop.
std::string window_state_array(std::size_t n) {
  std::string s = "[";
  for (std::size_t k = 0; k < n; ++k) s += k == 0 ? "7" : k == 1 ? ",9" : ",null";
  return s + "]";
}

// Number rules: an integer member takes no floating literal, even a whole one, so 1.0 is refused
// and 1e3 is reported as 1000.0. A negative or too large integer is an invalid value, not an
// invalid type: for `depth`, 4294967295 is the last accepted number and 4294967296 the first
// refused. A floating member such as `y` takes both integers and fractions, but no numeric string.
TEST(WindowRecords, ReadersGiveTheContractTexts) {
  // One `tree_error` instance per record type; binding them to short names lets a single table mix
  // rows for different records.
  auto element = &tree_error<WindowElement>;
  auto row = &tree_error<WindowObservation>;
  auto bounds = &tree_error<WindowBounds>;
  auto state = &tree_error<WindowStateOutput>;
  // Positional arrays differ by record. `WindowElement` needs all 18 entries, so 17 fail even
  // though the entry left out could be null, while an observation is read from `role` and `depth`
  // alone, and a window state from its two ids. The message for a short array still names the full
  // count, as with 1 of 30. When several members are missing, the report follows the record's
  // order and not the keys' order: an empty observation object names `role`, although `depth`
  // sorts first.
  test::expect_reads({
      {element, R"({"element_index":0,"role":"button","depth":0})", ""},
      {element, R"({"element_index":0,"role":"button","depth":0,"label":null,"newer":{"a":1}})", ""},
      {element, R"({"element_index":0,"depth":0})", "missing field `role`"},
      {element, R"({"role":"button"})", "missing field `element_index`"},
      {element, R"({"element_index":0,"role":"b","depth":4294967295})", ""},
      {element, R"({"element_index":0,"role":"b","depth":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {element, R"({"element_index":-1,"role":"b","depth":0})",
       "invalid value: integer `-1`, expected u64"},
      {element, R"({"element_index":2.5,"role":"b","depth":0})",
       "invalid type: floating point `2.5`, expected u64"},
      {element, R"({"element_index":1.0,"role":"b","depth":0})",
       "invalid type: floating point `1.0`, expected u64"},
      {element, R"({"element_index":1e3,"role":"b","depth":0})",
       "invalid type: floating point `1000.0`, expected u64"},
      {element, eighteen(18), ""},
      {element, eighteen(17), "invalid length 17, expected struct WindowElement with 18 elements"},
      {element, eighteen(19), "invalid length 19, expected fewer elements in array"},
      {element, R"({"element_index":0,"role":"b","depth":0,"frame":{"x":10,"y":20,"w":0}})",
       "missing field `h`"},
      {element, R"({"element_index":0,"role":"b","depth":0,"frame":[1,2]})",
       "invalid length 2, expected struct ElementFrame with 4 elements"},
      {element, R"({"element_index":0,"role":"b","depth":0,"frame":"f"})",
       "invalid type: string \"f\", expected struct ElementFrame"},
      {element, R"({"element_index":0,"role":"b","depth":0,"custom_actions":[{"name":"n"}]})",
       "missing field `raw`"},
      {element, R"({"element_index":0,"role":"b","depth":0,"custom_actions":[["n"]]})",
       "invalid length 1, expected struct ElementCustomAction with 2 elements"},
      {element, R"({"element_index":0,"role":"b","depth":0,"custom_actions":[7]})",
       "invalid type: integer `7`, expected struct ElementCustomAction"},
      {element, R"({"element_index":0,"role":"b","depth":0,"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {element, "3", "invalid type: integer `3`, expected struct WindowElement"},

      {row, R"({"depth":0,"role":"text"})", ""},
      {row, R"({"role":"text"})", "missing field `depth`"},
      {row, "{}", "missing field `role`"},
      {row, R"({"depth":-1,"role":"text"})", "invalid value: integer `-1`, expected u32"},
      {row, R"({"depth":2.5,"role":"text"})", "invalid type: floating point `2.5`, expected u32"},
      {row, R"({"depth":1,"label":null,"role":"text","extra":true})", ""},
      {row, R"(["text",3])", ""},
      {row, R"(["text"])", "invalid length 1, expected struct WindowObservation with 7 elements"},
      {row, R"(["text",3,null,null,null,null,null,null])",
       "invalid length 8, expected fewer elements in array"},
      {row, R"({"depth":0,"role":"text","parent_index":-4})",
       "invalid value: integer `-4`, expected u64"},

      {bounds, R"({"height":600,"width":800,"x":-8,"y":-8.5})", ""},
      {bounds, R"({"height":600,"width":800,"x":0})", "missing field `y`"},
      {bounds, "[0,0,800]", "invalid length 3, expected struct WindowBounds with 4 elements"},
      {bounds, "[0,0,800,600,1]", "invalid length 5, expected fewer elements in array"},
      {bounds, R"({"height":"600","width":800,"x":0,"y":0})",
       "invalid type: string \"600\", expected f64"},
      {bounds, "null", "invalid type: null, expected struct WindowBounds"},

      {state, R"({"pid":1,"window_id":2})", ""},
      {state, "{}", "missing field `pid`"},
      {state, R"({"pid":1})", "missing field `window_id`"},
      {state, R"({"window_id":2})", "missing field `pid`"},
      {state, R"({"pid":4294967296,"window_id":2})",
       "invalid value: integer `4294967296`, expected u32"},
      {state, R"({"pid":null,"window_id":2})", "invalid type: null, expected u32"},
      // Of two bad members the one under the smaller key is reported,
      // whatever order the text gave them in.
      {state, R"({"window_title":2,"app_name":1,"pid":1,"window_id":2})",
       "invalid type: integer `1`, expected a string"},
      {state, R"({"pid":1,"window_id":2,"_note":[1],"capture_id":{},"screenshot_error":9})", ""},
      {state, R"({"pid":1,"window_id":2,"observations":{}})",
       "invalid type: map, expected a sequence"},
      {state, R"({"pid":1,"window_id":2,"observations":[{"role":"text"}]})",
       "missing field `depth`"},
      {state, R"({"pid":1,"window_id":2,"screenshot_scale":"2"})",
       "invalid type: string \"2\", expected f64"},
      {state, "[7,9]", ""},
      {state, "[7]", "invalid length 1, expected struct WindowStateOutput with 30 elements"},
      {state, "[]", "invalid length 0, expected struct WindowStateOutput with 30 elements"},
      {state, window_state_array(30), ""},
      {state, window_state_array(31), "invalid length 31, expected fewer elements in array"},
      {state, "true", "invalid type: boolean `true`, expected struct WindowStateOutput"},
  });
}

// Separates members that must be present from members that must have a value. A window's `pid` and
// `z_index` may be null but may not be left out, whereas an app's `pid` must be a number. A list
// member such as `windows` or `apps` accepts neither null nor an object, though an empty array is
// fine.
TEST(WindowRecords, ListingReadersGiveTheContractTexts) {
  auto window = &tree_error<WindowInfo>;
  auto app = &tree_error<AppInfo>;
  auto windows = &tree_error<ListWindowsOutput>;
  auto apps = &tree_error<ListAppsOutput>;
  // The window members shared by most rows, without braces, so that a row can append its own `pid`
  // and `z_index` and then close the object. `bounds` is included because it is a nested record
  // with required members of its own.
  const std::string w =
      R"("window_id":7,"app_name":"App","title":"T","bounds":{"x":0,"y":0,"width":10,"height":10},"is_on_screen":true)";
  // The positional window rows show where the required part ends: seven entries are enough because
  // the seventh is `z_index`, which must be there even as null, and six fail. Apps need four of
  // their eight entries. A bad value is reported ahead of a missing member: the object holding
  // only a wrong `title` and a wrong `z_index` complains about `title`, not about the absent
  // `window_id`.
  test::expect_reads({
      {window, "{" + w + R"(,"pid":42,"z_index":3,"layer":0,"minimized":false})", ""},
      {window, "{" + w + R"(,"pid":42})", "missing field `z_index`"},
      {window, "{" + w + R"(,"pid":42,"z_index":null})", ""},
      {window, "{" + w + R"(,"z_index":1})", "missing field `pid`"},
      {window, "{" + w + R"(,"pid":null,"z_index":1})", ""},
      {window, "{" + w + R"(,"pid":4294967296,"z_index":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {window, "{" + w + R"(,"pid":1,"z_index":-3})", ""},
      {window, "{" + w + R"(,"pid":1,"z_index":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {window, "{" + w + R"(,"pid":1,"z_index":1,"layer":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {window, "{" + w + R"(,"pid":1,"z_index":1,"layer":-1})", ""},
      {window, "{" + w + R"(,"pid":1,"z_index":1,"space_ids":[1,2]})", ""},
      {window, "{" + w + R"(,"pid":1,"z_index":1,"space_ids":[1,-2]})",
       "invalid value: integer `-2`, expected u64"},
      {window, "{" + w + R"(,"pid":1,"z_index":1,"space_ids":null})", ""},
      {window, R"([7,null,"App","Title",[0,0,10,10],true,null])", ""},
      {window, R"([7,null,"App","Title",[0,0,10,10],true])",
       "invalid length 6, expected struct WindowInfo with 12 elements"},
      {app, R"({"pid":0,"name":"N","running":false,"active":false,"kind":"other","windows":[1]})",
       ""},
      {app, R"({"pid":null,"name":"N","running":false,"active":false})",
       "invalid type: null, expected u32"},
      {app, R"([1,"N",true])", "invalid length 3, expected struct AppInfo with 8 elements"},
      {windows, R"({"windows":{}})", "invalid type: map, expected a sequence"},
      {windows, R"({"windows":null})", "invalid type: null, expected a sequence"},
      {apps, R"({"apps":null})", "invalid type: null, expected a sequence"},
      {window, R"([7,null,"App","Title",[0,0,10,10],true,null,null,null,null,null,null,null])",
       "invalid length 13, expected fewer elements in array"},
      {app, R"([1,"N",true,false,null,null,null,null,null])",
       "invalid length 9, expected fewer elements in array"},
      {app, R"([1,"N",true,false])", ""},
      // Members are read in the byte order of their keys, whatever order they came in.
      {window, R"({"z_index":1.5,"title":5,"pid":"x"})", "invalid type: string \"x\", expected u32"},
      {window, R"({"z_index":1.5,"title":5})", "invalid type: integer `5`, expected a string"},
      {window, "{" + w + R"(,"pid":1,"z_index":1,"current_space_id":-1})",
       "invalid value: integer `-1`, expected u64"},
      {windows, R"({"windows":[]})", ""},
      {windows, R"({"windows":[7]})", "invalid type: integer `7`, expected struct WindowInfo"},
      {windows, "[]", "invalid length 0, expected struct ListWindowsOutput with 2 elements"},
      {windows, "[[],1,2]", "invalid length 3, expected fewer elements in array"},
      {windows, R"({"current_space_id":1})", "missing field `windows`"},
      {apps, "[]", "invalid length 0, expected struct ListAppsOutput with 1 element"},
      {apps, "[[],[]]", "invalid length 2, expected fewer elements in array"},
      {apps, "5", "invalid type: integer `5`, expected struct ListAppsOutput"},
  });
  // The validators wrap the same rules in another form: no value when the output is acceptable,
  // otherwise the message a reader would give.
  EXPECT_EQ(validate_list_apps_output(boost::json::parse(R"({"apps":[]})")), std::nullopt);
  EXPECT_EQ(validate_list_windows_output(boost::json::parse("{}")), "missing field `windows`");
}

// The checks run in a fixed order: screenshot dimensions, scale, returned count against the
// elements, returned count against the total. Only the first failure is reported, so reordering
// the checks changes what callers see.
TEST(WindowRecords, WindowStateInvariantsReportTheFirstBrokenRule) {
  struct Case {
    std::string extra;
    std::optional<std::string> error;
  };
  const std::string pair = "screenshot dimensions must be a positive width/height pair";
  const std::string scale = "screenshot_scale must be finite and positive";
  const std::string mismatch = "returned_element_count does not match elements";
  const std::string exceeds = "returned_element_count exceeds total_element_count";
  // Three well-formed elements, so that a wrong count is the only thing a row using them can fail
  // on.
  const std::string three = R"("elements":[{"element_index":0,"role":"a","depth":0},)"
                            R"({"element_index":1,"role":"a","depth":0},)"
                            R"({"element_index":2,"role":"a","depth":0}])";
  // The last two rows break two rules at once and pin the order. Width 1 without a height plus
  // scale 0 reports the pair, and three elements with a returned count of 10 and a total of 5
  // report the mismatch before the excess. A count is compared only with what is present: a
  // returned count of 2 passes without `elements`, and three elements pass without a count. A
  // returned count equal to the total is allowed.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {R"("screenshot_width":800)", pair},
      {R"("screenshot_width":800,"screenshot_height":0)", pair},
      {R"("screenshot_width":800,"screenshot_height":600)", std::nullopt},
      {R"("screenshot_scale":0)", scale},
      {R"("screenshot_scale":-1)", scale},
      {R"("screenshot_scale":2)", std::nullopt},
      {three + R"(,"returned_element_count":2)", mismatch},
      {R"("returned_element_count":2)", std::nullopt},
      {three, std::nullopt},
      {R"("returned_element_count":10,"total_element_count":5)", exceeds},
      {R"("returned_element_count":5,"total_element_count":5)", std::nullopt},
      {R"("elements":[],"returned_element_count":0,"total_element_count":0)", std::nullopt},
      {R"("screenshot_width":1,"screenshot_scale":0)", pair},
      {three + R"(,"returned_element_count":10,"total_element_count":5)", mismatch},
  };
  for (const auto& c : cases) {
    // The comma goes in only when there is something to append; a trailing comma would make
    // `boost::json::parse` throw before the validator ran.
    std::string text = R"({"pid":1,"window_id":2)" + (c.extra.empty() ? "" : "," + c.extra) + "}";
    EXPECT_EQ(validate_window_state_output(boost::json::parse(text)), c.error) << text;
  }
  // Every optional member null reads as without it.
  std::string all_null = R"({"pid":1,"window_id":2)";
  // Folds over the record's field table, appending a null member for each key except the two ids.
  // Those are already in the text with values, and null is refused for them. A newly added
  // optional member is therefore covered without touching this test.
  std::apply([&](const auto&... f) { ((all_null += f.key == "pid" || f.key == "window_id"
                                                       ? ""
                                                       : ",\"" + std::string(f.key) + "\":null"),
                                      ...); },
             WindowStateOutput::json_fields);
  EXPECT_EQ(validate_window_state_output(boost::json::parse(all_null + "}")), std::nullopt);
  // A scale that is not a number cannot come through JSON: the check itself refuses it.
  WindowStateOutput s;
  // NaN compares false with every number, so a check written only as "scale <= 0" would let it
  // through; the rule needs an explicit finiteness test as well.
  s.screenshot_scale = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(check_window_state_invariants(s), scale);
}

// An element with all 18 members set, so a round trip through it exercises each member's reader
// and writer. Members set to false matter here: a writer that dropped false along with absent
// would lose them.
WindowElement full_element() {
  WindowElement e;
  e.element_index = 3;
  e.role = "button";
  e.depth = 2;
  e.element_token = "s0000abcd:3";
  e.label = "Save";
  // Ends in an invisible non-ASCII character (U+200E), which has to survive writing and reading
  // unchanged.
  e.value = "v\u200e";
  e.value_description = "d";
  e.enabled = true;
  e.selected = false;
  e.is_password = false;
  e.in_web_content = true;
  e.actions = std::vector<std::string>{"press"};
  // The second string is itself JSON text, so its quotes must be escaped on writing and restored
  // on reading, not parsed as a nested object.
  e.custom_actions = std::vector<ElementCustomAction>{{"Open", "{\"kind\":\"x\"}"}};
  e.parent_index = 1;
  // Mixes a fraction with whole numbers, because whole doubles are written with a trailing ".0"
  // and must come back as the same doubles.
  e.frame = ElementFrame{1.5, 2, 30, 40};
  e.min = -1;
  e.max = 1e300;
  e.url = "https://example.test/";
  return e;
}

// Covers the extremes of each record: nothing optional set, everything set, and lists that are
// present but empty.
TEST(WindowRecords, RoundTrip) {
  WindowElement bare;
  bare.role = "text";
  test::expect_round_trip(bare);
  test::expect_round_trip(full_element());
  WindowElement empty_list = bare;
  empty_list.custom_actions = std::vector<ElementCustomAction>{};  // not the same as none
  test::expect_round_trip(empty_list);

  WindowStateOutput s;
  // The largest u32 and, on the next line, the largest u64. The latter does not fit a signed
  // 64-bit integer, and passing it through a double would round it, so the exact value proves that
  // unsigned integers are kept as such.
  s.pid = 4294967295u;
  s.window_id = 18446744073709551615ull;
  s.snapshot_id = "s0000abcd";
  s.elements = std::vector<WindowElement>{full_element(), bare};
  // The initialisers follow the record's member order, which is also the order of the positional
  // JSON form. The second row gives only the two required members and leaves the rest without a
  // value.
  s.observations = std::vector<WindowObservation>{
      {"text", 4, "Name", "v", ElementFrame{0, 0, 1, 1}, 3, false}, {"text", 0}};
  // Kept equal to the two elements above, and the screenshot size below is given as a full
  // positive pair, so the record also satisfies the window state invariants.
  s.returned_element_count = 2;
  s.screenshot_width = 800;
  s.screenshot_height = 600;
  s.screenshot_scale = 1.25;
  s.window_bounds = WindowBounds{-8, -8, 800, 600.5};
  s.since_status = "diff";
  test::expect_round_trip(s);

  // All twelve members in order. The process id has no value and `z_index` is negative, the two
  // cases in which a required member is not a plain non-negative number.
  WindowInfo w{9, std::nullopt, "App", "Title", {0, 0, 10, 10}, true, -3, 0, false, 5, true,
               std::vector<std::uint64_t>{1, 2}};
  test::expect_round_trip(ListWindowsOutput{{w, WindowInfo{}}, 5});
  // The first app holds a string with both quotes and backslashes, which JSON must escape
  // separately; the default-constructed app beside it checks the same record with nothing filled
  // in.
  test::expect_round_trip(
      ListAppsOutput{{AppInfo{12, "Editor", true, true, "b", "\"C:\\\\x.exe\"", "desktop", "2026-01-01T00:00:00Z"},
                      AppInfo{}}});
}

// The forms a producer may write that mean the same element read as the
// same record.
TEST(WindowRecords, EquivalentElementFormsReadAlike) {
  // Reads one element, and on failure records it with the text and message. `error()` is evaluated
  // only when the expectation fails, and `value_or` then hands back a default element, so the
  // comparison in the caller still runs instead of touching a value that is not there.
  auto element = [](std::string_view text) {
    auto r = read_tree<WindowElement>(boost::json::parse(text));
    EXPECT_TRUE(r) << text << ": " << r.error().message;
    return r.value_or(WindowElement{});
  };
  // The baseline for the three forms below: optional members left out, given as null, or given as
  // null in an array of all 18 entries. Each must compare equal to a record that never had them
  // set.
  WindowElement bare;
  bare.role = "b";
  EXPECT_EQ(element(R"({"element_index":0,"role":"b","depth":0})"), bare);
  EXPECT_EQ(element(R"({"element_index":0,"role":"b","depth":0,"label":null,"frame":null,"custom_actions":null})"),
            bare);
  EXPECT_EQ(element(R"([0,"b",0,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])"), bare);

  // A nested record may be an object or an array whatever form its parent has. The array is taken
  // in the order x, y, w, h, and 5.0 reads as the same double as 5.
  WindowElement framed = bare;
  framed.frame = ElementFrame{10, 20, 0, 5};
  EXPECT_EQ(element(R"({"element_index":0,"role":"b","depth":0,"frame":{"x":10,"y":20,"w":0,"h":5}})"), framed);
  EXPECT_EQ(element(R"({"element_index":0,"role":"b","depth":0,"frame":[10,20,0,5.0]})"), framed);

  WindowElement listed = bare;
  // Sets the optional to an empty list before anything is pushed; `push_back` through `->` further
  // down relies on that, since dereferencing an empty optional is undefined.
  listed.custom_actions = std::vector<ElementCustomAction>{};
  EXPECT_EQ(element(R"({"element_index":0,"role":"b","depth":0,"custom_actions":[]})"), listed);
  EXPECT_NE(listed, bare);
  listed.custom_actions->push_back({"Open", "{}"});
  EXPECT_EQ(element(R"({"element_index":0,"role":"b","depth":0,"custom_actions":[["Open","{}"]]})"), listed);
}

// Compares exact text, so the key order, the absence of spaces and the number format all count as
// part of the contract.
TEST(WindowRecords, WritersLeaveAbsentMembersOutAndSortKeys) {
  WindowObservation row{"text", 0};
  EXPECT_EQ(json::write(row), R"({"depth":0,"role":"text"})");
  row.parent_index = 2;
  row.label = "a";
  // The members were set as `parent_index`, then `label`, yet come out in key order, with `label`
  // between `depth` and `parent_index`.
  EXPECT_EQ(json::write(row), R"({"depth":0,"label":"a","parent_index":2,"role":"text"})");
  // A required member that may be null is written, as null.
  EXPECT_EQ(json::write(WindowInfo{}),
            R"({"app_name":"","bounds":{"height":0.0,"width":0.0,"x":0.0,"y":0.0},)"
            R"("is_on_screen":false,"pid":null,"title":"","window_id":0,"z_index":null})");
  // JSON has no literal for infinity, so a non-finite double is written as null while the finite
  // members beside it keep their usual form: 1 becomes 1.0.
  WindowBounds nan{std::numeric_limits<double>::infinity(), 0, 1, 1};
  EXPECT_EQ(json::write(nan), R"({"height":1.0,"width":1.0,"x":null,"y":0.0})");
}

// Goes through `read_text` because a parsed `boost::json::object` holds each key once: the repeat
// would be gone before a tree reader could notice it.
TEST(WindowRecords, TextReadersRefuseARepeatedKnownKey) {
  EXPECT_EQ(json::read_text<WindowBounds>(R"({"x":1,"x":2,"y":0,"width":1,"height":1})")
                .error()
                .message,
            "duplicate field `x`");
  // An unknown key may repeat: it is skipped either way.
  EXPECT_TRUE(json::read_text<WindowBounds>(R"({"n":1,"n":2,"x":1,"y":0,"width":1,"height":1})"));
}

// Each request field is its fragment written out in place, exactly, with
// the field's description beside it: no null, no $defs, no bound the
// fragment does not name.
TEST(WindowSchemas, RequestFieldsAreTheirFragmentsInPlace) {
  // Fragments are spelled with their keys sorted, since they are compared with the output of
  // `write_sorted`.
  const std::string pid = R"({"maximum":4294967295,"minimum":1,"type":"integer"})";
  const std::string positive = R"({"minimum":1,"type":"integer"})";
  const std::string text = R"({"type":"string"})";
  const std::string flag = R"({"type":"boolean"})";
  const std::pair<const char*, std::string> fields[] = {
      {"pid", pid},
      {"window_id", positive},
      {"session", text},
      {"query", text},
      {"include_accessibility_tree", flag},
      {"include_screenshot", flag},
      {"screenshot_out_file", text},
      {"max_elements", positive},
      {"max_depth", positive},
      {"max_dimension", positive},
      {"max_image_dimension", R"({"minimum":0,"type":"integer"})"},
      {"timeout_ms", R"({"maximum":120000,"minimum":100,"type":"integer"})"},
      {"tree_format", R"({"enum":["markdown","elements","both"],"type":"string"})"},
      {"since", text},
      {"verbose", flag},
      {"full_output", flag},
  };
  // Kept in a named value because `props` refers into it; taking the reference from the temporary
  // result would leave it dangling.
  const auto input = get_window_state_input_schema();
  const auto& props = input.at("properties").as_object();
  // Together with the lookup by name below, the equal size makes the match exact in both
  // directions: `at` throws for a field the schema lacks, and an extra schema field breaks the
  // count.
  ASSERT_EQ(props.size(), std::size(fields));
  for (const auto& [name, fragment] : fields) {
    // A copy, so removing the description leaves the document intact. Descriptions are free text
    // and are left out of the comparison; anything else added to the field makes it fail.
    boost::json::object field = props.at(name).as_object();
    field.erase("description");
    EXPECT_EQ(json::write_sorted(field), fragment) << name;
  }
  EXPECT_EQ(json::write_sorted(input.at("required")), R"(["pid","window_id"])");
  EXPECT_EQ(json::write_sorted(input).find("$defs"), std::string::npos);

  const auto listing = list_windows_input_schema();
  // Compares the properties as a whole, so this schema may carry neither a further field nor a
  // description. `pid` has the same lower bound of 1 as in the other request.
  EXPECT_EQ(json::write_sorted(listing.at("properties")),
            R"({"on_screen_only":{"type":"boolean"},"pid":)" + pid + "}");
  // An absent `required` and an empty one mean the same in JSON Schema, so both are accepted.
  const auto* required = listing.as_object().if_contains("required");
  EXPECT_TRUE(!required || required->as_array().empty());
}

TEST(WindowSchemas, DocumentsAreBuiltFromTheRecords) {
  auto input = get_window_state_input_schema();
  const auto& props = input.at("properties").as_object();
  EXPECT_EQ(props.size(), 16u);
  int described = 0;
  // Counts the request fields that carry a description: 6 of the 16. Describing another field
  // means raising this number.
  for (const auto& p : props) described += p.value().as_object().contains("description") ? 1 : 0;
  EXPECT_EQ(described, 6);
  EXPECT_EQ(input, get_window_state_input_schema());  // built the same every time

  // The quotes are part of the searched text, so `"title"` finds a key of exactly that name and
  // does not trip over `window_title`. `$defs` is searched without quotes so that a reference
  // pointing into it is found too.
  std::string output = json::write_sorted(window_state_output_schema());
  EXPECT_EQ(output.find("\"description\""), std::string::npos);
  EXPECT_EQ(output.find("\"title\""), std::string::npos);
  EXPECT_EQ(output.find("\"format\""), std::string::npos);
  EXPECT_EQ(output.find("$defs"), std::string::npos);

  std::string windows = json::write_sorted(list_windows_output_schema());
  // The first and the last position agree only if the key occurs at most once in the text.
  EXPECT_EQ(windows.find("\"description\""), windows.rfind("\"description\""));
  // Integer formats are kept in this document, whereas the window state document has none.
  EXPECT_NE(windows.find(R"("layer":{"format":"int32")"), std::string::npos);

  // The rows and the bounds are written out in place, without their own
  // descriptions.
  const auto state_schema = window_state_output_schema();
  const auto& state = state_schema.at("properties");
  // Spells out a whole row, nested frame included. Optional members show their absence by adding
  // "null" to the type, while required ones have a plain type. `write_sorted` orders keys but
  // leaves arrays alone, so `required` still follows the record's order.
  EXPECT_EQ(json::write_sorted(state.at("observations")),
            R"({"items":{"properties":{"depth":{"minimum":0,"type":"integer"},"frame":{"properties":{"h":{"type":"number"},)"
            R"("w":{"type":"number"},"x":{"type":"number"},"y":{"type":"number"}},"required":["x","y","w","h"],)"
            R"("type":["object","null"]},"in_web_content":{"type":["boolean","null"]},"label":{"type":["string","null"]},)"
            R"("parent_index":{"minimum":0,"type":["integer","null"]},"role":{"type":"string"},)"
            R"("value":{"type":["string","null"]}},"required":["role","depth"],"type":"object"},"type":["array","null"]})");
  // Elements: the record's table, nullable where optional, no formats and
  // (in this document) no descriptions.
  const auto& element = state.at("elements").at("items").as_object();
  EXPECT_EQ(element.at("type"), "object");
  EXPECT_EQ(json::write_sorted(element.at("required")), R"(["element_index","role","depth"])");
  const auto& fields = element.at("properties").as_object();
  // The same 18 as the length the positional element reader insists on; a new member changes both.
  EXPECT_EQ(fields.size(), 18u);
  const std::pair<const char*, std::string> shapes[] = {
      {"element_index", R"({"minimum":0,"type":"integer"})"},
      {"depth", R"({"minimum":0,"type":"integer"})"},
      {"parent_index", R"({"minimum":0,"type":["integer","null"]})"},
      {"role", R"({"type":"string"})"},
      {"is_password", R"({"type":["boolean","null"]})"},
      {"min", R"({"type":["number","null"]})"},
      {"actions", R"({"items":{"type":"string"},"type":["array","null"]})"},
      {"custom_actions",
       R"({"items":{"properties":{"name":{"type":"string"},"raw":{"type":"string"}},"required":["name","raw"],)"
       R"("type":"object"},"type":["array","null"]})"},
  };
  for (const auto& [name, shape] : shapes) EXPECT_EQ(json::write_sorted(fields.at(name)), shape) << name;
  // Elements and observations share one frame shape, so a change to it has to reach both places.
  EXPECT_EQ(json::write_sorted(fields.at("frame")), json::write_sorted(state.at("observations").at("items").at("properties").at("frame")));
  // The record's own schema carries exactly three descriptions, the
  // published document drops them.
  const auto own = root_schema_for<WindowElement>(false);
  std::vector<std::string> own_described;
  for (const auto& p : own.at("properties").as_object()) {
    if (p.value().as_object().contains("description")) own_described.emplace_back(p.key());
  }
  // Only the set of described members matters here, so sorting removes any dependence on property
  // order.
  std::ranges::sort(own_described);
  EXPECT_EQ(own_described, (std::vector<std::string>{"custom_actions", "is_password", "url"}));

  // Stops right before the value of `type`, so that the nullable and the required use of the
  // bounds can each add their own ending.
  const std::string bounds =
      R"({"properties":{"height":{"type":"number"},"width":{"type":"number"},"x":{"type":"number"},)"
      R"("y":{"type":"number"}},"required":["x","y","width","height"],"type":)";
  EXPECT_EQ(json::write_sorted(state.at("window_bounds")), bounds + R"(["object","null"]})");
  const auto windows_schema = list_windows_output_schema();
  EXPECT_EQ(json::write_sorted(windows_schema.at("properties").at("windows").at("items").at("properties").at("bounds")),
            bounds + R"("object"})");

  EXPECT_EQ(window_state_output_schema(MetaSchema::named).at("$schema"),
            "https://json-schema.org/draft/2020-12/schema");
}

// The tool's results carry keys of their own (`_note`, `capture_id`, ...):
// the published document must stay open and require only the two ids, or
// every real result would fail the surface's output check.
TEST(WindowSchemas, WindowStateDocumentIsOpenAndRequiresOnlyTheIds) {
  const auto schema = window_state_output_schema(MetaSchema::named);
  const auto& root = schema.as_object();
  std::vector<std::string> keys;
  for (const auto& m : root) keys.emplace_back(m.key());
  std::ranges::sort(keys);
  // Listing the root keys exactly also rules out a title, a description or `$defs` at the top
  // level.
  EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "additionalProperties", "properties", "required", "type"}));
  EXPECT_EQ(root.at("additionalProperties"), true);
  EXPECT_EQ(json::write_sorted(root.at("required")), R"(["pid","window_id"])");
  EXPECT_EQ(root.at("type"), "object");
  const auto& props = root.at("properties").as_object();
  std::size_t fields = 0;
  // Counts the record's fields that the schema has. With 30 found and 30 properties in total, the
  // schema has no field beyond the record's table and lacks none.
  std::apply([&](const auto&... f) { ((fields += props.contains(f.key) ? 1 : 0), ...); },
             WindowStateOutput::json_fields);
  EXPECT_EQ(fields, 30u);
  EXPECT_EQ(props.size(), 30u);
  // A sample of each shape: the two ids have a plain type, and the optional strings, flags, counts
  // and numbers all admit null.
  const std::pair<const char*, std::string> shapes[] = {
      {"pid", R"({"minimum":0,"type":"integer"})"},
      {"window_id", R"({"minimum":0,"type":"integer"})"},
      {"snapshot_id", R"({"type":["string","null"]})"},
      {"observations_truncated", R"({"type":["boolean","null"]})"},
      {"filtered_element_count", R"({"minimum":0,"type":["integer","null"]})"},
      {"screenshot_height", R"({"minimum":0,"type":["integer","null"]})"},
      {"screenshot_scale", R"({"type":["number","null"]})"},
  };
  for (const auto& [name, shape] : shapes) EXPECT_EQ(json::write_sorted(props.at(name)), shape) << name;
}

}  // namespace
}  // namespace quv::contract
