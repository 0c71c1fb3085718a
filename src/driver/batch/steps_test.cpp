// The step reader against the real input schemas of the batchable tools.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/json_tree.hpp"
#include "driver/batch/steps.hpp"
#include "driver/engine/key_names.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/input/tools.hpp"
#include "driver/tools/get_window_state.hpp"

namespace quv::batch {
namespace {

using boost::json::parse;
using engine::typed_char_for_key;
using boost::json::value;
using engine::testing::plain_body;

// Fake tools carry the real descriptors, so steps are judged by the real schemas while no input is
// sent. set_value is not registered here although kBatchableTools lists it, so a set_value step
// could not pass the schema check with this registry.
engine::ToolRegistry real_schemas() {
  engine::ToolRegistry registry;
  for (const auto* d : {&input::click_descriptor(), &input::double_click_descriptor(), &input::right_click_descriptor(),
                        &input::type_text_descriptor(), &input::press_key_descriptor(), &input::hotkey_descriptor(),
                        &input::scroll_descriptor(), &input::drag_descriptor(), &input::move_cursor_descriptor(),
                        &tools::get_window_state_descriptor()}) {
    auto tool = engine::testing::fake(d->name, plain_body());
    tool->descriptor_ = *d;
    registry.register_tool(std::move(tool));
  }
  return registry;
}

// The step as the loop will run it: tool, arguments, named target; or the
// refusal.
std::string read(const engine::ToolRegistry& registry, const char* step, std::optional<std::string> session = {},
                 bool window_known = true) {
  // The index is not 0, so a refusal that lost it and fell back to 0 would fail the check below.
  // The leading `!` marks a refusal and keeps it apart from the text of an accepted step.
  auto r = parse_step(registry, 2, parse(step), session, window_known);
  if (!r) {
    EXPECT_EQ(r.error().step, 2u);
    return "!" + r.error().message;
  }
  std::string out;
  if (r->wait_for) out += "wait_for ";
  if (!r->expect.empty()) out += "expect" + std::to_string(r->expect.size()) + " ";
  if (!r->action) return out + "check";
  // Members are written in key order, so expectations do not depend on the order in which
  // parse_step added them: a session put in last still prints before `x`.
  out += r->action->tool + " " + velmoran::json::write_sorted(value(r->action->args));
  if (r->action->locator.names_element()) out += " " + describe_locator(r->action->locator);
  if (!r->action->target.empty()) out += " in " + format_locate_scope(r->action->target);
  // The default of 3000 is not printed, so a case without `within` either leaves the timeout out
  // or sets that same value.
  if (r->action->timeout.count() != 3000) out += " within " + std::to_string(r->action->timeout.count());
  return out;
}

// Each case pairs a step with the text read() gives for it. window_known stays true throughout,
// which lets a click at bare coordinates pass the schema check without naming a window. The cases
// cover the accepted shapes, the aliases and rewrites, and refusals from the successive stages of
// parse_step.
TEST(Steps, ShapesAliasesAndRefusals) {
  const engine::ToolRegistry registry = real_schemas();
  // Must repeat kBatchableTools in its order, because joined_tools writes the names into the
  // refusals in that order.
  const std::string tools =
      "click, double_click, right_click, set_value, type_text, press_key, hotkey, scroll, drag, move_cursor";
  // Some cases pass through two rewrites: {"hotkey": {"keys": ["?"]}} becomes press_key with `?`
  // and then type_text. {"Click": {}} is refused while {"Enter": {}} is accepted, since letter
  // case is ignored for key names and triple_click but not for tool names.
  struct Case {
    const char* step;
    std::string out;
  } cases[] = {
      {R"({"click": {"x": 10, "y": 20}})", R"(click {"x":10,"y":20})"},
      {R"({"tool": "click", "args": {"x": 10, "y": 20}})", R"(click {"x":10,"y":20})"},
      {R"({"tool": "click", "x": 10, "y": 20})", R"(click {"x":10,"y":20})"},
      {R"({"tool": "click", "args": null, "x": 10})", R"(click {"x":10})"},
      {R"({"tool": "click", "args": {}, "x": 10})",
       "!unknown field `x` beside `args`; put every argument inside `args` (or drop `args` and write them beside "
       "`tool`), plus optional wait_for/expect/timeout_ms"},
      {R"({})", "!empty step: give an action ({tool, args} or {<tool>: args}) or a wait_for/expect check"},
      {R"({"click": null})", "!empty step: give an action ({tool, args} or {<tool>: args}) or a wait_for/expect check"},
      {R"({"timeout_ms": 5})", "!empty step: give an action ({tool, args} or {<tool>: args}) or a wait_for/expect check"},
      {R"({"tool": "click", "modifiers": {}, "x": 1, "y": 2})", R"(click {"x":1,"y":2})"},
      {R"({"click": {}, "args": {}})", "!`click` already carries the arguments; drop `args`"},
      {R"({"args": {}})", "!`args` without `tool`"},
      {R"({"click": {}, "scroll": {}})", "!one action per step, got `click`, `scroll`"},
      {R"({"tool": 5})", "!`tool` must be a string"},
      {R"([1])", "!must be an object: {tool, args} or {<tool>: args}"},
      {R"({"click": {"x": 1, "y": 2}, "timeout_ms": 10000})", R"(click {"x":1,"y":2} within 10000)"},
      {R"({"click": {"x": 1, "y": 2}, "timeout_ms": 10001})", "!`timeout_ms` must be an integer 0 to 10000"},
      {R"({"click": {"x": 1, "y": 2}, "timeout_ms": 2.5})", "!`timeout_ms` must be an integer 0 to 10000"},
      {R"({"wait_for": {"text": "x"}})", "wait_for check"},
      {R"({"expect": [{"text": "a"},{"text": "b"},{"text": "c"},{"text": "d"},{"text": "e"}]})",
       "!`expect` must hold 1 to 4 checks"},
      {R"({"expect": []})", "!`expect` must hold 1 to 4 checks"},
      {R"({"expect": [{"text": "a"}, {"bogus": 1}]})",
       "!expect 2: unknown field `bogus`; a check takes role, name, label, text, nth, app, window, pid, window_id, "
       "gone, value, value_contains, enabled, selected, timeout_ms"},
      {R"({"wait_for": 3})", R"(!wait_for: must be an object such as {"role":"button","name":"Save"})"},
      {R"({"Enter": {}})", R"(press_key {"key":"enter"})"},
      {R"({"enter": {"key": "tab"}})", R"(press_key {"key":"tab"})"},
      {R"({"triple_click": {"count": 2, "x": 1, "y": 1}})", R"(click {"count":2,"x":1,"y":1})"},
      {R"({"TRIPLE_CLICK": {"x": 1, "y": 1}})", R"(click {"count":3,"x":1,"y":1})"},
      {R"({"hotkey": {"keys": "tab"}})", R"(press_key {"key":"tab"})"},
      {R"({"hotkey": {"keys": "ctrl+c"}})", R"(hotkey {"keys":["ctrl","c"]})"},
      {R"({"press_key": {"key": "asterisk"}})", R"(type_text {"text":"*"})"},
      {R"({"press_key": {"key": "asterisk", "modifiers": ["ctrl"]}})",
       R"(press_key {"key":"asterisk","modifiers":["ctrl"]})"},
      {R"({"hotkey": {"keys": ["?"]}})", R"(type_text {"text":"?"})"},
      {R"({"press": {"role": "button", "name": "OK"}})", R"(click {} button "OK")"},
      {R"({"press": {"key": "a"}})", R"(press_key {"key":"a"})"},
      {R"({"type": {"text": "hi", "app": "zenity", "role": "textfield"}})",
       R"(type_text {"text":"hi"} textfield in app "zenity")"},
      {R"({"get_window_state": {}})",
       "!`get_window_state` reads state and a batch only acts. Put get_window_state arguments in `observe` (one read "
       "after the last step; a get_window_state as the last step is taken as `observe`), or use a wait_for/expect "
       "check, or split the batch where you need to look. Batchable tools: " + tools},
      {R"({"launch_app": {}})", "!`launch_app` cannot run in a batch; allowed tools: " + tools},
      {R"({"Click": {}})", "!`Click` cannot run in a batch; allowed tools: " + tools},
      {R"({"drag": {"role": "slider"}})", "!drag takes coordinates; it cannot target an element by name"},
      {R"({"click": {"name": "OK", "x": 5}})", "!click: target by role/name OR by `x`, not both"},
      {R"({"click": {"name": "OK", "label": "OK"}})", "!click: give `name` or `label`, not both"},
      {R"({"click": {"_meta": 1}})", "!`_meta` is reserved and cannot be set"},
      {R"({"click": {"x": "12", "y": "7"}})", R"(click {"x":12.0,"y":7.0})"},
      {R"({"click": {"x": "left"}})", "!click: invalid arguments at /x: "},
      {R"({"click": "x"})", "!`args` must be an object"},
      {R"({"scroll": {"dx": 1, "dy": 1}})", "!scroll: "},
  };
  for (const auto& c : cases) {
    std::string got = read(registry, c.step);
    // An expectation that ends in `: ` is compared as a prefix, because the words after it come
    // from the validator or the engine and the test leaves them open. An expectation meant to
    // match in full must therefore not end that way.
    if (c.out.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.out)) << c.step << " → " << got;
    } else {
      EXPECT_EQ(got, c.out) << c.step;
    }
  }
}

