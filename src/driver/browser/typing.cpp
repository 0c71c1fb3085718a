#include "driver/browser/typing.hpp"

#include <boost/json/object.hpp>

#include <limits>

#include "base/async.hpp"
#include "base/text.hpp"
#include "driver/browser/action_steps.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/input_point.hpp"
#include "driver/browser/page_state.hpp"
#include "driver/browser/viewport.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/readers.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;
using Kind = BrowserErrorKind;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kFocusReadyScript = R"(function() {
  const root = this.getRootNode();
  const active = root && 'activeElement' in root ? root.activeElement : null;
  return document.hasFocus() && active === this;
})";

constexpr std::string_view kSelectContentScript = R"(function() {
  const count = (text) => Array.from(text).length;
  if (this.tagName === 'INPUT' || this.tagName === 'TEXTAREA') {
    const value = this.value || '';
    try {
      this.setSelectionRange(0, value.length);
    } catch (e) {
      try { this.select(); } catch (e2) { return -1; }
    }
    if (this.selectionStart !== 0 || this.selectionEnd !== value.length) return -1;
    return count(value);
  }
  if (this.isContentEditable) {
    const root = this.getRootNode();
    const owner = root && typeof root.getSelection === 'function' ? root : this.ownerDocument;
    const selection = owner.getSelection();
    if (!selection) return -1;
    const range = this.ownerDocument.createRange();
    range.selectNodeContents(this);
    selection.removeAllRanges();
    selection.addRange(range);
    return count(this.textContent || '');
  }
  return -1;
})";

constexpr std::string_view kFocusedEditableScript = R"(function() {
  const root = this.getRootNode();
  const active = root && 'activeElement' in root ? root.activeElement : null;
  if (active !== this) return false;
  if (this.isContentEditable) return true;
  if (this.tagName === 'TEXTAREA') return !this.disabled && !this.readOnly;
  if (this.tagName !== 'INPUT') return false;
  const type = (this.type || 'text').toLowerCase();
  const closed = ['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range', 'reset', 'submit'];
  return !this.disabled && !this.readOnly && !closed.includes(type);
})";

constexpr std::string_view kSingleLineScript = R"(function() {
  return !this.isContentEditable && this.tagName === 'INPUT';
})";

constexpr std::string_view kNotReady = "the exact editable ref did not become focus-ready under CDP emulation";

asio::awaitable<velmoran::Result<value>> send(const TypingNode& node, std::string method, object params) {
  auto sending = cdp::call_cdp(node.socket, std::move(method), std::move(params), node.session_id);
  co_return co_await std::move(sending);
}

asio::awaitable<velmoran::Result<value>> focus(const TypingNode& node) {
  auto focusing = send(node, "DOM.focus", object{{"backendNodeId", node.backend_node_id}});
  co_return co_await std::move(focusing);
}

asio::awaitable<velmoran::Result<value>> call_on(const TypingNode& node, std::string_view script) {
  auto calling = send(node, "Runtime.callFunctionOn",
                      object{{"objectId", node.object_id}, {"functionDeclaration", script}, {"returnByValue", true}});
  co_return co_await std::move(calling);
}

asio::awaitable<velmoran::Result<value>> key_event(const TypingNode& node, object params) {
  auto sending = send(node, "Input.dispatchKeyEvent", std::move(params));
  co_return co_await std::move(sending);
}

asio::awaitable<velmoran::Result<value>> set_emulation(const TypingNode& node, bool enabled) {
  auto setting = send(node, "Emulation.setFocusEmulationEnabled", object{{"enabled", enabled}});
  co_return co_await std::move(setting);
}

asio::awaitable<velmoran::Result<value>> insert_text(const TypingNode& node, std::string_view text) {
  auto inserting = send(node, "Input.insertText", object{{"text", text}});
  co_return co_await std::move(inserting);
}

// Up to 20 rounds of focus and the readiness check, 25 ms apart: whether
// the node became ready, else the last focus error.
struct Readiness {
  bool ready = false;
  std::optional<std::string> last_error;
};
asio::awaitable<Readiness> readiness_loop(velmoran::time::Clock& clock, const TypingNode& node) {
  Readiness out;
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto focused = co_await focus(node);
    if (!focused) {
      out.last_error = focused.error().message;
      co_return out;
    }
    auto checked = co_await call_on(node, kFocusReadyScript);
    if (script_bool_result(checked) == true) {
      out.ready = true;
      co_return out;
    }
    co_await velmoran::async::sleep(clock, milliseconds(25));
  }
  co_return out;
}

