// The window search, window reads and check evaluation against scripted
// list_windows, list_apps and get_window_state answers: which windows come
// first, what a failed search says, how much each read asks for, and what a
// check sees in the rows it reads.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <map>

#include "base/json_tree.hpp"
#include "base/test_support.hpp"
#include "driver/batch/search.hpp"
#include "driver/engine/results.hpp"

namespace quv::batch {
namespace {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::parse;
using boost::json::value;

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

// The tools answer from these; every call is kept.
struct Desk {
  array windows;
  array apps;
  std::optional<std::string> state_error;
  std::map<std::uint64_t, value> states;  // get_window_state per window_id, when scripted
  std::vector<std::pair<std::string, std::string>> calls;  // tool, arguments sorted
  LocateContext context;

  explicit Desk(std::optional<std::uint64_t> baseline = std::nullopt) {
    context.baseline_max_elements = baseline;
    context.call = [this](std::string tool, value args) -> asio::awaitable<engine::ToolResult> {
      calls.emplace_back(tool, velmoran::json::write_sorted(args));
      if (tool == "get_window_state" && state_error) co_return engine::tool_error_result(*state_error);
      engine::ToolResult r = engine::text_tool_result(tool);
      if (tool == "list_windows") r.structured = object{{"windows", windows}};
      if (tool == "list_apps") r.structured = object{{"apps", apps}};
      if (tool == "get_window_state") {
        if (!states.empty()) {
          auto it = states.find(args.at("window_id").to_number<std::uint64_t>());
          if (it == states.end()) co_return engine::tool_error_result("no such window");
          r.structured = it->second;
        } else {
          r.structured = object{{"tree_markdown", "- [1] button"}};
        }
      }
      co_return r;
    };
  }
};

std::string found(const Located<std::vector<FoundWindow>>& windows) {
  if (!windows) return windows.error().code + ": " + windows.error().message;
  std::string out;
  for (const auto& w : *windows) out += (out.empty() ? "" : " ") + std::to_string(w.window_id);
  return out;
}

value win(std::uint64_t id, std::string_view extra = "") {
  return parse(R"({"pid":7,"window_id":)" + std::to_string(id) + R"(,"app_name":"Calculator","title":"t)" +
               std::to_string(id) + "\"" + (extra.empty() ? "" : ",") + std::string(extra) + "}");
}

TEST(WindowSearch, OrderAndFailures) {
  const std::string long_title(45, 'x');
  struct Case {
    std::vector<value> windows;
    const char* selector;
    std::string want;
  } cases[] = {
      // On screen first, then the higher z_index; an unknown index is the lowest
      // of the on-screen ones; ties keep the listing's order.
      {{win(1, R"("z_index":3)"), win(2, R"("z_index":7)"), win(3, R"("z_index":null)"),
        win(4, R"("z_index":9,"is_on_screen":false)"), win(5, R"("z_index":3)")},
       R"({"app":"calc"})",
       "2 1 5 3 4"},
      {{win(1), win(2)}, R"({"window_id":2})", "2"},
      {{win(1)}, R"({"window_id":9})", "window_not_found: no window for window_id 9"},
      {{win(1, R"("title":")" + long_title + "\""), win(2, R"("title":5)")},
       R"({"app":"calc","window":"Save"})",
       "window_not_found: no window titled like \"Save\" for app \"calc\", window \"Save\" (titles: \"" +
           std::string(40, 'x') + "…\")"},
      {{win(1, R"("app_name":"B")"), win(2, R"("app_name":"A")"), win(3, R"("app_name":"B")"),
        parse(R"({"pid":1.5,"app_name":"C"})")},
       R"({"app":"Zed"})",
       "app_not_found: no window of app \"Zed\" (apps with windows: A, B, C)"},
      {{}, R"({"app":"Zed"})", "app_not_found: no window of app \"Zed\" (apps with windows: none)"},
      {{}, "{}", "no_window: no window to look in: give `app` (or pid and window_id) on this step or an earlier one"},
  };
  for (const auto& c : cases) {
    Desk desk;
    for (const auto& w : c.windows) desk.windows.push_back(w);
    auto selector = parse_window_selector(parse(c.selector).get_object());
    ASSERT_TRUE(selector) << c.selector;
    EXPECT_EQ(found(run(find_windows(desk.context, *selector))), c.want) << c.selector;
    if (std::string_view(c.selector) == R"({"window_id":9})") {
      ASSERT_FALSE(desk.calls.empty());
      EXPECT_EQ(desk.calls[0].second, R"({"on_screen_only":false})");
    }
  }
}

