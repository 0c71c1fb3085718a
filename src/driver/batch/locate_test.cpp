// Locator readers, descriptions and the pure matching of rows and tree lines.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/json_tree.hpp"
#include "driver/batch/locate.hpp"

namespace quv::batch {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::parse;
using boost::json::value;

std::string read_locator(const char* json) {
  auto r = parse_element_locator(parse(json).get_object());
  return r ? describe_locator(*r) : "!" + r.error().full();
}

TEST(Locate, LocatorAndWindowReaders) {
  struct Case {
    const char* json;
    std::string out;
  } locators[] = {
      {R"({"name":"Save","label":"Other"})", "!give `name` or `label`, not both"},
      {R"({"label":" OK "})", "element \"OK\""},
      {R"({"name":"   "})", "!`name` must be a non-empty string"},
      {R"({"name":5})", "!`name` must be a non-empty string"},
      {R"({"name":null,"role":"button","nth":1})", "button (nth 1)"},
      {R"({"nth":1.5})", "!`nth` must be a non-negative integer (0 is the first match)"},
      {R"({"nth":-1})", "!`nth` must be a non-negative integer (0 is the first match)"},
      {R"({"text":"Save"})", "element with text \"Save\""},
  };
  for (const auto& c : locators) EXPECT_EQ(read_locator(c.json), c.out) << c.json;

  struct Window {
    const char* json;
    std::string out;
  } windows[] = {
      {R"({"pid":-4})", "pid -4"},
      {R"({"window_id":-4})", "!`window_id` must be a non-negative integer"},
      {R"({"pid":"12"})", "!`pid` must be an integer"},
      {R"({"app":" Calc ","window":"Main","pid":3,"window_id":9})", "app \"Calc\", window \"Main\", pid 3, window_id 9"},
      {R"({})", "no window"},
  };
  for (const auto& c : windows) {
    auto r = parse_window_selector(parse(c.json).get_object());
    EXPECT_EQ(r ? format_locate_scope(*r) : "!" + r.error().full(), c.out) << c.json;
  }
}

TEST(Locate, DescriptionsCutAtCharactersNotBytes) {
  const std::string sixty(60, 'a');
  const std::string accents = [] {
    std::string s;
    for (int k = 0; k < 61; ++k) s += "\xc3\xa9";
    return s;
  }();
  struct Case {
    std::string row;
    std::string out;
  } rows[] = {
      {R"({"role":"button","label":"Save","element_index":3})", "[3] button \"Save\""},
      {R"({"label":"OK","value":"OK","enabled":false,"selected":true})", "element \"OK\" disabled selected"},
      {R"({"role":"textfield","label":" ","value":"a\nb"})", "textfield value=\"a b\""},
      {R"({"role":"cell","label":")" + sixty + R"("})", "cell \"" + sixty + "\""},
      {R"({"role":"cell","label":")" + sixty + R"(b"})", "cell \"" + sixty + "\xe2\x80\xa6\""},
      {R"({"role":"cell","label":")" + accents + R"("})",
       "cell \"" + accents.substr(0, 120) + "\xe2\x80\xa6\""},
      {R"(["not a row"])", "element"},
      {R"({})", "element"},
      {R"({"role":"button","label":"OK","value":"OK","enabled":false,"element_index":3})", "[3] button \"OK\" disabled"},
      {R"({"role":"button","element_index":0})", "[0] button"},
      {R"({"role":"button","element_index":-1})", "button"},
      {R"({"role":"button","element_index":2.5})", "button"},
      {R"({"role":"button","label":"  ","value":"  "})", "button value=\"  \""},
      {R"({"role":"textfield","value":""})", "textfield value=\"\""},
      {R"({"role":"button","enabled":true,"selected":false})", "button"},
      {R"({"role":"button","enabled":null,"selected":null})", "button"},
  };
  for (const auto& c : rows) EXPECT_EQ(element_summary(parse(c.row)), c.out) << c.row;

  EXPECT_EQ(describe_window({std::nullopt, std::string(""), 1, 42, true}), "window 42");
  EXPECT_EQ(describe_window({std::string(""), std::string("Untitled"), 1, 42, true}), "window 42 \"Untitled\"");
  EXPECT_EQ(describe_window({std::string("Calc"), std::string("a\r\nb"), 1, 42, true}), "Calc window 42 \"a\r b\"");

  CheckSpec check;
  check.locator.role = "button";
  check.locator.name = "Save";
  check.enabled = false;
  check.selected = false;
  EXPECT_EQ(describe_check(check), "button \"Save\" is shown, disabled, not selected");
}

TEST(Locate, RoleWordsMeetInOneForm) {
  struct Case {
    const char* role;
    const char* normalized;
  } cases[] = {
      {"AXPopUpButton", "popupbutton"}, {"Combo Box", "popupbutton"}, {"drop-down", "popupbutton"},
      {"Select", "popupbutton"},        {"Text", "textfield"},        {"Label", "statictext"},
      {"axe", "e"},                     {"", ""},                     {"--", ""},
      {"Slider", "slider"},             {"Push Button", "button"},    {"AXCheckBox", "checkbox"},
      {"check box", "checkbox"},        {"Tree Item", "treeitem"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_locator_role(c.role), c.normalized) << c.role;
  EXPECT_EQ(role_key("AXPushButton"), "pushbutton");
  EXPECT_EQ(normalize_locator_role("AXPushButton"), "button");
}

TEST(Locate, WordsOfTwoCharactersOrMore) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"a b1 c", {"b1"}},
      {"", {}},
      {"42", {"42"}},
      {"save-as, now!", {"save", "as", "now"}},
      {"\xc3\xa9t\xc3\xa9 \xe2\x80\x94 ok", {"\xc3\xa9t\xc3\xa9", "ok"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    std::size_t at = 0;
    while (auto word = next_word(c.text, at)) got.emplace_back(*word);
    EXPECT_EQ(got, c.words) << c.text;
  }
}

TEST(Locate, WordStartContainment) {
  struct Case {
    const char* haystack;
    const char* needle;
    bool hit;
  } cases[] = {
      {"save as", "save", true}, {"save-now", "save", true}, {"autosave", "save", false},
      {"save", "sav", true},     {"save", "ave", false},     {"x", "", false},
      {"auto save", "save", true}, {"\xc3\xa9save", "save", false},  // é is a letter
      {"1save", "save", false},  {"\xe2\x80\xa6save", "save", true},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_at_word_start(c.haystack, c.needle), c.hit) << c.haystack;
}

std::vector<std::string> labels_of(const Rows& rows) {
  std::vector<std::string> out;
  for (const value* r : rows) out.emplace_back(r->at("label").as_string());
  return out;
}

TEST(Locate, ExactLabelsWinThenVisibleFrames) {
  using L = std::vector<std::string>;
  struct Case {
    const char* rows;
    const char* locator;
    L labels;
  } cases[] = {
      {R"([{"label":"OK"},{"label":"OK "},{"label":"ok"},{"label":"Book"}])", R"({"name":"OK"})", L{"OK", "OK ", "ok"}},
      {R"([{"label":"File"},{"label":"Profile"},{"label":"File name"}])", R"({"name":"file"})", L{"File"}},
      {R"([{"label":"Profile"},{"label":"File name"}])", R"({"name":"file"})", L{"File name"}},
      {R"([{"label":"Save"}])", R"({"name":"sav"})", L{"Save"}},
      {R"([{"label":"Save"}])", R"({"name":"ave"})", L{}},
      {R"([{"label":"A","frame":{"w":0,"h":20}},{"label":"A","frame":{"x":1}}])", R"({"name":"a"})", L{"A"}},
      {R"([{"label":"A","frame":{"width":0,"h":20}},{"label":"B","frame":{"w":5,"h":0}}])", R"({"name":"a"})",
       L{"A"}},
      {R"([{"label":"A","frame":{"w":10,"width":0}},{"label":"A2","frame":{"w":0}}])", R"({"name":"a"})", L{"A"}},
      {R"([{"label":"OK","display_only":true,"role":"button"},{"label":"OK","display_only":"yes"}])",
       R"({"name":"OK","role":"button"})", L{}},
      {R"([{"label":"OK","display_only":"yes"}])", R"({"name":"OK"})", L{"OK"}},
      {R"([{"label":"x","role":"AXCheckBox"},{"label":"y","role":"check box"},{"label":"z"}])",
       R"({"role":"checkbox"})", L{"x", "y"}},
  };
  for (const auto& c : cases) {
    const array rows = parse(c.rows).as_array();
    auto locator = parse_element_locator(parse(c.locator).get_object());
    ASSERT_TRUE(locator);
    EXPECT_EQ(labels_of(match_elements(rows, *locator)), c.labels) << c.rows << " " << c.locator;
  }
}

TEST(Locate, TreeLinesAndDisplayOnlyRows) {
  const std::string tree =
      "- [3] button \"Save\"\n  - [4] button \"Unsaved\"\r\n  - [12] text field \"Name\"\n- statictext \"Total\"\n"
      "- cell (B2)\n- cell \"B2\" = \"4\"\n- cell (B2) = \"4\"\n- cell \"B2\n";
  using S = std::optional<std::string>;
  using Lines = std::vector<std::string>;
  EXPECT_EQ(matching_tree_lines(tree, S{}, S{"save"}, S{}), Lines{"- [3] button \"Save\""});
  EXPECT_EQ(matching_tree_lines(tree, S{"button"}, S{"save"}, S{}), Lines{"- [3] button \"Save\""});
  EXPECT_EQ(matching_tree_lines(tree, S{"button"}, S{}, S{}), Lines{});
  EXPECT_EQ(matching_tree_lines(tree, S{"textfield"}, S{"name"}, S{}), Lines{"- [12] text field \"Name\""});
  EXPECT_EQ(matching_tree_lines(tree, S{}, S{}, S{"TOTAL"}), Lines{"- statictext \"Total\""});
  EXPECT_EQ(matching_tree_lines(tree, S{}, S{}, S{"b2"}).size(), 4u);

  ElementLocator cell;
  cell.role = "cell";
  EXPECT_EQ(velmoran::json::write_sorted(display_only_rows(tree, cell)),
            R"x([{"display_only":true,"label":"B2","role":"cell","text":"cell (B2)","value":null},)x"
            R"x({"display_only":true,"label":"B2","role":"cell","text":"cell \"B2\" = \"4\"","value":"4"},)x"
            R"x({"display_only":true,"label":null,"role":"cell","text":"cell (B2) = \"4\"","value":"4"},)x"
            R"x({"display_only":true,"label":null,"role":"cell","text":"cell \"B2","value":null}])x");
  ElementLocator total;
  total.role = "statictext";
  EXPECT_EQ(velmoran::json::write_sorted(display_only_rows(tree, total)),
            R"([{"display_only":true,"label":"Total","role":"statictext","text":"statictext \"Total\"","value":null}])");
  EXPECT_TRUE(display_only_rows(tree, ElementLocator{}).empty());
}

