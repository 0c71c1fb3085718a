#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/desktop/window_raise.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/readers.hpp"
#include "driver/tools/window_actions.hpp"

namespace quv::tools {

namespace {

using boost::json::object;
using boost::json::value;
using engine::ToolResult;

constexpr std::string_view kDescription =
    "Activate `pid`'s window (or `window_id` if specified) -- bring it to the OS foreground. **This deliberately "
    "breaks the no-foreground contract.** It is not part of the normal input ladder.\n\n"
    "For an ordinary `background_unavailable` response, retry only the refused action with "
    "delivery_mode:\"foreground\": the input tool performs its own activate, act, and restore sequence. Use this "
    "tool only for a focus-proxy surface that must remain foreground across multiple calls, such as an RDP or "
    "Windows App session, or when repeated action-scoped activation keeps the remote surface from accepting "
    "input.\n\n"
    "On Windows the foreground lock is passed with the AttachThreadInput technique when the daemon is not at "
    "UIAccess integrity; on Linux the window manager is asked through EWMH. Returns structured "
    "`{previous_fg_hwnd, now_fg_hwnd}` so callers can later restore. Other platforms return an error pointing at "
    "their native alternatives.";

// The input's table, for its schema; the body reads the members with its own
// texts.
struct BringToFrontInput {
  std::int64_t pid = 0;
  std::optional<std::uint64_t> window_id;
  static constexpr std::string_view json_name = "BringToFrontInput";
  static constexpr auto json_rules = contract::kClosedRules;
  static constexpr auto json_fields = std::tuple{
      contract::required("pid", &BringToFrontInput::pid)
          .with_schema(&contract::integer_schema)
          .describe("Target process ID."),
      contract::optional("window_id", &BringToFrontInput::window_id)
          .with_schema(&contract::integer_schema)
          .describe("Optional HWND. Defaults to pid's first visible top-level window.")};
};

std::string hex(std::optional<desktop::WindowId> w) { return fmt::format("0x{:x}", w.value_or(0)); }

class BringToFrontTool final : public engine::DriverTool {
 public:
  explicit BringToFrontTool(input::InputServices s) : s_(std::move(s)) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor kDescriptor{
        "bring_to_front", std::string(kDescription), contract::input_schema_for<BringToFrontInput>(false),
        contract::ToolAnnotations{.read_only = false, .destructive = false, .idempotent = true, .open_world = false}};
    return kDescriptor;
  }

  boost::asio::awaitable<ToolResult> invoke(const engine::CallScope&, value arguments) const override {
    auto pid = input::pid_arg(arguments);
    if (!pid) co_return std::move(pid.error());
    std::optional<desktop::WindowId> target = input::unsigned_arg(arguments, "window_id");
    if (!target) {
      auto first = [this, p = *pid]() -> std::optional<desktop::WindowId> {
        auto windows = desktop::list_windows_of_process(s_.desktop().port(), p);
        if (windows.empty()) return std::nullopt;
        return windows.front().window;
      };
      auto listed = co_await velmoran::async::run_blocking_checked(s_.blocking, "window listing", std::move(first));
      if (listed) target = *listed;
      if (!target) {
        co_return engine::tool_error_result(
            fmt::format("bring_to_front: no windows found for pid {}. Provide window_id.", *pid));
      }
    }
    auto raise = [this, w = *target] { return desktop::raise_window(s_.desktop(), w); };
    auto raised = co_await velmoran::async::run_blocking_checked(s_.blocking, "raise", std::move(raise));
    if (!raised) co_return engine::tool_error_result("bring_to_front: blocking-task join error: " + raised.error().full());
    if (!*raised) co_return engine::tool_error_result("bring_to_front: " + raised->error().full());
    const desktop::RaiseOutcome& o = **raised;
    const auto& words = s_.desktop().words();
    object fields{{"previous_fg_hwnd", hex(o.previous_fg)},
                  {"now_fg_hwnd", hex(o.now_fg)},
                  {"target_hwnd", hex(target)},
                  {"landed_on_target", o.now_fg == target},
                  {"raised", o.raised},
                  {"restored", o.restored}};
    if (o.now_fg == target) {
      ToolResult r = engine::text_tool_result(fmt::format("\u2705 bring_to_front: pid {} {}{:x} is now foreground (was {}).",
                                                          *pid, words.log_window_hex, *target, hex(o.previous_fg)));
      r.structured = std::move(fields);
      co_return r;
    }
    const std::string text =
        o.raised ? fmt::format("bring_to_front: exact target {}{:x} was raised in z-order, but {} kept foreground on "
                               "{}{:x}; foreground activation failed.",
                               words.log_window_hex, *target, words.foreground_owner, words.log_window_hex,
                               o.now_fg.value_or(0))
                 : fmt::format("bring_to_front could neither focus nor raise target {} (current foreground {}).",
                               hex(target), hex(o.now_fg));
    ToolResult r = engine::tool_error_result(text);
    object refusal{{"code", "foreground_unavailable"},
                   {"effect", "refused"},
                   {"pid", *pid},
                   {"window_id", *target},
                   {"actual_foreground_window_id", o.now_fg.value_or(0)}};
    for (auto& [k, v] : fields) refusal[k] = v;
    r.structured = std::move(refusal);
    co_return r;
  }

 private:
  input::InputServices s_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_bring_to_front_tool(input::InputServices services) {
  return std::make_unique<BringToFrontTool>(std::move(services));
}

}  // namespace quv::tools