TEST(WindowSearch, TheFrontmostWindowIsTheDialogInFrontOfItsApp) {
  Desk desk;
  desk.windows.push_back(win(1, R"("z_index":4)"));
  desk.windows.push_back(win(2, R"("z_index":6,"title":"Save As")"));
  desk.windows.push_back(win(3, R"("z_index":9,"is_on_screen":false)"));
  auto app = parse_window_selector(parse(R"({"app":"calc"})").get_object());
  auto front = run(find_frontmost_window(desk.context, *app));
  ASSERT_TRUE(front) << front.error().message;
  EXPECT_EQ(front->window_id, 2u);
  EXPECT_EQ(front->title, "Save As");
  auto none = parse_window_selector(parse(R"({"app":"Zed"})").get_object());
  auto missing = run(find_frontmost_window(desk.context, *none));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "app_not_found");
}

TEST(WindowSearch, AppsFoundOnlyByTheirRunningPids) {
  Desk desk;
  desk.windows.push_back(parse(R"({"pid":40,"window_id":1,"title":"main"})"));
  desk.windows.push_back(parse(R"({"pid":41,"window_id":2,"title":"other"})"));
  desk.apps = parse(R"([{"bundle_id":"org.Example.Calc","name":"x","pid":40},
                        {"bundle_id":"calc.idle","name":"Calc Idle","pid":0}])")
                  .as_array();
  auto by_bundle = parse_window_selector(parse(R"({"app":"ORG.example.calc"})").get_object());
  EXPECT_EQ(found(run(find_windows(desk.context, *by_bundle))), "1");
  auto idle = parse_window_selector(parse(R"({"app":"calc idle"})").get_object());
  EXPECT_EQ(found(run(find_windows(desk.context, *idle))), "app_not_found: no window of app \"calc idle\" (apps with "
                                                           "windows: none)");
}

TEST(WindowSearch, SearchedWindowsAndTheirReads) {
  Desk desk(500);
  for (std::uint64_t id = 1; id <= 6; ++id) {
    desk.windows.push_back(win(id, id == 3 || id == 5 ? R"("is_on_screen":true)" : R"("is_on_screen":false)"));
  }
  auto app = parse_window_selector(parse(R"({"app":"Calculator"})").get_object());
  EXPECT_EQ(found(run(search_windows(desk.context, *app))), "3 5");
  for (auto& w : desk.windows) w.as_object()["is_on_screen"] = false;
  EXPECT_EQ(found(run(search_windows(desk.context, *app))), "1 2 3 4");

  // Pid and window_id alone: that window, without asking any tool.
  desk.calls.clear();
  auto direct = parse_window_selector(parse(R"({"pid":7,"window_id":3})").get_object());
  EXPECT_EQ(found(run(search_windows(desk.context, *direct))), "3");
  EXPECT_TRUE(desk.calls.empty());
  EXPECT_EQ(found(run(find_windows(desk.context, *direct))), "3");
  EXPECT_EQ(desk.calls.at(0).second, R"({"on_screen_only":false,"pid":7})");

  // The first read of a window is bounded by the baseline, later ones are whole.
  desk.calls.clear();
  const FoundWindow window{{}, {}, 7, 3, true};
  auto first = run(read_window_elements(desk.context, window));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->elements.empty());
  EXPECT_EQ(first->tree, "- [1] button");
  ASSERT_TRUE(run(read_window_elements(desk.context, window)));
  Desk whole;
  ASSERT_TRUE(run(read_window_elements(whole.context, window)));
  EXPECT_EQ(desk.calls.at(0).second, R"({"include_screenshot":false,"max_elements":500,"pid":7,"window_id":3})");
  EXPECT_EQ(desk.calls.at(1).second, R"({"full_output":true,"include_screenshot":false,"pid":7,"window_id":3})");
  EXPECT_EQ(whole.calls.at(0).second, R"({"full_output":true,"include_screenshot":false,"pid":7,"window_id":3})");

  // A failed read names its first line only, and the window it was.
  for (const auto& [error, message] : std::vector<std::pair<std::string, std::string>>{
           {"  \n", "get_window_state: failed"},
           {"window is gone\r\nsecond line", "get_window_state: window is gone"},
           {std::string(400, 'e'), "get_window_state: " + std::string(300, 'e') + "…"}}) {
    whole.state_error = error;
    auto failed = run(read_window_elements(whole.context, window));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "read_failed");
    EXPECT_EQ(failed.error().message, message);
    EXPECT_EQ(failed.error().context, window);
  }
}