// Follows apply_batch_session through adding, accepting and refusing a session, with and without
// one for the batch. A session that was added shows up in the printed arguments, so the test also
// proves that it reaches the action.
TEST(Steps, TheBatchSessionIsTheOnlySession) {
  const engine::ToolRegistry registry = real_schemas();
  using S = std::optional<std::string>;
  EXPECT_EQ(read(registry, R"({"click": {"x": 1, "y": 2}})", S{"s1"}), R"(click {"session":"s1","x":1,"y":2})");
  EXPECT_EQ(read(registry, R"({"click": {"x": 1, "y": 2, "session": "s1"}})", S{"s1"}),
            R"(click {"session":"s1","x":1,"y":2})");
  EXPECT_EQ(read(registry, R"({"click": {"x": 1, "session": "other"}})", S{"s1"}),
            "!session `other` differs from the batch's session `s1`; a batch runs in one session");
  EXPECT_EQ(read(registry, R"({"click": {"x": 1, "y": 2, "session": "default"}})"),
            R"(click {"session":"default","x":1,"y":2})");
  // `default` is no wildcard: once the batch has a session, it must match like other names.
  EXPECT_EQ(read(registry, R"({"click": {"x": 1, "session": "default"}})", S{"s1"}),
            "!session `default` differs from the batch's session `s1`; a batch runs in one session");
  // Refused without a batch session too; otherwise one step could move to a session that the steps
  // around it do not share.
  EXPECT_EQ(read(registry, R"({"click": {"x": 1, "session": "x"}})"),
            "!session `x` differs from the batch's session; set `session` on run_steps itself");
}

// An empty optional means that the name stays a key press, as for letters, digits and `-`. The
// three spellings of the question mark show that case, spaces and hyphens inside a name do not
// matter, yet `_` alone still types an underscore, so separators cannot simply be stripped from
// the input.
TEST(Steps, KeyNamesForTypedCharacters) {
  struct Case {
    const char* key;
    std::optional<std::string> typed;
  } cases[] = {{"Question Mark", "?"}, {"question-mark", "?"}, {"QUESTIONMARK", "?"}, {" * ", "*"},
               {"_", "_"},             {"-", std::nullopt},   {"**", std::nullopt},  {"a", std::nullopt},
               {"7", std::nullopt},    {"Star", "*"},         {"quotedbl", "\""}};
  for (const auto& c : cases) EXPECT_EQ(typed_char_for_key(c.key), c.typed) << c.key;
}

}  // namespace
}  // namespace quv::batch