TEST(Locate, StepTargetLeavesTheToolItsArguments) {
  object args = parse(R"({"text":"hello","name":"Search","pid":"12","window_id":-4,"nth":0})").get_object();
  auto target = read_step_target(args);
  ASSERT_TRUE(target);
  EXPECT_EQ(describe_locator(target->second), "element \"Search\" (nth 0)");
  EXPECT_FALSE(target->second.text);
  EXPECT_FALSE(target->first.pid);
  EXPECT_FALSE(target->first.window_id);
  EXPECT_EQ(velmoran::json::write_sorted(value(args)), R"({"pid":"12","text":"hello","window_id":-4})");
  object both = parse(R"({"name":"a","label":"b"})").get_object();
  EXPECT_EQ(read_step_target(both).error().full(), "give `name` or `label`, not both");
}

TEST(Locate, NearestHint) {
  const array rows = parse(R"([
      {"role":"button","label":"Save file","element_index":1},
      {"role":"button","label":"Cancel","element_index":2},
      {"role":"statictext","label":"Save changes?","element_index":3},
      {"role":"button","label":" ","element_index":4}])").as_array();
  ElementLocator by_role;
  by_role.role = "button";
  by_role.name = "Save all";
  EXPECT_EQ(nearest_hint(rows, by_role),
            "; nearest: [1] button \"Save file\"; [3] statictext \"Save changes?\"; [2] button \"Cancel\"");
  ElementLocator by_name;
  by_name.name = "save it";
  EXPECT_EQ(nearest_hint(rows, by_name), "; nearest: [1] button \"Save file\"; [3] statictext \"Save changes?\"");
  ElementLocator far;
  far.name = "zz";
  EXPECT_EQ(nearest_hint(rows, far), "");
  EXPECT_EQ(nearest_hint(array{}, far), "; the window has no readable elements");
  EXPECT_EQ(label_word_overlap(rows[0], by_role), 1u);

  // A role alone: the first five labelled rows of that role, in window order.
  array buttons;
  for (int i = 1; i <= 7; ++i) {
    buttons.push_back(object{{"role", "button"}, {"label", "B" + std::to_string(i)}, {"element_index", i}});
  }
  ElementLocator role_only;
  role_only.role = "push button";
  EXPECT_EQ(nearest_hint(buttons, role_only),
            "; nearest: [1] button \"B1\"; [2] button \"B2\"; [3] button \"B3\"; [4] button \"B4\"; [5] button \"B5\"");
}