TEST(CheckEvaluation, StatesPresenceAndAbsence) {
  const std::string long_text(130, 'y');
  value rows = parse(R"({"elements":[
      {"role":"check box","label":"Bold","value":"  CHECKED ","selected":false,"element_index":1,"element_token":"t:1"},
      {"role":"list item","label":"Mode","value":"off","selected":true,"element_index":2,"element_token":"t:2"},
      {"role":"push button","label":"Apply","value":"maybe","element_index":3,"element_token":"t:3"},
      {"role":"text field","label":"Path","value":"  /Home/User  ","enabled":false,"element_index":4,"element_token":"t:4"}],
      "tree_markdown":"- [1] check box \"Bold\"\n- [2] list item \"Mode\"\n- [3] push button \"Apply\"\n- [4] text field \"Path\"\n- static text \")" +
                     long_text + R"(\""})");
  const std::string in_window = R"("pid":7,"window_id":1)";
  const std::string apply = R"([3] push button "Apply" value="maybe")";
  struct Case {
    std::string check;
    std::string want;
    std::size_t reads = 1;  // get_window_state calls the evaluation made
  } cases[] = {
      // A checkbox's value decides over its selected key; other roles go by the key.
      {R"({"role":"checkbox","name":"Bold","selected":true})", R"(held: [1] check box "Bold" value="  CHECKED " @1)"},
      {R"({"role":"row","name":"Mode","selected":true})", R"(held: [2] list item "Mode" value="off" selected @1)"},
      // A value of no known word and no selected key is not selected.
      {R"({"role":"button","name":"Apply","selected":false})", "held: " + apply + " @1"},
      {R"({"role":"button","name":"Apply","selected":true,"timeout_ms":0})",
       R"(unexpected_state: button "Apply" is shown, selected expected in window 1, found )" + apply +
           " (checked for 0 ms)"},
      // No enabled key counts as enabled.
      {R"({"role":"button","name":"Apply","enabled":true})", "held: " + apply + " @1"},
      {R"({"role":"button","name":"Apply","enabled":false,"timeout_ms":0})",
       R"(unexpected_state: button "Apply" is shown, disabled expected in window 1, found )" + apply +
           " (checked for 0 ms)"},
      // value_contains ignores case, value does not; both trim.
      {R"({"role":"textfield","name":"Path","value_contains":" home/USER "})",
       R"(held: [4] text field "Path" value="  /Home/User  " disabled @1)"},
      {R"({"role":"textfield","name":"Path","value":"/Home/User"})",
       R"(held: [4] text field "Path" value="  /Home/User  " disabled @1)"},
      {R"({"role":"textfield","name":"Path","value":"/home/user","timeout_ms":0})",
       R"(unexpected_state: textfield "Path" is shown, value "/home/user" expected in window 1, found [4] text field "Path" value="  /Home/User  " disabled (checked for 0 ms))"},
      // nth only picks among matches for a state test, never for presence.
      {R"({"role":"button","nth":5,"enabled":true,"timeout_ms":0})",
       R"(unexpected_state: button (nth 5) is shown, enabled expected in window 1, found no addressable match (checked for 0 ms))"},
      {R"({"role":"button","nth":5})", "held: " + apply + " @1"},
      // Text alone holds on any row of the tree, static ones too, cut at 120 characters.
      {R"({"text":"YYYY"})", "held: - static text \"" + std::string(105, 'y') + "\u2026 @1"},
      {R"({"role":"button","name":"Apply","gone":true,"timeout_ms":0})",
       R"(still_present: button "Apply" is still shown in window 1: )" + apply + " (checked for 0 ms)"},
      {R"({"role":"button","name":"Cancel","gone":true})", "held: - @1"},
      // Polls every 100 ms while the next one still ends within the time.
      {R"({"role":"button","name":"Cancel","timeout_ms":300})",
       R"(not_found: no button "Cancel" in window 1; nearest: [3] push button "Apply" value="maybe" (checked for 300 ms))", 4},
      {R"({"role":"button","name":"Cancel","timeout_ms":299})",
       R"(not_found: no button "Cancel" in window 1; nearest: [3] push button "Apply" value="maybe" (checked for 200 ms))", 3},
  };
  for (const auto& c : cases) {
    Desk desk;
    desk.context.clock = std::make_shared<velmoran::test_support::ManualClock>(true);
    desk.context.deadline = desk.context.clock->now() + std::chrono::hours(1);
    desk.states[1] = rows;
    std::string json = c.check;
    json.insert(1, in_window + ",");
    auto check = parse_check_spec(parse(json), std::chrono::milliseconds(2000));
    ASSERT_TRUE(check) << json << ": " << check.error().full();
    auto held = run(wait_for_check(desk.context, *check, WindowSelector{}));
    const std::string got = held ? "held: " + held->observed.value_or("-") +
                                       (held->window ? " @" + std::to_string(held->window->window_id) : "")
                                 : held.error().code + ": " + held.error().message;
    EXPECT_EQ(got, c.want) << json;
    EXPECT_EQ(desk.calls.size(), c.reads) << json;
  }
}

