// The cues a call sends to the agent cursor, caught by an installed sink.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <mutex>

#include "driver/contract/cursor_cues.hpp"

namespace quv::contract {
namespace {

// Installs a sink that keeps every cue, and uninstalls it at the end.
struct Caught {
  // Guards the pushes, since a sink can be called from several threads. The tests read cues
  // without it because a sink runs on the emitting thread, so their own calls have finished by
  // then.
  std::mutex mutex;
  std::vector<CursorCue> cues;
  // The lambda holds a bare this pointer, so the object has to stay in place until its destructor
  // uninstalls the sink. The mutex member already rules out copying it.
  Caught() {
    install_cursor_event_sink(std::make_shared<const CursorCueSink>([this](const CursorCue& cue) {
      std::lock_guard lock(mutex);
      cues.push_back(cue);
    }));
  }
  ~Caught() { install_cursor_event_sink(nullptr); }
};

using D = CueDelivery;
using T = CueTarget;
using C = ActionCategory;

// One line per cue: "label <key> <label>", "action <key> <delivery> <target>
// <category>", "theme <key> <id>", "motion <key>", "keys <key> a,b".
std::string line(const CursorCue& cue) {
  return std::visit(
      [&](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, SessionLabelCue>) {
          return "label " + cue.session + " " + k.label;
        } else if constexpr (std::is_same_v<K, ActionCue>) {
          // Enums are printed as their numbers, so the expected strings that are written out also
          // pin the numeric values.
          return "action " + cue.session + " " + std::to_string(int(k.delivery)) + " " +
                 std::to_string(int(k.target)) + " " + std::to_string(int(k.category)) + (k.end ? " end" : "");
        } else if constexpr (std::is_same_v<K, ThemeCue>) {
          return "theme " + cue.session + " " + k.selection.theme_id;
        } else if constexpr (std::is_same_v<K, MotionCue>) {
          return "motion " + cue.session;
        } else {
          // Only KeyComboCue is left for this branch. A new alternative in the variant would land
          // here too and needs a branch of its own.
          std::string keys;
          // The list is still empty only before the first name, so commas fall between names.
          for (const auto& key : k.keys) keys += (keys.empty() ? "" : ",") + key;
          return "keys " + cue.session + " " + keys;
        }
      },
      cue.kind);
}

// Formats an expected opening action through line itself, so the rows stay readable and follow any
// change of the format.
std::string action(const char* key, D d, T t, C c) {
  return line(CursorCue{key, ActionCue{d, t, c, false}});
}

// Each row gives a call, the cues expected in the order they are sent, and the handle expected
// back.
TEST(CursorCues, OpeningCuesOfACall) {
  struct Case {
    const char* tool;
    const char* arguments;
    std::vector<std::string> cues;
    std::optional<CueHandle> handle;
    CueSession who = {};  // the scope's session and the caller's label
  };
  // Most rows isolate one choice. The session "  s1  " is trimmed to s1, and a blank one gives
  // neither cue nor handle. "ctrl+" leaves a single name, so no keys line follows its action.
  // "Foreground" is no known mode, so background:false makes the delivery foreground. The motion
  // style "nope" cannot be read and sends nothing, while the valid theme beside it still does.
  // get_app_state has no category: its label goes out, but no handle comes back.
  const Case cases[] = {
      {"click", R"({"x":10})", {"label s1 Demo", action("s1", D::unstated, T::point, C::click)},
       CueHandle{"s1", C::click}, {"  s1  ", " Demo "}},
      {"click", R"({"x":1})", {}, std::nullopt, {"", "L"}},
      {"click", R"({"element_token":null,"y":1})", {action("s2", D::unstated, T::point, C::click)},
       CueHandle{"s2", C::click}, {"s2", std::nullopt}},
      {"click", R"({"element_token":"a:1","x":1})", {action("s2", D::unstated, T::element, C::click)},
       CueHandle{"s2", C::click}, {"s2", std::nullopt}},
      {"click", "{}", {}, std::nullopt, {"   ", std::nullopt}},
      {"click", "[]", {}, std::nullopt},
      {"hotkey", R"({"keys":"ctrl + shift + t"})",
       {action("s", D::unstated, T::none, C::key), "keys s ctrl,shift,t"}, CueHandle{"s", C::key}, {"s", std::nullopt}},
      {"hotkey", R"({"keys":"ctrl+"})", {action("s", D::unstated, T::none, C::key)},
       CueHandle{"s", C::key}, {"s", std::nullopt}},
      {"hotkey", R"({"keys":["ctrl",5,"v"]})",
       {action("s", D::unstated, T::none, C::key), "keys s ctrl,v"}, CueHandle{"s", C::key}, {"s", std::nullopt}},
      {"press_key", R"({"key":"Enter"})", {action("s", D::unstated, T::none, C::key)},
       CueHandle{"s", C::key}, {"s", std::nullopt}},
      {"press_key", R"({"modifiers":["ctrl"],"key":"s"})",
       {action("s", D::unstated, T::none, C::key), "keys s ctrl,s"}, CueHandle{"s", C::key}, {"s", std::nullopt}},
      {"click", R"({"delivery_mode":"Foreground","background":false})",
       {action("s", D::foreground, T::none, C::click)}, CueHandle{"s", C::click}, {"s", std::nullopt}},
      {"click", R"({"delivery_mode":"background_ax"})", {action("s", D::background, T::none, C::click)},
       CueHandle{"s", C::click}, {"s", std::nullopt}},
      {"click", R"({"delivery":"foreground","delivery_mode":1})",
       {action("s", D::unstated, T::none, C::click)}, CueHandle{"s", C::click}, {"s", std::nullopt}},
      {"bring_to_front", "{}", {action("s", D::foreground, T::none, C::app)}, CueHandle{"s", C::app}, {"s", std::nullopt}},
      {"list_windows", "{}", {action("s", D::unstated, T::none, C::app)}, CueHandle{"s", C::app}, {"s", std::nullopt}},
      {"set_window_frame", R"({"x":1})", {action("s", D::unstated, T::none, C::app)},
       CueHandle{"s", C::app}, {"s", std::nullopt}},
      {"browser_click", R"({"x":1})", {action("s", D::unstated, T::browser, C::click)},
       CueHandle{"s", C::click}, {"s", std::nullopt}},
      {"start_session", R"({"cursor_theme":{"theme_id":"quv.mono"},"cursor_motion":{"style":"nope"}})",
       {"theme s quv.mono", action("s", D::unstated, T::none, C::control)}, CueHandle{"s", C::control}, {"s", std::nullopt}},
      {"start_session", R"({"cursor_theme":{},"cursor_motion":{"arc_size":0.5}})",
       {"motion s", action("s", D::unstated, T::none, C::control)}, CueHandle{"s", C::control}, {"s", std::nullopt}},
      {"get_app_state", "{}", {"label s L"}, std::nullopt, {"s", "L"}},
      {"Click", "{}", {}, std::nullopt, {"s", std::nullopt}},
  };
  for (const auto& c : cases) {
    // A new catcher for each row keeps cues of one call out of the next; its destructor uninstalls
    // the sink at the end of every turn.
    Caught caught;
    auto handle = announce_tool_call(c.tool, boost::json::parse(c.arguments), c.who);
    std::vector<std::string> lines;
    for (const auto& cue : caught.cues) lines.push_back(line(cue));
    // Comparing whole vectors checks order and number as well as content, so an extra cue fails
    // the row too.
    EXPECT_EQ(lines, c.cues) << c.tool << " " << c.arguments;
    EXPECT_EQ(handle, c.handle) << c.tool << " " << c.arguments;
  }
}

// Without a label or theme, start_session sends exactly two cues here: the motion, then the
// action. The completion cue is built from a handle alone and is not sent; for drag it reads 2
// (unstated), 255 (unset), 3 (drag) and the end mark.
TEST(CursorCues, TheMotionCueCarriesTheCallsOwnObjectAndTheCompletionCueEndsTheAction) {
  Caught caught;
  const auto motion = boost::json::parse(R"({"arc_size":0.5,"style":"magnetic"})");
  announce_tool_call("start_session", boost::json::object{{"cursor_motion", motion}}, {"s", std::nullopt});
  // An ASSERT, because the next check indexes the first cue and would read past the end of an
  // empty vector.
  ASSERT_EQ(caught.cues.size(), 2u);
  EXPECT_EQ(std::get<MotionCue>(caught.cues[0].kind).motion, motion);
  EXPECT_EQ(line(completion_cue(CueHandle{"s", C::drag})), "action s 2 255 3 end");
}

// Uninstalling first makes the result independent of what ran before. Emitting into the empty slot
// has to return quietly, and scroll has a category, so its handle comes although nobody listens.
TEST(CursorCues, WithoutASinkCuesAreDroppedAndTheHandleStillComes) {
  install_cursor_event_sink(nullptr);
  EXPECT_FALSE(cursor_event_sink_installed());
  emit_cursor_event(completion_cue(CueHandle{"s", C::click}));
  EXPECT_EQ(announce_tool_call("scroll", boost::json::object{}, {"s", std::nullopt}), (CueHandle{"s", C::scroll}));
}

// The steps share the process-wide set and depend on their order: leave has to keep what the first
// step recorded, and release then clears it, so no key stays behind for other tests. "default" and
// a missing key are never recorded.
TEST(CursorSuppression, AKeyIsSuppressedUntilReleased) {
  using M = CursorSuppression;
  // Each step: the mode, the call's key, and whether it is suppressed after.
  const std::tuple<M, std::optional<std::string_view>, bool> steps[] = {
      {M::suppress, "sup-a", true},
      {M::leave, "sup-a", true},
      {M::release, "sup-a", false},
      {M::suppress, "default", false},
      {M::suppress, std::nullopt, false},
  };
  for (const auto& [mode, key, suppressed] : steps) {
    update_cursor_suppression(mode, key);
    // A missing key is looked up as the empty string, which none of these steps puts in the set.
    EXPECT_EQ(is_cursor_suppressed(key.value_or("")), suppressed) << key.value_or("(none)");
  }
}

}  // namespace
}  // namespace quv::contract
