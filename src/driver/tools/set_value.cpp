/*
 * Writes a value into one UI element and reports how much of the effect could be proved. The call
 * first checks the arguments and resolves the element from the snapshot store, then shows the
 * action on the cursor overlay, and only then hands the write to the blocking executor. That
 * hand-off can come back with a ready answer, with a failed write, or with a ValueWrite saying
 * which kind of control was met and what was done. The last is turned into text, structured JSON
 * or an execution record, and only a matching read-back from a combo box counts as confirmed.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/execution_record.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/click_routes.hpp"
#include "driver/input/readers.hpp"
#include "driver/snapshots/resolve.hpp"
#include "driver/tools/window_actions.hpp"

namespace quv::tools {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using desktop::ValueWrite;
using engine::ToolResult;

constexpr std::string_view kDescription =
    "Set a value on a UIA element via the ValuePattern interface.\n\n"
    "- **Standard input** (text fields, sliders, combo box edit): writes the value directly through UIA "
    "`IUIAutomationValuePattern::SetValue`.\n"
    "- **ComboBox**: on a native Win32 combo box (WinForms, MFC, dialogs) selects the option whose text matches "
    "`value` and sends the app the notifications a user's choice sends (CBN_SELENDOK, CBN_SELCHANGE), without "
    "focusing the window; an editable combo gets the text typed into its edit field. A drop-down list without that "
    "option is refused with the list of options. Other combo boxes get a UIA value write, which the app may not "
    "treat as a selection.\n\n"
    "For free-form text entry that the target accepts via keystrokes only, prefer `type_text` \u2014 UIA "
    "ValuePattern writes are ignored by some web inputs.";

// The input's table, for its schema; the tool reads the members with its own
// texts.
struct SetValueInput {
  std::optional<std::string> session;
  // The pid is held in 64 bits, so a number too large for a process id can still be recognized and
  // refused instead of being cut down.
  std::optional<std::int64_t> pid, window_id;
  std::optional<std::string> element_token;
  std::string value;
  std::optional<contract::InputDeliveryMode> delivery_mode;
  static constexpr std::string_view json_name = "SetValueInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = SetValueInput;
  static constexpr auto json_fields = std::tuple{
      input::session_field(&S::session),
      contract::optional("pid", &S::pid)
          .with_schema(&contract::integer_schema)
          .describe("Target process ID. Optional with element_token (the token carries the pid)."),
      contract::optional("window_id", &S::window_id)
          .with_schema(&contract::integer_schema)
          .describe("HWND of the window. Omit when element_token is supplied (the token carries it)."),
      input::element_token_field(&S::element_token),
      contract::required("value", &S::value).describe("New value. UIA will coerce to the element's native type."),
      input::delivery_mode_field(&S::delivery_mode)};
};

const engine::ToolDescriptor& set_value_descriptor() {
  static const engine::ToolDescriptor kDescriptor{
      "set_value", std::string(kDescription),
      contract::input_schema_for<SetValueInput>(false, contract::EmptyRequired::listed, contract::Inner::as_declared),
      contract::ToolAnnotations{.read_only = false, .destructive = true, .idempotent = true, .open_world = true}};
  return kDescriptor;
}

// Builds the readable list for the refusal text. Quotes and backslashes inside an option are
// escaped so its end stays visible: the options A and 5" come out as ["A", "5\""], and no options
// give []. The structured answer carries the same options as they are.
std::string option_list(const std::vector<std::string>& options) {
  std::string out = "[";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (const char c : options[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Keeps "no selection" apart from a real index in the texts: 2 reads Some(2), and an absent index
// reads None.
std::string index_text(std::optional<std::int64_t> index) {
  return index ? fmt::format("Some({})", *index) : std::string("None");
}

class SetValueTool final : public engine::DriverTool {
 public:
  explicit SetValueTool(input::InputServices s) : s_(std::move(s)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return set_value_descriptor(); }

  boost::asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    const std::string session = engine::session_name_arg(scope).value_or("");
    // Checked before pid_arg so that a missing or non-integer pid gets this text, while an integer
    // outside the range gets pid_arg's own refusal.
    if (!input::integer_arg(arguments)) co_return engine::tool_error_result("Missing required integer field pid.");
    // pid_arg refuses 2^32 and more instead of cutting the value to 32 bits.
    auto pid = input::pid_arg(arguments);
    if (!pid) co_return std::move(pid.error());
    const auto text = input::string_arg(arguments, "value");
    if (!text) co_return engine::tool_error_result("Missing required string field value.");
    // The resolution holds either a finished refusal or a target. `element` below points into this
    // local, so it has to stay in place until the last use of the row.
    auto resolution = snapshots::resolve_element_target(*s_.store, *pid, arguments, snapshots::session_label(scope));
    if (auto* refused = std::get_if<ToolResult>(&resolution)) co_return std::move(*refused);
    const auto* element = std::get_if<snapshots::ElementTarget>(&resolution);
    // An element the read saw enabled is asked again in the write's own
    // hand-off, just before the write.
    const bool ask_in_write = input::read_as_enabled(element);
    // An element not known to be enabled is asked now, before the overlay moves. `element` may
    // still be null at this point: the helpers get the pointer as it is, and the null case is
    // refused right after.
    if (!ask_in_write) {
      if (auto refused = co_await input::refuse_disabled_element(s_, "set_value", element, *pid)) {
        co_return std::move(*refused);
      }
    }
    if (!element) co_return engine::tool_error_result("set_value requires an admitted element target.");
    // Refused before the overlay is touched, so no cursor animation is shown for a write that
    // cannot be made.
    if (element->row.kind == snapshots::RowKind::legacy) {
      co_return engine::tool_error_result("set_value requires a UIA element; MSAA value writes are unsupported.");
    }
    // Any choice other than foreground, including none at all, is handled and reported as
    // background.
    const bool foreground = input::delivery_mode_arg(arguments) == input::DeliveryChoice::foreground;
    const auto window = element->window_id;
    s_.overlay->begin_action(session, "set_value", window);
    // Without a valid point on the screen there is nowhere to move the cursor, so the animation
    // and the pulse are skipped and the write goes ahead anyway.
    if (element->row.point_valid) {
      co_await s_.overlay->animate_cursor_for_action(session, element->row.screen_x, element->row.screen_y,
                                                     input::element_screen_rect(element->row, 0, 0));
      s_.overlay->click_pulse(session, element->row.screen_x, element->row.screen_y);
    }
    // `answer` wins over `write`. When it holds a refusal found before the write, `write` is only
    // a default value and must not be read as an outcome.
    struct Written {
      std::optional<ToolResult> answer;  // in place of the write's own
      velmoran::Result<ValueWrite> write;
    };
    // Runs on the blocking executor, so the element, text and ids are captured by value. `this` is
    // captured as a plain pointer, so the tool has to outlive the run.
    auto write = [this, target = element->row.element, v = *text, ask_in_write, pid = *pid, window, foreground] {
      auto& port = s_.desktop().port();
      if (ask_in_write) {
        // The element may have been disabled since it was read. Asking here, directly ahead of the
        // write, leaves much less time for that than asking before the overlay's animation would.
        if (auto refused = input::disabled_element_refusal(port, "set_value", target, pid, window)) {
          return Written{std::move(refused), ValueWrite{}};
        }
      }
      // A value written into an island or a Chromium window would bring it
      // forward; asked for in the foreground, it may.
      const auto held = foreground ? std::nullopt : desktop::activation_held_root(port, window);
      // The write happens inside the callback, so the window's root is held for exactly as long as
      // the write takes. In the foreground `held` is empty.
      Written out{std::nullopt, desktop::with_root_held(port, held, [&] {
                    return port.write_element_value(target, v);
                  })};
      // The write went out to an application that stopped answering: it
      // takes it when it goes on.
      if (!out.write && port.element_unanswered(target)) {
        out.answer = input::unanswered_app_result(port.words(), "set_value", pid, window, "The value was sent");
      }
      return out;
    };
    auto written = co_await velmoran::async::run_blocking_checked(s_.blocking, "set_value", std::move(write));
    // From the outside in: the run failed, the run brought a ready answer, the write failed, the
    // write went through. Testing the write's error before `answer` would hide the
    // unanswered-application text behind a plain failure.
    if (!written) co_return input::task_error(written.error().full());
    if (written->answer) co_return std::move(*written->answer);
    if (!written->write) co_return engine::tool_error_result(written->write.error().full());
    co_return shaped(*written->write, *text, element->row_number, foreground);
  }

 private:
  // Plain value writes, generic combo writes and the two refusals return from inside the switch.
  // The two native combo kinds leave it and share the read-back reporting below.
  ToolResult shaped(const ValueWrite& w, const std::string& value, std::uint64_t n, bool foreground) const {
    auto& desktop = s_.desktop();
    const auto& words = desktop.words();
    const bool linux = desktop.port().platform() == desktop::Platform::linux;
    engine::ExecutionRecord record;
    record.requested_delivery = foreground ? contract::ActionDeliveryMode::foreground : contract::ActionDeliveryMode::background;
    record.actual_delivery = record.requested_delivery;
    // The cautious starting point: a write that returned without error does not show that the
    // application took the value. Only the read-back at the end raises this to confirmed.
    record.effect = contract::ActionEffect::unverifiable;
    switch (w.kind) {
      case ValueWrite::Kind::unsupported:
        return engine::tool_error_result(fmt::format(
            "set_value: element [{}] does not implement {} or {}. For controls with TogglePattern (CheckBox) or "
            "SelectionItemPattern (RadioButton / ComboBoxItem), use the `click` tool instead.",
            n, words.value_interface, words.range_interface));
      // An error that changed nothing. The options go out twice, in the text for reading and in
      // the structured part for choosing one and calling again.
      case ValueWrite::Kind::option_missing: {
        ToolResult r = engine::tool_error_result(
            fmt::format("set_value: the {} [{}] has no option '{}'; nothing was changed. Options: {}.",
                        w.editable ? "editable combo box" : "drop-down combo box", n, value, option_list(w.options)));
        array options;
        for (const auto& o : w.options) options.push_back(value_of(o));
        r.structured = object{{"code", "option_not_found"}, {"effect", "none"}, {"options", std::move(options)}};
        return r;
      }
      // The write was accepted, but the application may not have noticed a selection. The result
      // is therefore no error, yet it says unverified and tells the agent how to check.
      case ValueWrite::Kind::combo_value_set: {
        ToolResult r = engine::text_tool_result(fmt::format(
            "Set the {} value of combo box [{}] to '{}'. This combo box is not a native {} one, and a {} value write "
            "may change the shown text without the app treating it as a selection. Check with get_window_state; if "
            "the app did not react, click the combo box and then the option.",
            words.ax, n, value, linux ? "toolkit" : "Win32", words.ax));
        r.structured = object{{"path", "ax"}, {"verified", false}, {"effect", "unverifiable"}};
        return r;
      }
      case ValueWrite::Kind::value_set: {
        // Linux is tested first, so a range control gets a transport of its own only on Windows.
        // The text still names the range interface on either platform.
        record.transport = linux ? contract::ActionTransport::linux_at_spi_value
                           : w.range ? contract::ActionTransport::windows_uia_range_value
                                     : contract::ActionTransport::windows_uia_value;
        ToolResult r = engine::text_tool_result(fmt::format("\u2705 Set AXValue on [{}] ({} {}).", n, words.ax,
                                                            w.range ? words.range_interface : words.value_interface));
        r.execution = std::move(record);
        return r;
      }
      // These two go on below the switch. There is no default case, so a new kind without a case
      // of its own would also land in the combo box reporting.
      case ValueWrite::Kind::combo_typed:
      case ValueWrite::Kind::combo_selected: break;
    }
    const std::string kind = w.editable ? "editable combo box" : "drop-down combo box";
    const bool typed = w.kind == ValueWrite::Kind::combo_typed;
    const std::string how = typed        ? fmt::format("typed into its edit field{}", words.combo_edit_notice)
                            : w.editable ? fmt::format("typed into its edit field, then {}", words.combo_select)
                                         : std::string(words.list_select);
    const std::string read = w.readback_text.value_or("");
    // Typed text is compared as text, a selection by its index. `readback_text` is compared as an
    // optional, so a missing read-back does not match even an empty value, although `read` shows
    // it as an empty string.
    const bool proved = typed ? w.readback_text == value : w.readback_index == w.option_index;
    std::string text;
    // Tested before `proved`, because nothing was sent and the text must not claim a change. The
    // record's effect below still depends on `proved` alone.
    if (w.already) {
      text = fmt::format("\u2705 The {} [{}] already reads '{}'; nothing was sent.", kind, n, read);
    } else if (proved) {
      text = fmt::format("\u2705 Set the {} [{}] to '{}' ({}); read back '{}'.", kind, n, read, how, read);
    } else {
      // A mismatch is reported as a result, not as an error. If option 2 was asked for and index 1
      // is selected, the text ends its reading with Some(1) and the effect stays unverifiable.
      text = fmt::format("Sent '{}' to the {} [{}] ({}), but it reads back '{}' (selected index {}). Check with "
                         "get_window_state.",
                         value, kind, n, how, read, index_text(w.readback_index));
    }
    record.transport = linux ? contract::ActionTransport::linux_at_spi_value : contract::ActionTransport::windows_uia_value;
    if (proved) {
      record.effect = contract::ActionEffect::confirmed;
      // The evidence is added together with the confirmed effect, so a confirmed record from here
      // carries the read-back it rests on.
      record.evidence.push_back({contract::EvidenceKind::value_readback,
                                 fmt::format("combo box reads back '{}' (index {})", read, index_text(w.readback_index))});
    }
    // The finished record is checked against the contract before it is attached, so one that
    // breaks a rule becomes an error naming the violation.
    if (auto broken = contract::check_action_record(record)) {
      return engine::tool_error_result(
          fmt::format("set_value: invalid action record: {}", engine::violation_name(*broken)));
    }
    ToolResult r = engine::text_tool_result(std::move(text));
    r.execution = std::move(record);
    return r;
  }

  // A separate helper because `value` inside `shaped` is the text parameter, which hides the JSON
  // type of the same name. Here the name still means the type.
  static value value_of(const std::string& s) { return value(s); }

  input::InputServices s_;
};

}  // namespace

// The services are moved into the tool, which keeps them for its lifetime. Invoke and the blocking
// write both reach the store, overlay and desktop through that one copy.
std::unique_ptr<engine::DriverTool> make_set_value_tool(input::InputServices services) {
  return std::make_unique<SetValueTool>(std::move(services));
}

}  // namespace quv::tools
