/*
 * Turns a tool call into cues for one process-wide sink, and keeps a separate process-wide set of
 * suppressed cursor keys. announce_tool_call takes the tool's category from a fixed table, reads
 * delivery, target and key names from the arguments and passes each cue through send to
 * emit_cursor_event; the handle it returns is later given to completion_cue. The sink slot has a
 * shared mutex and is mirrored in an atomic flag, so a call can skip building cues without taking
 * the lock. The suppression set has its own mutex, and neither announcing nor emitting a cue
 * consults it.
 */
#include "driver/contract/cursor_cues.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "base/text.hpp"
#include "driver/contract/conventions.hpp"

namespace quv::contract {

namespace {

namespace text = velmoran::text;
using boost::json::object;
using boost::json::value;

struct CategoryRow {
  std::string_view tool;
  ActionCategory category;
};

// Built at compile time and searched linearly by exact, case-sensitive name, so "Click" finds no
// row. Names must stay unique because the first match wins. A tool missing here gets no category
// from the lookup, hence no action cue and no handle.
constexpr auto kCategories = [] {
  using C = ActionCategory;
  return std::to_array<CategoryRow>({
      {"zoom", C::observe}, {"screenshot", C::observe}, {"get_ax_tree", C::observe},
      {"browser_tabs", C::observe}, {"get_screen_size", C::observe}, {"get_window_state", C::observe},
      {"browser_snapshot", C::observe}, {"browser_get_tabs", C::observe}, {"get_desktop_state", C::observe},
      {"browser_get_state", C::observe}, {"browser_screenshot", C::observe}, {"get_cursor_position", C::observe},
      {"get_accessibility_tree", C::observe},
      {"click", C::click}, {"browser_click", C::click}, {"right_click", C::click}, {"double_click", C::click},
      {"browser_right_click", C::click}, {"browser_double_click", C::click},
      {"drag", C::drag}, {"browser_drag", C::drag},
      {"scroll", C::scroll}, {"browser_scroll", C::scroll},
      {"type_text", C::type}, {"set_value", C::type}, {"browser_type", C::type}, {"browser_fill", C::type},
      {"hotkey", C::key}, {"press_key", C::key}, {"browser_press_key", C::key}, {"browser_hotkey", C::key},
      {"move_cursor", C::navigate}, {"browser_navigate", C::navigate}, {"browser_go_back", C::navigate},
      {"browser_go_forward", C::navigate}, {"browser_new_tab", C::navigate}, {"browser_close_tab", C::navigate},
      {"browser_select_tab", C::navigate}, {"browser_reload", C::navigate},
      {"agent_display", C::app}, {"kill_app", C::app}, {"list_apps", C::app}, {"launch_app", C::app},
      {"invoke_menu", C::app}, {"activate_app", C::app}, {"list_windows", C::app}, {"set_window_frame", C::app},
      {"bring_to_front", C::app},
      {"download_file", C::transfer}, {"copy_file", C::transfer}, {"move_file", C::transfer},
      {"upload_file", C::transfer},
      {"start_recording", C::record}, {"stop_recording", C::record}, {"replay_trajectory", C::record},
      {"get_recording_state", C::record},
      {"start_session", C::control}, {"end_session", C::control}, {"health_report", C::control},
      {"browser_close", C::control}, {"update", C::control}, {"get_config", C::control},
      {"set_config", C::control}, {"check_update", C::control}, {"browser_prepare", C::control},
      {"browser_release", C::control}, {"browser_activate", C::control}, {"check_permissions", C::control},
      {"install_extension", C::control}, {"install_ffmpeg", C::control},
  });
}();

// Null only when the key is absent. A key present with JSON null still gives a pointer, so a
// caller that treats null as absent has to test is_null itself.
const value* member(const object& o, std::string_view key) { return o.if_contains(key); }

// Trimmed of Unicode white space; a text that starts and ends with a
// visible ASCII character needs no look.
std::string_view trimmed(std::string_view s) {
  // Bytes of non-ASCII characters fail this test whether char is signed or not: negative values
  // lie below the space, unsigned ones above 0x7f. Such text goes on to the full trim.
  auto visible = [](char c) { return c > ' ' && c < 0x7f; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  return text::trim(s);
}

// The cues' key: the call's session, trimmed and not empty.
std::optional<std::string> session_key(std::optional<std::string_view> session) {
  if (!session) return std::nullopt;
  const std::string_view key = trimmed(*session);
  if (key.empty()) return std::nullopt;
  // Copied because the trimmed view points into the caller's text, while the key is kept in cues
  // and in the handle.
  return std::string(key);
}

// The order of the tests decides. The browser_ prefix wins over any argument, and set_window_frame
// with x:1 gives none rather than point. A non-null element_token beats coordinates, while
// {"element_token":null,"y":1} falls through to point; for x and y mere presence is enough.
CueTarget target_of(std::string_view tool, const object& o) {
  if (tool.starts_with("browser_")) return CueTarget::browser;
  if (tool == "invoke_menu" || tool == "set_window_frame") return CueTarget::none;
  if (const auto* token = member(o, "element_token"); token && !token->is_null()) return CueTarget::element;
  if (o.contains("x") || o.contains("y")) return CueTarget::point;
  return CueTarget::none;
}

// An explicit mode comes first, then the background flag, then the tool's own default. "delivery"
// is read only when "delivery_mode" is absent, so delivery_mode 1 hides a valid delivery. An
// unknown mode is no error: "Foreground" matches nothing and the background flag decides.
CueDelivery delivery_of(std::string_view tool, const object& o) {
  const value* mode = member(o, "delivery_mode");
  if (!mode) mode = member(o, "delivery");
  if (mode && mode->is_string()) {
    const std::string_view m = mode->get_string();
    if (m == "background" || m == "background_ax" || m == "background_pixel") return CueDelivery::background;
    if (m == "foreground") return CueDelivery::foreground;
  }
  if (const auto* background = member(o, "background"); background && background->is_bool()) {
    return background->get_bool() ? CueDelivery::background : CueDelivery::foreground;
  }
  if (tool == "activate_app" || tool == "browser_activate" || tool == "bring_to_front") return CueDelivery::foreground;
  return CueDelivery::unstated;
}

// Takes a string split at plus signs or an array. "ctrl + shift + t" gives three names and "ctrl+"
// one, since empty pieces are dropped. Array strings are kept whole, neither split nor trimmed,
// and other elements are skipped: ["ctrl",5,"v"] gives ctrl and v.
std::vector<std::string> key_list(const value* v) {
  std::vector<std::string> keys;
  if (!v) return keys;
  if (v->is_string()) {
    std::string_view rest = v->get_string();
    for (;;) {
      const auto plus = rest.find('+');
      // Without a further plus sign substr takes the whole remainder, so the last piece is stored
      // before the loop ends.
      std::string_view piece = trimmed(rest.substr(0, plus));
      if (!piece.empty()) keys.emplace_back(piece);
      if (plus == std::string_view::npos) break;
      rest.remove_prefix(plus + 1);
    }
  } else if (v->is_array()) {
    for (const auto& k : v->get_array()) {
      if (k.is_string()) keys.emplace_back(k.get_string());
    }
  }
  return keys;
}

std::shared_mutex sink_mutex;
std::shared_ptr<const CursorCueSink> sink_slot;
// Whether sink_slot holds a sink, read without the lock: every tool call asks.
std::atomic<bool> sink_present{false};

// Both parts come by value to be moved into the cue; callers pass *key as an lvalue, which keeps
// their own key intact for the next cue and the handle.
void send(std::string key, decltype(CursorCue::kind) kind) { emit_cursor_event(CursorCue{std::move(key), std::move(kind)}); }

}  // namespace

std::optional<ActionCategory> action_category(std::string_view tool) {
  const auto* row = std::find_if(kCategories.begin(), kCategories.end(),
                                 [&](const CategoryRow& r) { return r.tool == tool; });
  if (row == kCategories.end()) return std::nullopt;
  return row->category;
}

std::optional<CueHandle> announce_tool_call(std::string_view tool, const value& arguments, CueSession who) {
  return announce_tool_call(tool, action_category(tool), arguments, who);
}

// Label, theme and motion cues go out before the category check, so a tool without a category can
// still send its label. The action cue follows them, and a key combination comes last.
std::optional<CueHandle> announce_tool_call(std::string_view tool, std::optional<ActionCategory> category,
                                            const value& arguments, CueSession who) {
  const auto* o = arguments.if_object();
  if (!o) return std::nullopt;
  // Cues nobody receives are not built.
  const bool heard = cursor_event_sink_installed();
  // With a category the call goes on even when no sink listens, because the caller still gets its
  // handle.
  if (!heard && !category) return std::nullopt;
  auto key = session_key(who.key);
  if (!key) return std::nullopt;
  if (heard) {
    if (who.label) {
      std::string_view shown = trimmed(*who.label);
      if (!shown.empty()) send(*key, SessionLabelCue{std::string(shown)});
    }
    if (tool == "start_session") {
      if (const auto* theme = member(*o, "cursor_theme")) {
        // A theme that cannot be read, such as {} without a theme_id, is dropped silently and the
        // call goes on.
        if (auto selection = read_tree<CursorThemeSelection>(*theme)) send(*key, ThemeCue{std::move(*selection)});
      }
      if (const auto* motion = member(*o, "cursor_motion"); motion && motion->is_object()) {
        // Read only as a check: the cue carries the caller's object, not the parsed selection.
        if (read_tree<CursorMotionSelection>(*motion)) send(*key, MotionCue{*motion});
      }
    }
  }
  if (!category) return std::nullopt;
  if (heard) {
    send(*key, ActionCue{delivery_of(tool, *o), target_of(tool, *o), *category, false});
    if (*category == ActionCategory::key) {
      // "keys" wins if it yields any name. Otherwise modifiers go before the key, so modifiers
      // ["ctrl"] with key "s" gives ctrl, s.
      auto keys = key_list(member(*o, "keys"));
      if (keys.empty()) {
        keys = key_list(member(*o, "modifiers"));
        auto key_pieces = key_list(member(*o, "key"));
        keys.insert(keys.end(), std::make_move_iterator(key_pieces.begin()),
                    std::make_move_iterator(key_pieces.end()));
      }
      // One key is no combination: Enter alone sends just the action cue.
      if (keys.size() >= 2) send(*key, KeyComboCue{std::move(keys)});
    }
  }
  return CueHandle{std::move(*key), *category};
}

CursorCue completion_cue(const CueHandle& handle) {
  return {handle.session, ActionCue{CueDelivery::unstated, CueTarget::unset, handle.category, true}};
}

void install_cursor_event_sink(std::shared_ptr<const CursorCueSink> sink) {
  std::unique_lock lock(sink_mutex);
  std::swap(sink_slot, sink);
  // Stored while the lock is held, so two concurrent installs cannot leave the flag disagreeing
  // with the slot.
  sink_present.store(sink_slot != nullptr, std::memory_order_release);
  lock.unlock();  // the previous sink is released outside the lock
}

// The copied pointer keeps the sink alive during the call even if another thread replaces it, so a
// replaced sink may still be running after install_cursor_event_sink returns. Several threads can
// be inside the sink at once, which therefore has to guard its own state. An empty std::function
// is skipped instead of throwing.
void emit_cursor_event(const CursorCue& cue) {
  std::shared_ptr<const CursorCueSink> sink;
  {
    std::shared_lock lock(sink_mutex);
    sink = sink_slot;
  }
  if (sink && *sink) (*sink)(cue);
}

[[gnu::hot]] bool cursor_event_sink_installed() { return sink_present.load(std::memory_order_acquire); }

namespace {

std::mutex suppressed_mutex;
// The transparent comparison lets find and contains take a string_view without building a string.
std::set<std::string, std::less<>> suppressed;

}  // namespace

// Suppressions are not counted: suppressing a key twice keeps one entry, and one release removes
// it. Releasing an unknown key does nothing. Keys are compared as given, without trimming.
void update_cursor_suppression(CursorSuppression mode, std::optional<std::string_view> key) {
  if (mode == CursorSuppression::leave || !key || *key == "default") return;
  std::lock_guard lock(suppressed_mutex);
  if (mode == CursorSuppression::suppress) {
    suppressed.emplace(*key);
  } else if (auto at = suppressed.find(*key); at != suppressed.end()) {
    suppressed.erase(at);
  }
}

bool is_cursor_suppressed(std::string_view key) {
  std::lock_guard lock(suppressed_mutex);
  return !suppressed.empty() && suppressed.contains(key);
}

}  // namespace quv::contract