TEST(CheckEvaluation, AGoneCheckHoldsWhenItsWindowsCannotBeReadOrItsAppQuit) {
  Desk desk;
  desk.context.clock = std::make_shared<velmoran::test_support::ManualClock>(true);
  desk.context.deadline = desk.context.clock->now() + std::chrono::hours(1);
  desk.windows.push_back(win(8));
  desk.windows.push_back(win(9));
  desk.states[1] = parse(R"({"elements":[],"tree_markdown":""})");  // 8 and 9 fail to read
  auto gone = parse_check_spec(parse(R"({"app":"Calculator","role":"button","gone":true})"), std::chrono::seconds(2));
  ASSERT_TRUE(gone);
  auto held = run(wait_for_check(desk.context, *gone, WindowSelector{}));
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_FALSE(held->observed);
  ASSERT_TRUE(held->window);
  EXPECT_EQ(held->window->window_id, 8u);
  // The same check on windows that fail to read, when it wants the element, fails at once.
  auto shown = parse_check_spec(parse(R"({"app":"Calculator","role":"button"})"), std::chrono::seconds(2));
  auto failed = run(wait_for_check(desk.context, *shown, WindowSelector{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "read_failed");
  EXPECT_EQ(failed.error().message, "get_window_state: no such window");
  // An app without windows is closed for a gone check, at once.
  desk.windows.clear();
  desk.calls.clear();
  auto closed = run(wait_for_check(desk.context, *gone, WindowSelector{}));
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(closed->observed, "app \"Calculator\" is closed");
  EXPECT_FALSE(closed->window);
  EXPECT_EQ(closed->elapsed, std::chrono::milliseconds(0));
}

TEST(WindowSearch, SeveralMatchesNarrowToTheRoleThatFitsTheTool) {
  value rows = parse(R"({"elements":[
      {"role":"static text","label":"Name","element_index":1,"element_token":"t:1"},
      {"role":"text field","label":"Name","element_index":2,"element_token":"t:2"},
      {"role":"image","label":"Save","element_index":3,"element_token":"t:3"},
      {"role":"push_button","label":"Save","element_index":4,"element_token":"t:4"},
      {"role":"toggle button","label":"Open","element_index":5,"element_token":"t:5"},
      {"role":"Push Button","label":"Open","element_index":8,"element_token":"t:8"},
      {"role":"static text","label":"Note","element_index":6,"element_token":"t:6"},
      {"role":"group","label":"Note","element_index":7,"element_token":"t:7"}],
      "tree_markdown":"- [1] static text \"Name\""})");
  using S = std::optional<std::string>;
  struct Case {
    S role, name, tool;
    std::string want;
  } cases[] = {
      // Typing goes to the field, not to the text beside it.
      {S{}, "Name", "type_text", "t:2"},
      // A click skips the image.
      {S{}, "Save", "click", "t:4"},
      {S{}, "Open", "click", "ambiguous"},
      // A named role keeps the spellings that compact to it.
      {"push_button", "Open", "click", "t:8"},
      // A filter that would keep none keeps all.
      {S{}, "Note", "click", "ambiguous"},
      {S{}, "Note", "set_value", "ambiguous"},
      // Without a tool to judge by, nothing is passed over.
      {S{}, "Save", S{}, "ambiguous"},
  };
  for (const auto& c : cases) {
    Desk desk;
    desk.context.clock = std::make_shared<velmoran::test_support::ManualClock>(true);
    desk.context.deadline = desk.context.clock->now() + std::chrono::hours(1);
    desk.states[1] = rows;
    ElementLocator locator;
    locator.role = c.role;
    locator.name = c.name;
    locator.tool = c.tool;
    auto got = run(resolve_named_target(std::chrono::milliseconds(0), desk.context, WindowSelector{7, 1, {}, {}},
                                        locator));
    const std::string token =
        got ? std::string(got->element.at("element_token").as_string()) : got.error().code;
    EXPECT_EQ(token, c.want) << c.name.value_or("") << " " << c.tool.value_or("");
  }
}