std::string not_ready_text(const std::optional<std::string>& last_error) {
  return std::string(kNotReady) + (last_error ? ": " + *last_error : std::string());
}

// Emulation off, its outcome ignored.
asio::awaitable<void> emulation_off(FocusEmulation& emulation, const TypingNode& node) {
  emulation.release();
  (void)co_await set_emulation(node, false);
}

asio::awaitable<velmoran::Result<value>> send_all(const TypingNode& node, std::vector<object> events) {
  velmoran::Result<value> last = value(nullptr);
  for (auto& params : events) {
    auto sending = key_event(node, std::move(params));
    last = co_await std::move(sending);
    if (!last) co_return last;
  }
  co_return last;
}

ToolResult refuse(Kind kind, std::string message) { return browser_refusal_result(cdp::browser_error(kind, std::move(message))); }

}  // namespace

object enter_key_event(std::string_view type) {
  object o{{"type", type}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}, {"nativeVirtualKeyCode", 13}};
  if (type == "char") {
    o["text"] = "\r";
    o["unmodifiedText"] = "\r";
  }
  return o;
}

std::vector<object> character_key_events(std::string_view c) {
  return {object{{"type", "keyDown"}, {"key", c}},
          object{{"type", "char"}, {"key", c}, {"text", c}, {"unmodifiedText", c}},
          object{{"type", "keyUp"}, {"key", c}}};
}

std::vector<object> delete_key_events() {
  std::vector<object> out;
  for (std::string_view type : {"keyDown", "keyUp"}) {
    out.push_back(object{{"type", type}, {"key", "Delete"}, {"code", "Delete"}, {"windowsVirtualKeyCode", 46},
                         {"nativeVirtualKeyCode", 46}});
  }
  return out;
}

std::optional<std::string> node_object_id(const velmoran::Result<value>& reply) {
  if (!reply) return std::nullopt;
  boost::system::error_code ec;
  const value* id = reply->find_pointer("/object/objectId", ec);
  if (!id || !id->is_string()) return std::nullopt;
  return std::string(id->get_string());
}

std::optional<bool> script_bool_result(const velmoran::Result<value>& reply) {
  if (!reply) return std::nullopt;
  boost::system::error_code ec;
  const value* v = reply->find_pointer("/result/value", ec);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

asio::awaitable<std::optional<std::string>> await_focus_ready(velmoran::time::Clock& clock, TypingNode node) {
  auto executor = co_await asio::this_coro::executor;
  FocusEmulation emulation(node.socket, node.session_id, executor);
  if (auto failed = co_await emulation.enable()) co_return failed;
  auto readiness = co_await readiness_loop(clock, node);
  if (readiness.ready) {
    co_await velmoran::async::sleep(clock, milliseconds(100));
    auto focused = co_await focus(node);
    if (focused) {
      emulation.release();  // the caller's to turn off from here
      co_return std::nullopt;
    }
    readiness.last_error = focused.error().message;
  }
  co_await emulation_off(emulation, node);
  co_return not_ready_text(readiness.last_error);
}

asio::awaitable<velmoran::Result<std::uint64_t>> select_ref_content(TypingNode node) {
  auto selected = co_await call_on(node, kSelectContentScript);
  if (!selected) co_return std::unexpected(selected.error());
  boost::system::error_code ec;
  const value* count = selected->find_pointer("/result/value", ec);
  // A count is zero or more and fits a signed 64-bit value.
  if (count && count->is_uint64() && count->get_uint64() <= std::numeric_limits<std::int64_t>::max()) {
    co_return count->get_uint64();
  }
  if (count && count->is_int64() && count->get_int64() >= 0) co_return static_cast<std::uint64_t>(count->get_int64());
  co_return velmoran::fail(
      "the ref is not a text input, textarea, or contenteditable element, so its content cannot be selected for "
      "replacement");
}

asio::awaitable<velmoran::Result<void>> press_enter_key(TypingNode node, EnterState& state) {
  state = EnterState::started;
  const std::string_view types[] = {"keyDown", "char", "keyUp"};
  for (auto type : types) {
    auto sending = key_event(node, enter_key_event(type));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error());
  }
  state = EnterState::pressed;
  co_return velmoran::Result<void>{};
}

