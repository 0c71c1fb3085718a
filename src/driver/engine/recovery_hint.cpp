#include "driver/engine/recovery_hint.hpp"

#include <algorithm>

#include "base/json_integers.hpp"
#include "base/text.hpp"

namespace quv::engine {

using boost::json::object;
using boost::json::value;
using namespace std::string_view_literals;

namespace {

using velmoran::json::signed_integer;
using velmoran::json::unsigned_integer;

std::optional<std::string> text_of(const object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

const object* object_at(const object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

// The key of the object, else of its "window" object.
template <class Read>
auto from_result(const object& result, std::string_view key, Read read) -> decltype(read(nullptr)) {
  if (auto own = read(result.if_contains(key))) return own;
  if (const auto* window = object_at(result, "window")) return read(window->if_contains(key));
  return std::nullopt;
}

std::optional<std::string> first_code(const object& s) {
  if (auto code = text_of(s, "code")) return code;
  for (auto holder : {"refusal"sv, "error"sv}) {
    if (const auto* o = object_at(s, holder)) {
      if (auto code = text_of(*o, "code")) return code;
    }
  }
  return std::nullopt;
}

std::optional<NextCall> with_window(const HintContext& c, std::string_view tool, object extra = {}) {
  auto arguments = window_target_call_arguments(c);
  if (!arguments) return std::nullopt;
  for (auto& [k, v] : extra) (*arguments)[k] = std::move(v);
  return NextCall{std::string(tool), std::move(arguments)};
}

// ---- unconfirmed effects ----

enum class Route : std::uint8_t { desktop, browser };
struct UnconfirmedRow {
  std::initializer_list<std::string_view> tools;
  std::string_view unverifiable;
  std::string_view suspected_noop;  // empty: the same text
  Route route;
};

constexpr std::string_view kPageDidNotReact =
    "The page probably did not react. Read it again with get_browser_state and pick a fresh ref before retrying.";

const UnconfirmedRow kUnconfirmed[] = {
    {{"click", "right_click", "double_click"},
     "The click was sent but nothing confirmed it. Read what changed before clicking again; a repeat can toggle or "
     "double-fire.",
     "The click probably did nothing. Read the window, then aim again from the fresh screenshot or use the element's "
     "own action (element_token).",
     Route::desktop},
    {{"drag", "mouse_drag", "parallel_mouse_drag"},
     "The drag was posted but no drop was confirmed. Read what changed before repeating. If nothing moved, start the "
     "press inside the item (pixels of the latest screenshot) or use a Move control or menu instead.",
     "", Route::desktop},
    {{"scroll"}, "The scroll was sent but not confirmed. Check that the content moved before scrolling more.", "",
     Route::desktop},
    {{"hotkey", "press_key"},
     "The key was sent but its effect is not confirmed. Read what changed before sending it again.", "",
     Route::desktop},
    {{"type_text", "type_text_chars"},
     "The text was delivered but not read back. Read the field before typing again, or it may be duplicated.", "",
     Route::desktop},
    {{"set_value"},
     "The value was written but not read back. Read the element again to confirm it before relying on it.", "",
     Route::desktop},
    {{"invoke_menu"},
     "The menu item was invoked but its effect is not confirmed. Read the window for a new dialog or change before "
     "invoking it again.",
     "", Route::desktop},
    {{"move_cursor", "mouse_button_down", "mouse_button_up", "set_window_frame"},
     "The action was sent but not confirmed. Read what changed, or check a postcondition with verify_state, before "
     "repeating it.",
     "", Route::desktop},
    {{"browser_type"},
     "The text was typed but not read back. Read the field with get_browser_state before typing again.",
     kPageDidNotReact, Route::browser},
    {{"browser_click", "browser_select", "browser_pointer", "browser_set_input_files"},
     "The action was sent but nothing confirmed it. Read the page again with get_browser_state and check the change "
     "before repeating.",
     kPageDidNotReact, Route::browser},
};

constexpr std::string_view kMissingArgument =
    "A required argument is missing. Check the tool's input schema (tools/list, or `quv-driver describe <tool>`) and "
    "resend with every required argument.";
constexpr std::string_view kNudge =
    "Send known next actions in one run_steps call with observe:{} (no separate read): it runs them in order, stops "
    "at the first failure and returns what changed.";

bool counted_action(std::string_view tool) {
  static constexpr std::string_view kCounted[] = {"click",   "double_click", "right_click", "drag",     "scroll",
                                                  "hotkey",  "type_text",    "press_key",   "set_value"};
  return std::find(std::begin(kCounted), std::end(kCounted), tool) != std::end(kCounted);
}

}  // namespace

void write_recovery_hint(ToolResult& result, const RecoveryHint& hint, bool failed) {
  if (!result.structured || !result.structured->is_object()) return;
  object& s = result.structured->get_object();
  s["hint"] = hint.hint;
  if (hint.next_call) {
    s["next_call"] = object{{"tool", hint.next_call->tool}, {"arguments", hint.next_call->arguments.value_or(object{})}};
  }
  if (!failed) return;
  ContentItem* first = nullptr;
  for (auto& item : result.content) {
    if (!item.text) continue;
    if (item.text->find(hint.hint) != std::string::npos) return;
    if (!first) first = &item;
  }
  if (first) *first->text += "\nNext: " + hint.hint;
}

[[gnu::hot]] TakenTargetHints::TakenTargetHints(const value& arguments) {
  const auto* o = arguments.if_object();
  if (!o) return;
  // One pass over the members: every call takes its hints, most have few.
  const value* pid = nullptr;
  const value* window_id = nullptr;
  const object* target = nullptr;
  const value* scope = nullptr;
  const auto text = [](std::optional<std::string>& into, const value& v) {
    if (v.is_string()) into.emplace(v.get_string());
  };
  // By length first: most members are none of these.
  for (const auto& m : *o) {
    const std::string_view key = m.key();
    const value& v = m.value();
    switch (key.size()) {
      case 3:
        if (key == "pid") pid = &v;
        break;
      case 5:
        if (key == "scope") scope = &v;
        break;
      case 6:
        if (key == "target") target = v.if_object();
        else if (key == "tab_id") text(tab_id_, v);
        break;
      case 7:
        if (key == "session") text(session_, v);
        break;
      case 9:
        if (key == "window_id") window_id = &v;
        else if (key == "target_id") text(target_id_, v);
        break;
      default: break;
    }
  }
  if (!pid && !window_id && !target && !scope) return;
  const value* kind = target ? target->if_contains("kind") : nullptr;
  const std::string_view kind_text = kind && kind->is_string() ? std::string_view(kind->get_string()) : "";
  const auto keep = [this](auto number, auto& into, Found flag) {
    if (!number) return;
    into = *number;
    found_ |= flag;
  };
  keep(signed_integer(pid), pid_, kPid);
  keep(unsigned_integer(window_id), window_id_, kWindowId);
  if (kind_text == "window") {
    keep(signed_integer(target->if_contains("pid")), target_pid_, kTargetPid);
    keep(unsigned_integer(target->if_contains("window_id")), target_window_id_, kTargetWindowId);
  }
  if (kind_text == "desktop" || (scope && scope->is_string() && scope->get_string() == "desktop")) {
    found_ |= kDesktopScope;
  }
}

CallTargetHints TakenTargetHints::hints() const {
  CallTargetHints h;
  if (found_ & kPid) h.pid = h.own_pid = pid_;
  else if (found_ & kTargetPid) h.pid = target_pid_;
  if (found_ & kWindowId) h.window_id = h.own_window_id = window_id_;
  else if (found_ & kTargetWindowId) h.window_id = target_window_id_;
  h.session = view_of(session_);
  h.target_id = view_of(target_id_);
  h.tab_id = view_of(tab_id_);
  h.desktop_scope = found_ & kDesktopScope;
  return h;
}

std::optional<std::string_view> TakenTargetHints::session() const { return view_of(session_); }

std::optional<object> window_target_call_arguments(const HintContext& c) {
  if (!c.pid || !c.window_id) return std::nullopt;
  object a{{"pid", *c.pid}, {"window_id", *c.window_id}};
  if (c.hints.session) a["session"] = *c.hints.session;
  return a;
}

std::optional<NextCall> window_read_call(const HintContext& c) { return with_window(c, "get_window_state"); }

std::optional<NextCall> since_latest_read_call(const HintContext& c) {
  return with_window(c, "get_window_state", {{"since", "latest"}});
}

std::optional<NextCall> screenshot_only_read_call(const HintContext& c) {
  return with_window(c, "get_window_state", {{"include_accessibility_tree", false}});
}

std::optional<NextCall> list_windows_call(const HintContext& c) {
  if (!c.pid) return std::nullopt;
  return NextCall{"list_windows", object{{"pid", *c.pid}}};
}

std::optional<NextCall> check_permissions_call(const HintContext&) {
  return NextCall{"check_permissions", object{{"prompt", false}}};
}

std::optional<NextCall> desktop_state_call(const HintContext&) { return NextCall{"get_desktop_state", std::nullopt}; }

std::optional<NextCall> browser_state_call(const HintContext& c) {
  if (c.hints.target_id && c.hints.tab_id) {
    object a{{"target_id", *c.hints.target_id}, {"tab_id", *c.hints.tab_id}};
    if (c.hints.session) a["session"] = *c.hints.session;
    return NextCall{"get_browser_state", std::move(a)};
  }
  return browser_window_state_call(c);
}

std::optional<NextCall> browser_window_state_call(const HintContext& c) { return with_window(c, "get_browser_state"); }

std::optional<NextCall> bound_tab_call(const HintContext& c, std::string_view tool, object extra) {
  if (!c.hints.target_id || !c.hints.tab_id) return std::nullopt;
  object a{{"target_id", *c.hints.target_id}, {"tab_id", *c.hints.tab_id}};
  for (auto& [key, v] : extra) a[key] = std::move(v);
  if (c.hints.session) a["session"] = *c.hints.session;
  return NextCall{std::string(tool), std::move(a)};
}

std::optional<NextCall> dialog_inspect_call(const HintContext& c) {
  return bound_tab_call(c, "browser_dialog", object{{"action", "inspect"}});
}

std::optional<NextCall> existing_profile_prepare_call(const HintContext& c) {
  return with_window(c, "browser_prepare", {{"strategy", object{{"kind", "existing_profile"}}}});
}

std::optional<NextCall> refusal_prepare_call(const HintContext& c) {
  const auto* refusal = object_at(c.result, "refusal");
  const auto* detail = refusal ? object_at(*refusal, "detail") : nullptr;
  const auto* next = detail ? object_at(*detail, "next_call") : nullptr;
  if (!next) return std::nullopt;
  const auto* arguments = object_at(*next, "arguments");
  const auto tool = text_of(*next, "tool");
  if (!arguments || tool != "browser_prepare") return std::nullopt;
  return NextCall{"browser_prepare", *arguments};
}

std::optional<NextCall> start_session_call(const HintContext& c) {
  object a;
  if (c.hints.session) a["session"] = *c.hints.session;
  return NextCall{"start_session", std::move(a)};
}

void replace_next_call(RecoveryHint& hint, std::optional<NextCall> next) { hint.next_call = std::move(next); }

std::optional<RecoveryHint> unconfirmed_effect_hint(const HintContext& c, std::string_view effect) {
  const bool noop = effect == "suspected_noop";
  if (!noop && effect != "unverifiable") return std::nullopt;
  // The input opened a page dialog, which blocks the page until it is answered.
  if (object_at(c.result, "dialog")) {
    return RecoveryHint{"The action opened a page-owned JavaScript dialog that blocks the page. Inspect it with "
                        "browser_dialog (action:\"inspect\"), accept or dismiss it with its dialog_id, then read the "
                        "page again with get_browser_state.",
                        dialog_inspect_call(c)};
  }
  for (const auto& row : kUnconfirmed) {
    if (std::find(row.tools.begin(), row.tools.end(), c.tool) == row.tools.end()) continue;
    const std::string_view text = noop && !row.suspected_noop.empty() ? row.suspected_noop : row.unverifiable;
    RecoveryHint hint{std::string(text), std::nullopt};
    replace_next_call(hint, row.route == Route::desktop ? since_latest_read_call(c) : browser_state_call(c));
    return hint;
  }
  return std::nullopt;
}

bool has_outcome_key(const object& o) { return o.contains("refusal") || o.contains("status") || o.contains("code"); }

void attach_recovery_hint(std::string_view tool, const CallTargetHints& hints, ToolResult& result) {
  bool failed = result.error();
  // A plain success, most calls, has nothing to explain.
  if (!failed && !result.structured) return;
  std::optional<RecoveryHint> hint;
  if (result.structured) {
    const auto* s = result.structured->if_object();
    if (!s) return;
    HintContext context{hints.pid ? hints.pid : from_result(*s, "pid", signed_integer),
                        hints.window_id ? hints.window_id : from_result(*s, "window_id", unsigned_integer), tool,
                        hints, *s};
    const auto effect = text_of(*s, "effect");
    failed = failed || effect == "refused" || text_of(*s, "status") == "refused";
    if (failed) {
      if (auto code = first_code(*s)) hint = explain_refusal(*code, context);
    } else if (effect) {
      hint = unconfirmed_effect_hint(context, *effect);
    }
  } else if (failed) {
    const auto first = std::find_if(result.content.begin(), result.content.end(),
                                    [](const ContentItem& item) { return item.text.has_value(); });
    if (first == result.content.end()) return;
    const std::string lowered = velmoran::text::ascii_lower(*first->text);
    if (!lowered.starts_with("missing required parameter") && lowered.find(": missing required") == std::string::npos) {
      return;
    }
    hint = RecoveryHint{std::string(kMissingArgument), std::nullopt};
    result.structured = object{{"code", "invalid_arguments"}};
  }
  if (hint) write_recovery_hint(result, *hint, failed);
}

// ---- the nudge ----

RunStepsStreaks::RunStepsStreaks(Now now) : now_(now ? std::move(now) : Now(&std::chrono::steady_clock::now)) {}

RunStepsStreaks& RunStepsStreaks::process() {
  static RunStepsStreaks streaks;
  return streaks;
}

void RunStepsStreaks::use_clock(Now now) {
  std::lock_guard lock(mutex_);
  now_ = now ? std::move(now) : Now(&std::chrono::steady_clock::now);
}

bool counts_in_streaks(std::string_view tool) {
  return tool == "run_steps" || tool == "run_script" || counted_action(tool);
}

bool RunStepsStreaks::count(std::string_view tool, std::string_view key) {
  if (!counts_in_streaks(tool)) return false;  // most calls: no lock taken
  const bool batch = tool == "run_steps" || tool == "run_script";
  std::lock_guard lock(mutex_);
  if (batch) {
    if (auto it = streaks_.find(key); it != streaks_.end()) streaks_.erase(it);
    return false;
  }
  const Instant now = now_();
  auto it = streaks_.find(key);
  std::uint32_t count = 1;
  if (it != streaks_.end() && (it->second.last >= now || now - it->second.last <= kWindow)) {
    count = it->second.count + 1;
  }
  if (it == streaks_.end()) {
    if (streaks_.size() >= kKeys) {
      streaks_.erase(std::min_element(streaks_.begin(), streaks_.end(), [](const auto& a, const auto& b) {
        return a.second.last < b.second.last;
      }));
    }
    it = streaks_.emplace(std::string(key), Streak{}).first;
  }
  it->second = {count, now};
  return count % 2 == 0;
}

void add_run_steps_nudge(std::string_view tool, std::optional<std::string_view> session, bool inside_batch,
                         std::optional<std::int64_t> pid, std::optional<std::uint64_t> window_id, ToolResult& result,
                         RunStepsStreaks& streaks) {
  if (inside_batch || result.error()) return;
  if (!streaks.count(tool, session.value_or(""))) return;
  auto* s = result.structured ? result.structured->if_object() : nullptr;
  if (!s || !s->contains("effect")) return;
  std::string text(kNudge);
  if (pid && window_id) {
    text += " Ready: run_steps({pid:" + std::to_string(*pid) + ",window_id:" + std::to_string(*window_id) +
            ",steps:[{click:{role,name}},{type_text:{text}}],observe:{}})";
  }
  auto* hint = s->if_contains("hint");
  if (hint && hint->is_string()) {
    hint->get_string().append(" ").append(text);
  } else {
    (*s)["hint"] = text;
  }
}

}  // namespace quv::engine