// What a named target that cannot be acted on says, and which failures are
// waited out: only a missing element is looked for again.
TEST(WindowSearch, ANamedTargetThatCannotBeActedOnSaysWhy) {
  const auto buttons = [](int count, bool tokens = true) {
    array rows;
    for (int i = 1; i <= count; ++i) {
      object row{{"role", "push button"}, {"label", "OK"}, {"element_index", i}};
      if (tokens) row["element_token"] = "t:" + std::to_string(i);
      rows.push_back(row);
    }
    return value(object{{"elements", rows}, {"tree_markdown", ""}});
  };
  const FoundWindow direct{{}, {}, 7, 1, true};
  const std::string in_window = describe_window(direct);
  using S = std::optional<std::string>;
  struct Case {
    std::string what;
    value state;
    S role, name;
    std::optional<std::size_t> nth;
    std::chrono::milliseconds timeout;
    std::string code;
    std::function<std::string(const ElementLocator&, const array&)> message;
    std::size_t reads;
  };
  const auto listed = [](const array& rows, std::size_t count) {
    std::string list;
    for (std::size_t k = 0; k < count; ++k) {
      list += (k ? "; nth " : "nth ") + std::to_string(k) + ": " + element_summary(rows[k]);
    }
    return list;
  };
  const std::string cell_advice =
      "` is a spreadsheet cell, only the visible cells are in the tree. Click the Name Box (the combo box named after "
      "the current cell, for example \"A1\"), type_text the address and a newline (\"";
  const std::vector<Case> cases{
      {"six matches list five", buttons(6), "button", "OK", {}, std::chrono::milliseconds(3000), "ambiguous",
       [&](const ElementLocator& l, const array& rows) {
         return "6 elements match " + describe_locator(l) + " in " + in_window +
                "; add `nth` or a more exact name: " + listed(rows, 5);
       },
       1},
      {"three matches list three", buttons(3), "button", "OK", {}, std::chrono::milliseconds(3000), "ambiguous",
       [&](const ElementLocator& l, const array& rows) {
         return "3 elements match " + describe_locator(l) + " in " + in_window +
                "; add `nth` or a more exact name: " + listed(rows, 3);
       },
       1},
      {"nth past the matches is waited for", buttons(1), "button", "OK", 1, std::chrono::milliseconds(500),
       "not_found",
       [&](const ElementLocator& l, const array&) {
         return "nth 1 asked but only 1 " + describe_locator(l) + " in " + in_window + " (waited 500 ms)";
       },
       6},
      {"a row without a token fails at once", buttons(1, false), "button", "OK", {},
       std::chrono::milliseconds(3000), "not_addressable",
       [&](const ElementLocator&, const array& rows) {
         return element_summary(rows[0]) + " in " + in_window + " has no element_token to act on";
       },
       1},
      {"a cell address gets the Name Box advice", buttons(1), {}, " b12 ", {}, std::chrono::milliseconds(0),
       "not_found",
       [&](const ElementLocator& l, const array& rows) {
         return "no " + describe_locator(l) + " in " + in_window + nearest_hint(rows, l) + ". If `b12" + cell_advice +
                "b12\\n\"), then type_text the value and press_key tab or return. A window with a dialog open (Tip "
                "of the Day, Confirmation) refuses keys until that dialog is answered";
       },
       1},
  };
  for (const auto& c : cases) {
    Desk desk;
    desk.context.clock = std::make_shared<velmoran::test_support::ManualClock>(true);
    desk.context.deadline = desk.context.clock->now() + std::chrono::hours(1);
    desk.states[1] = c.state;
    ElementLocator locator;
    locator.role = c.role;
    locator.name = c.name;
    locator.nth = c.nth;
    locator.tool = "click";
    auto got = run(resolve_named_target(c.timeout, desk.context, WindowSelector{7, 1, {}, {}}, locator));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code, c.code) << c.what;
    EXPECT_EQ(got.error().message, c.message(locator, c.state.at("elements").as_array())) << c.what;
    EXPECT_EQ(got.error().context, direct) << c.what;
    EXPECT_EQ(desk.calls.size(), c.reads) << c.what;
  }

  // Only a name of one to three letters and one to seven digits, the
  // first not 0, reads as a cell.
  for (const auto& [name, cell] : std::vector<std::pair<std::string, bool>>{
           {"AB1", true}, {"xfd1048576", true}, {"B012", false}, {"ABCD1", false}, {"A12345678", false},
           {"A1234567", true}}) {
    EXPECT_EQ(looks_like_cell_address(name), cell) << name;
  }

  // A window that cannot be read ends the attempt, even when another
  // window of the app holds the element.
  Desk desk;
  desk.context.clock = std::make_shared<velmoran::test_support::ManualClock>(true);
  desk.context.deadline = desk.context.clock->now() + std::chrono::hours(1);
  desk.windows.push_back(win(1, R"("is_on_screen":true)"));
  desk.windows.push_back(win(2, R"("is_on_screen":true)"));
  desk.states[2] = buttons(1);
  ElementLocator ok;
  ok.role = "button";
  ok.name = "OK";
  ok.tool = "click";
  auto app = parse_window_selector(parse(R"({"app":"Calculator"})").get_object());
  auto unread = run(resolve_named_target(std::chrono::milliseconds(3000), desk.context, *app, ok));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().code, "read_failed");
  EXPECT_EQ(unread.error().message, "get_window_state: no such window");

  // Pid and window_id alone resolve without a lookup, even for a window
  // that is gone.
  desk.calls.clear();
  auto gone = run(resolve_selector_window(desk.context, WindowSelector{7, 99, {}, {}}));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, (FoundWindow{{}, {}, 7, 99, true}));
  EXPECT_TRUE(desk.calls.empty());
}

}  // namespace
}  // namespace quv::batch
