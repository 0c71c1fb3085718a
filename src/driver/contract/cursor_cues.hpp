#pragma once

// What a tool call tells the visible agent cursor: small cues handed to one
// process-wide sink. announce_tool_call sends a call's opening cues and
// gives back the handle from which the pipeline sends its completion cue.
// Until the cursor side installs a sink, cues are dropped.

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driver/contract/cursor.hpp"

namespace quv::contract {

enum class ActionCategory : std::uint8_t {
  observe = 1,
  click = 2,
  drag = 3,
  scroll = 4,
  type = 5,
  key = 6,
  navigate = 7,
  app = 8,
  transfer = 9,
  record = 10,
  control = 11,
};

enum class CueTarget : std::uint8_t { element = 0, point = 1, browser = 2, none = 3, unset = 255 };
enum class CueDelivery : std::uint8_t { background = 0, foreground = 1, unstated = 2 };

struct SessionLabelCue {
  std::string label;
  friend bool operator==(const SessionLabelCue&, const SessionLabelCue&) = default;
};
struct ActionCue {
  CueDelivery delivery = CueDelivery::unstated;
  CueTarget target = CueTarget::unset;
  ActionCategory category = ActionCategory::observe;
  bool end = false;  // the completion cue
  friend bool operator==(const ActionCue&, const ActionCue&) = default;
};
struct ThemeCue {
  CursorThemeSelection selection;
  friend bool operator==(const ThemeCue&, const ThemeCue&) = default;
};
struct MotionCue {
  boost::json::value motion;  // the call's own `cursor_motion` object
  friend bool operator==(const MotionCue&, const MotionCue&) = default;
};
struct KeyComboCue {
  std::vector<std::string> keys;  // in the order they are pressed
  friend bool operator==(const KeyComboCue&, const KeyComboCue&) = default;
};

struct CursorCue {
  std::string session;  // the key of the session it concerns
  std::variant<SessionLabelCue, ActionCue, ThemeCue, MotionCue, KeyComboCue> kind;
  friend bool operator==(const CursorCue&, const CursorCue&) = default;
};

// A call's cue handle: its session key and action category.
struct CueHandle {
  std::string session;
  ActionCategory category = ActionCategory::observe;
  friend bool operator==(const CueHandle&, const CueHandle&) = default;
};

// The category of a tool by its exact name, if it has one.
std::optional<ActionCategory> action_category(std::string_view tool);

// Whom a call's cues are for, from its scope: the session key it names or
// runs under and the caller's own label.
struct CueSession {
  std::optional<std::string_view> key;
  std::optional<std::string_view> label;
};

// Sends the call's opening cues; its handle when the call has a session key
// and its tool a category. Never fails,
// never changes the arguments.
std::optional<CueHandle> announce_tool_call(std::string_view tool, const boost::json::value& arguments,
                                            CueSession who = {});
// The same with the tool's category looked up already.
std::optional<CueHandle> announce_tool_call(std::string_view tool, std::optional<ActionCategory> category,
                                            const boost::json::value& arguments, CueSession who = {});

// The action cue that ends the call: delivery unstated, target unset.
CursorCue completion_cue(const CueHandle& handle);

// ---- the process-wide sink ----

using CursorCueSink = std::function<void(const CursorCue&)>;

// Replaces the installed sink (none uninstalls it).
void install_cursor_event_sink(std::shared_ptr<const CursorCueSink> sink);
// Hands the cue to the installed sink, outside the slot's lock, or drops it.
void emit_cursor_event(const CursorCue& cue);
[[nodiscard]] bool cursor_event_sink_installed();

// ---- the process-wide suppression set ----

// Cursor keys (session labels, session ids, cursor ids) whose overlay
// commands are dropped while they are in the set.
enum class CursorSuppression : std::uint8_t { release = 0, suppress = 1, leave = 2 };

// Records or releases the call's cursor key; "default" is never recorded.
void update_cursor_suppression(CursorSuppression mode, std::optional<std::string_view> key);
[[nodiscard]] bool is_cursor_suppressed(std::string_view key);

}  // namespace quv::contract