namespace {

enum class TypingMode : std::uint8_t { insert_text, keystrokes };
constexpr auto json_enum(TypingMode) {
  return contract::contract_enum<TypingMode, 2>({"insert_text", "keystrokes"});
}

// The input's table, for its schema; the call reads the members with its own
// texts.
struct BrowserTypeInput {
  std::string target_id, tab_id, ref;
  std::optional<std::string> session;
  std::string text;
  std::optional<TypingMode> mode;
  std::optional<bool> replace;
  static constexpr std::string_view json_name = "BrowserTypeInput";
  static constexpr auto json_rules = contract::kOpenRules;
  using S = BrowserTypeInput;
  static constexpr auto json_fields = std::tuple{
      target_id_property_schema(&S::target_id),
      tab_id_property_schema(&S::tab_id),
      page_ref_property_schema(&S::ref),
      lifecycle_session_property_schema(&S::session),
      contract::required("text", &S::text)
          .describe("Text to type. End it with \\n to press Enter after the text on a single-line input."),
      contract::optional("mode", &S::mode)
          .describe("insert_text (default): bulk Input.insertText. keystrokes: per-character "
                    "Input.dispatchKeyEvent."),
      contract::optional("replace", &S::replace)
          .describe("false (default): insert at the caret, appending to whatever the field already holds. true: "
                    "select the element's whole content first so the text replaces it \xE2\x80\x94 with an empty "
                    "text this clears the field. Replacement goes through the selection, so beforeinput/input still "
                    "fire and framework state stays consistent.")};
};

}  // namespace

engine::ToolDescriptor browser_type_descriptor() {
  return browser_action_descriptor<BrowserTypeInput>(
      "browser_type",
      "Type text into an exactly-bound tab via the Input domain. mode=\"insert_text\" (default) uses Input.insertText; "
      "mode=\"keystrokes\" dispatches per-character key events. Both insert at the caret, so typing into a field that "
      "already holds text appends to it; pass replace=true to set the field instead, or to clear it by typing an "
      "empty string. On a single-line input, a trailing newline is pressed as a real Enter (key, code, keyCode 13) "
      "after the text and the result reports enter_pressed; a textarea or contenteditable keeps it as content. Pass a "
      "ref to an editable element from the latest snapshot. A ref is required; heuristic bindings are refused.");
}

