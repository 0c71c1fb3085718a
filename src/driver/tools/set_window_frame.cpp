#include <fmt/format.h>

#include <cmath>

#include "base/async.hpp"
#include "base/text.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/contract/inputs.hpp"
#include "driver/desktop/window_frame.hpp"
#include "driver/engine/execution_record.hpp"
#include "driver/engine/results.hpp"
#include "driver/tools/window_actions.hpp"

namespace quv::tools {

namespace {

using namespace std::chrono_literals;
using boost::json::value;
using desktop::ScreenRect;
using engine::ToolResult;

constexpr int kReadbacks = 6;
constexpr auto kReadbackPause = 40ms;

struct FrameOutcome {
  ScreenRect requested_visible;
  ScreenRect requested_outer;
  std::optional<ScreenRect> observed_visible;
  std::optional<std::string> mutation_error;
  bool verified = false;
  bool changed = false;
};

// The requested frame in whole pixels, or why not.
velmoran::Result<ScreenRect> rounded_frame(const contract::SetWindowFrameInput& in, const desktop::DesktopWords& words,
                                           const desktop::FrameLimits& limits) {
  if (!std::isfinite(in.x) || !std::isfinite(in.y) || !std::isfinite(in.width) || !std::isfinite(in.height) ||
      in.width <= 0 || in.height <= 0) {
    return velmoran::fail("x/y must be finite and width/height must be finite positive numbers");
  }
  const auto range = [&](std::string_view field) {
    return velmoran::fail(fmt::format("{} is out of range for a {} window coordinate", field, words.coordinate_system));
  };
  // Halves round away from zero.
  const double x = std::round(in.x), y = std::round(in.y), w = std::round(in.width), h = std::round(in.height);
  const auto lo = static_cast<double>(limits.min_coordinate);
  const auto hi = static_cast<double>(limits.max_coordinate);
  if (x < lo || x > hi) return range("x");
  if (y < lo || y > hi) return range("y");
  if (w > static_cast<double>(limits.max_size)) return range("width");
  if (h > static_cast<double>(limits.max_size)) return range("height");
  if (w <= 0 || h <= 0) {
    return velmoran::fail(fmt::format("width/height must round to positive {} window sizes", words.coordinate_system));
  }
  return ScreenRect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(w),
                    static_cast<std::int32_t>(h)};
}

velmoran::Result<FrameOutcome> move_window(desktop::DesktopServices& desktop, const contract::SetWindowFrameInput& in) {
  auto& port = desktop.port();
  const auto& words = desktop.words();
  const auto limits = desktop::frame_limits(port.platform());
  auto requested = rounded_frame(in, words, limits);
  if (!requested) return std::unexpected(requested.error());
  const auto window = in.window_id;
  if (!port.window_exists(window)) return velmoran::fail(fmt::format("window_id {} is closed, stale, or invalid", window));
  const std::uint32_t owner = port.window_pid(window).value_or(0);
  if (owner != in.pid) {
    return velmoran::fail(fmt::format("window_id {} belongs to pid {}, not pid {}", window, owner, in.pid));
  }
  if (port.is_minimized(window)) {
    return velmoran::fail(
        fmt::format("window_id {} is minimized; restore it with bring_to_front before setting its frame", window));
  }
  if (port.is_maximized(window)) {
    return velmoran::fail(fmt::format("window_id {} is maximized; restore it before setting its frame", window));
  }
  auto before = desktop::read_window_frame(port, window);
  if (!before) return std::unexpected(before.error());
  auto outer = desktop::outer_frame_for_visible(*requested, before->outer, before->visible, words, limits);
  if (!outer) return std::unexpected(outer.error());

  FrameOutcome out{*requested, *outer, std::nullopt, std::nullopt, false, false};
  if (auto applied = desktop::apply_window_frame(port, window, *outer); !applied) {
    out.mutation_error = desktop::set_window_pos_failure(words, applied.error().full());
  }
  for (int read = 0; read < kReadbacks; ++read) {
    if (auto now = port.window_frame(window)) {
      out.observed_visible = now->visible;
      if (now->visible == *requested) break;
    }
    velmoran::time::wait_blocking(desktop.clock(), kReadbackPause);
  }
  out.verified = out.observed_visible == *requested;
  out.changed = out.observed_visible && *out.observed_visible != before->visible;
  return out;
}

ToolResult shaped(const FrameOutcome& o, const desktop::DesktopWords& words, desktop::Platform platform) {
  engine::ExecutionRecord record;
  record.transport = platform == desktop::Platform::linux ? contract::ActionTransport::linux_x11_configure_window
                                                          : contract::ActionTransport::windows_set_window_pos;
  record.requested_delivery = contract::ActionDeliveryMode::not_applicable;
  record.actual_delivery = contract::ActionDeliveryMode::not_applicable;
  std::string text;
  if (o.verified) {
    record.effect = contract::ActionEffect::confirmed;
    text = "Set and verified the requested window frame.";
    record.evidence.push_back({contract::EvidenceKind::window_change,
                               fmt::format("{} visible-frame bounds matched the requested frame", words.frame_owner)});
  } else if (o.observed_visible) {
    record.effect = o.changed ? contract::ActionEffect::unverifiable : contract::ActionEffect::suspected_noop;
    text = "The window frame did not settle at the requested geometry.";
    record.evidence.push_back(
        {contract::EvidenceKind::native_api_result,
         fmt::format("{} visible-frame bounds did not match the requested frame", words.frame_owner)});
  } else {
    record.effect = contract::ActionEffect::unverifiable;
    text = "The native window mutation was attempted, but its resulting frame could not be read back.";
  }
  record.detail = fmt::format(
      "requested_visible={} requested_outer={} observed_visible={} mutation_error={}",
      desktop::frame_text(o.requested_visible), desktop::frame_text(o.requested_outer),
      o.observed_visible ? "Some(" + desktop::frame_text(*o.observed_visible) + ")" : std::string("None"),
      o.mutation_error ? "Some(" + velmoran::text::debug_quoted(*o.mutation_error) + ")" : std::string("None"));
  if (contract::check_action_record(record)) contract::contract_stop("set_window_frame record is valid");
  ToolResult r = engine::text_tool_result(std::move(text));
  r.execution = std::move(record);
  return r;
}

class SetWindowFrameTool final : public engine::DriverTool {
 public:
  explicit SetWindowFrameTool(input::InputServices s) : s_(std::move(s)) {
    const auto* entry = contract::find_contract_tool("set_window_frame");
    if (!entry) contract::contract_stop("set_window_frame contract");
    descriptor_ = {entry->name, entry->description, entry->input_schema, entry->annotations};
  }
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return descriptor_; }

  boost::asio::awaitable<ToolResult> invoke(const engine::CallScope&, value arguments) const override {
    auto input = contract::read_tool_arguments<contract::SetWindowFrameInput>("set_window_frame", std::move(arguments));
    if (!input) co_return engine::argument_refusal_result(std::move(input.error()));
    auto step = [this, in = *input] { return move_window(s_.desktop(), in); };
    auto done = co_await velmoran::async::run_blocking_checked(s_.blocking, "set_window_frame", std::move(step));
    if (!done) co_return engine::tool_error_result("set_window_frame: blocking task failed: " + done.error().full());
    if (!*done) co_return engine::tool_error_result("set_window_frame: " + done->error().full());
    auto& desktop = s_.desktop();
    co_return shaped(**done, desktop.words(), desktop.port().platform());
  }

 private:
  input::InputServices s_;
  engine::ToolDescriptor descriptor_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_set_window_frame_tool(input::InputServices services) {
  return std::make_unique<SetWindowFrameTool>(std::move(services));
}

}  // namespace quv::tools