TEST(Locate, CheckReader) {
  const std::string keys =
      "role, name, label, text, nth, app, window, pid, window_id, gone, value, value_contains, enabled, selected, "
      "timeout_ms";
  struct Case {
    const char* json;
    std::string out;  // description and timeout, or "!" and the message
  } cases[] = {
      {R"("x")", R"(!must be an object such as {"role":"button","name":"Save"})"},
      {R"({"zeta":1,"beta":2,"role":"x"})", "!unknown field `beta`; a check takes " + keys},
      {R"({"text":"a","value":"1"})",
       "!value/enabled/selected need `role` or `name`; `text` alone only checks that the text is shown"},
      {R"({"text":"a","value":"1","role":"cell"})", R"(cell with text "a" is shown, value "1" 2000)"},
      {R"({"name":"a","label":"b"})", "!give `name` or `label`, not both"},
      {R"({"label":"Save"})", R"(element "Save" is shown 2000)"},
      {R"({"name":"  ","text":"x"})", "!`name` must be a non-empty string"},
      {R"({"gone":true,"enabled":true,"role":"x"})", "!`gone:true` cannot be combined with value/enabled/selected"},
      {R"({"nth":0})", "!needs `role`, `name` or `text` to say which element"},
      {R"({"role":"x","timeout_ms":10000})", "x is shown 10000"},
      {R"({"role":"x","timeout_ms":10001})", "!`timeout_ms` must be an integer 0 to 10000"},
      {R"({"role":"x","timeout_ms":-1})", "!`timeout_ms` must be an integer 0 to 10000"},
      {R"({"role":"x","timeout_ms":1.5})", "!`timeout_ms` must be an integer 0 to 10000"},
      {R"({"role":"x","timeout_ms":null,"pid":-3})", "x is shown 2000"},
      {R"({"role":"x","window_id":-3})", "!`window_id` must be a non-negative integer"},
      {R"({"role":"x","gone":"yes"})", "!`gone` must be true or false"},
  };
  for (const auto& c : cases) {
    auto r = parse_check_spec(parse(c.json), std::chrono::milliseconds(2000));
    EXPECT_EQ(r ? describe_check(*r) + " " + std::to_string(r->timeout.count()) : "!" + r.error().full(), c.out) << c.json;
  }
}

}  // namespace
}  // namespace quv::batch