asio::awaitable<ToolResult> browser_type_call(BrowserEngine& engine, const engine::CallScope* scope, value arguments) {
  auto read = required_strings(arguments, {"target_id", "tab_id", "text"});
  if (!read) co_return std::move(read.error());
  const std::vector<std::string>& fields = *read;
  const std::string& target_id = fields[0];
  const std::string& tab_id = fields[1];
  const std::string& text = fields[2];
  auto session = require_session_scope(scope);
  if (!session) co_return std::move(session.error());
  const std::string mode = input::string_arg(arguments, "mode").value_or("insert_text");
  if (mode != "insert_text" && mode != "keystrokes") {
    co_return engine::tool_error_result("mode must be \"insert_text\" or \"keystrokes\", got " + quoted_literal(mode));
  }
  const value* replace_arg = engine::member(arguments, "replace");
  const bool replace = replace_arg && replace_arg->is_bool() && replace_arg->get_bool();

  auto entering = enter_bound_tab(engine, *session, target_id, tab_id, scope ? &scope->authorization : nullptr);
  auto bound = co_await std::move(entering);
  if (!bound) co_return browser_refusal_result(bound.error());
  ValidatedTab& tab = bound->tab;
  auto ref = input::get_string_arg(arguments, "ref");
  if (!ref) co_return std::move(ref.error());
  auto resolving = resolve_action_ref(engine, *session, target_id, tab_id, tab, *ref,
                                      declared_action_check(*ref, SemanticAction::type, "type"));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return browser_refusal_result(resolved.error());
  TypingNode node{tab.socket, resolved->session_id, resolved->target.backend_node_id, {}};
  if (!co_await focus(node)) {
    co_return refuse(Kind::browser_ref_stale, "the ref's node can no longer be focused \xE2\x80\x94 re-snapshot the tab");
  }
  auto resolving_node = send(node, "DOM.resolveNode", object{{"backendNodeId", node.backend_node_id}});
  auto object_id = node_object_id(co_await std::move(resolving_node));
  if (!object_id) co_return refuse(Kind::browser_ref_stale, "the ref's node no longer resolves in the live page");
  node.object_id = std::move(*object_id);
  if (script_bool_result(co_await call_on(node, kFocusedEditableScript)) != true) {
    co_return refuse(Kind::browser_input_trust_unavailable, "the requested ref is not a focused editable element");
  }
  std::string_view deliver = text;
  bool press_enter = false;
  if (!text.empty() && text.back() == '\n') {
    auto single = script_bool_result(co_await call_on(node, kSingleLineScript));
    if (!single) {
      co_return refuse(Kind::browser_input_trust_unavailable,
                       "could not tell whether the ref is a single-line field, so the trailing newline was not sent; "
                       "nothing was typed");
    }
    if (*single) {
      deliver.remove_suffix(1);
      press_enter = true;
    }
  }
  {
    auto centring = scroll_and_center_point(AddressedNode{node.socket, node.session_id, node.backend_node_id});
    if (auto point = co_await std::move(centring)) {
      auto moving = read_viewport_metrics(engine, *session, tab.binding, tab.session_id, tab.socket, node.session_id,
                                           point->x, point->y, 1);
      co_await std::move(moving);
    }
  }
  const std::uint64_t requested = engine::char_count(deliver);
  std::uint64_t delivered = 0, replaced = 0;
  EnterState enter = EnterState::none;
  std::optional<std::string> failure;
  auto executor = co_await asio::this_coro::executor;
  FocusEmulation emulation(node.socket, node.session_id, executor);
  // The field's whole content selected for replacement; on failure
  // emulation is off and the refusal is the answer.
  auto select_for_replace = [&]() -> asio::awaitable<std::expected<std::uint64_t, ToolResult>> {
    auto selection = select_ref_content(node);
    auto selecting = co_await std::move(selection);
    if (selecting) co_return *selecting;
    co_await emulation_off(emulation, node);
    co_return std::unexpected(refuse(Kind::browser_action_unavailable,
                                     "replace=true could not select the ref's content: " + selecting.error().message));
  };

  if (mode == "insert_text") {
    const bool needs_emulation = replace || press_enter;
    velmoran::Result<value> last = value(nullptr);
    if (needs_emulation) {
      auto preparing = await_focus_ready(*engine.clock, node);
      if (auto failed = co_await std::move(preparing)) {
        co_return refuse(Kind::browser_input_trust_unavailable,
                         "the inactive tab could not prepare trusted key input: " + *failed);
      }
      // Emulation is on: a dropped call turns it off through the guard.
      emulation.adopt();
    }
    if (replace) {
      auto selecting = co_await select_for_replace();
      if (!selecting) co_return std::move(selecting.error());
      replaced = *selecting;
      if (deliver.empty()) {
        if (replaced > 0) {
          auto deleting = send_all(node, delete_key_events());
          last = co_await std::move(deleting);
        }
      } else {
        last = co_await insert_text(node, deliver);
      }
    } else {
      last = co_await insert_text(node, deliver);
    }
    if (last) {
      delivered = requested;
      if (press_enter) {
        auto pressing = press_enter_key(node, enter);
        if (auto pressed = co_await std::move(pressing); !pressed) failure = pressed.error().message;
      }
    } else {
      failure = last.error().message;
    }
    if (needs_emulation) {
      emulation.release();
      auto off = co_await set_emulation(node, false);
      if (!off) failure = off.error().message;
    }
  } else {
    if (auto failed = co_await emulation.enable()) {
      co_return refuse(Kind::browser_input_trust_unavailable,
                       "the inactive tab could not enter CDP focus emulation for trusted keystrokes: " + *failed);
    }
    auto readiness = co_await readiness_loop(*engine.clock, node);
    if (!readiness.ready) {
      co_await emulation_off(emulation, node);
      co_return refuse(Kind::browser_input_trust_unavailable, not_ready_text(readiness.last_error));
    }
    co_await velmoran::async::sleep(*engine.clock, milliseconds(100));
    if (auto focused = co_await focus(node); !focused) {
      co_await emulation_off(emulation, node);
      co_return refuse(Kind::browser_ref_stale,
                       "the exact editable ref became stale before trusted typing: " + focused.error().message);
    }
    if (replace) {
      auto selecting = co_await select_for_replace();
      if (!selecting) co_return std::move(selecting.error());
      replaced = *selecting;
      if (deliver.empty() && replaced > 0) {
        auto deleting = send_all(node, delete_key_events());
        if (auto deleted = co_await std::move(deleting); !deleted) failure = deleted.error().message;
      }
    }
    std::size_t i = 0;
    while (!failure && i < deliver.size()) {
      const std::size_t start = i;
      const char32_t cp = velmoran::text::next_code_point(deliver, i);
      std::vector<object> events;
      if (cp == U'\n') {
        for (std::string_view type : {"keyDown", "char", "keyUp"}) events.push_back(enter_key_event(type));
      } else {
        events = character_key_events(deliver.substr(start, i - start));
      }
      auto pressing = key_event(node, std::move(events[0]));
      auto down = co_await std::move(pressing);
      velmoran::Result<value> middle = value(nullptr);
      if (down) {
        auto typing = key_event(node, std::move(events[1]));
        middle = co_await std::move(typing);
      }
      auto releasing = key_event(node, std::move(events[2]));
      auto up = co_await std::move(releasing);
      if (!down) {
        failure = down.error().message;
      } else if (!middle) {
        failure = middle.error().message;
      } else if (!up) {
        failure = up.error().message;
      } else {
        ++delivered;
        co_await velmoran::async::sleep(*engine.clock, milliseconds(15));
      }
    }
    if (!failure && press_enter) {
      auto pressing = press_enter_key(node, enter);
      if (auto pressed = co_await std::move(pressing); !pressed) failure = pressed.error().message;
    }
    emulation.release();
    auto off = co_await set_emulation(node, false);
    if (!off) failure = off.error().message;
  }

  if (failure) {
    std::string message;
    const std::string n = std::to_string(requested);
    switch (enter) {
      case EnterState::started:
        message = "trusted Input typed all " + n +
                  " character(s), but the trailing Enter key press failed partway, so the page may or may not have "
                  "acted on it; read the page before retrying: " + *failure;
        break;
      case EnterState::pressed:
        message = "trusted Input typed all " + n +
                  " character(s) and pressed Enter, but focus emulation could not be turned off: " + *failure;
        break;
      case EnterState::none:
        message = "trusted Input typing stopped after " + std::to_string(delivered) + " of " + n +
                  " character(s): " + *failure;
        break;
    }
    co_return browser_refusal_result(cdp::with_browser_error_detail(
        cdp::browser_error(Kind::browser_input_incomplete, std::move(message)),
        object{{"requested_chars", requested},
               {"delivered_chars", delivered},
               {"enter_pressed", enter == EnterState::pressed},
               {"enter_uncertain", enter == EnterState::started},
               {"retryable", false}}));
  }
  std::string summary = "typed " + std::to_string(requested) + " char(s) into " + tab_id;
  if (replace) summary += ", replacing " + std::to_string(replaced) + " char(s)";
  if (enter == EnterState::pressed) summary += " and pressed Enter";
  ToolResult r = engine::text_tool_result(std::move(summary));
  r.structured = value(object{{"status", "ok"},
                              {"target_id", target_id},
                              {"tab_id", tab_id},
                              {"ref", *ref},
                              {"frame", frame_kind_value(resolved->target.frame_kind)},
                              {"mode", mode},
                              {"chars", requested},
                              {"requested_chars", requested},
                              {"delivered_chars", delivered},
                              {"replace", replace},
                              {"replaced_chars", replaced},
                              {"enter_pressed", enter == EnterState::pressed}});
  co_return r;
}

}  // namespace quv::browser
