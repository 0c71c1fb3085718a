#include "driver/cursor/overlay/cursor_tools.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/json.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/contract/descriptors.hpp"
#include "driver/contract/cursor_outputs.hpp"
#include "driver/cursor/overlay/cursor_motion.hpp"
#include "driver/cursor/overlay/overlay.hpp"
#include "driver/cursor/overlay/themes.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"

namespace quv::cursor::overlay {

namespace {

namespace asio = boost::asio;
using boost::json::value;
using engine::ToolResult;

constexpr std::string_view kNeedsSession = "`session` is required for agent cursor controls.";

// A cursor tool publishes the contract's descriptor under its name.
class CursorTool : public engine::DriverTool {
 public:
  explicit CursorTool(std::string_view name) : descriptor_(contract::contract_tool_descriptor(name)) {
    if (!descriptor_) contract::contract_stop("missing canonical cursor contract for " + std::string(name));
  }
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return *descriptor_; }

 private:
  const engine::ToolDescriptor* descriptor_;
};

ToolResult text_with(std::string text, value structured) {
  ToolResult r = engine::text_tool_result(std::move(text));
  r.structured = std::move(structured);
  return r;
}

class SetAgentCursorEnabledTool final : public CursorTool {
 public:
  SetAgentCursorEnabledTool(std::shared_ptr<CursorRegistry> registry, CommandPoster post)
      : CursorTool("set_agent_cursor_enabled"), registry_(std::move(registry)), post_(std::move(post)) {}

  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    const auto* o = arguments.if_object();
    const auto* enabled = o ? o->if_contains("enabled") : nullptr;
    if (!enabled || !enabled->is_bool()) co_return engine::tool_error_result("Missing required boolean field `enabled`.");
    const auto session = engine::session_name_arg(scope);
    if (!session) co_return engine::tool_error_result(std::string(kNeedsSession));
    const bool on = enabled->get_bool();
    registry_->set_enabled(*session, on);
    post_(*session, SetEnabled{on});
    const std::string_view shown = scope.runtime.public_name(*session);
    co_return text_with(fmt::format("Agent cursor for session '{}' {}.", shown, on ? "enabled" : "disabled"),
                        boost::json::object{{"session", shown}, {"enabled", on}});
  }

 private:
  std::shared_ptr<CursorRegistry> registry_;
  CommandPoster post_;
};

class SetAgentCursorThemeTool final : public CursorTool {
 public:
  SetAgentCursorThemeTool(std::shared_ptr<CursorRegistry> registry, CommandPoster post)
      : CursorTool("set_agent_cursor_theme"), registry_(std::move(registry)), post_(std::move(post)) {}

  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    const auto* o = arguments.if_object();
    const auto* id = o ? o->if_contains("theme_id") : nullptr;
    if (!id || !id->is_string()) co_return engine::tool_error_result("Missing required string field `theme_id`.");
    const auto session = engine::session_name_arg(scope);
    if (!session) co_return engine::tool_error_result(std::string(kNeedsSession));
    const std::string theme_id(id->get_string());
    auto theme = load_installed_cursor_theme(theme_id);
    if (!theme) {
      co_return engine::tool_error_result("Cursor theme '" + theme_id + "' cannot be selected: " +
                                          theme.error().full());
    }
    const auto* rm = o->if_contains("reduced_motion");
    const ReducedMotion reduced = rm && *rm == "on"    ? ReducedMotion::on
                                  : rm && *rm == "off" ? ReducedMotion::off
                                                       : ReducedMotion::auto_;
    registry_->set_theme(*session, theme_id, reduced);
    post_(*session, SetTheme{theme_id, reduced});
    const std::string shown(scope.runtime.public_name(*session));
    const contract::SetAgentCursorThemeOutput out{
        shown, {theme_id, (*theme)->version, (*theme)->profile, reduced, std::nullopt}};
    co_return text_with(fmt::format("Agent cursor theme for session '{}' set to '{}'.", shown, theme_id),
                        velmoran::json::to_value_of(out));
  }

 private:
  std::shared_ptr<CursorRegistry> registry_;
  CommandPoster post_;
};

class SetAgentCursorMotionTool final : public CursorTool {
 public:
  explicit SetAgentCursorMotionTool(CommandPoster post)
      : CursorTool("set_agent_cursor_motion"), post_(std::move(post)) {}

  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    const auto session = engine::session_name_arg(scope);
    if (!session) co_return engine::tool_error_result(std::string(kNeedsSession));
    MotionConfig m = cursor_registry_entry(*session);
    const std::pair<std::string_view, double MotionConfig::*> numbers[] = {
        {"start_handle", &MotionConfig::start_handle}, {"end_handle", &MotionConfig::end_handle},
        {"arc_size", &MotionConfig::arc_size},         {"arc_flow", &MotionConfig::arc_flow},
        {"spring", &MotionConfig::spring},             {"glide_duration_ms", &MotionConfig::glide_duration_ms},
        {"dwell_after_click_ms", &MotionConfig::dwell_after_click_ms},
        {"idle_hide_ms", &MotionConfig::idle_hide_ms}, {"turn_radius", &MotionConfig::turn_radius}};
    if (const auto* o = arguments.if_object()) {
      for (const auto& [name, field] : numbers) {
        if (const auto* v = o->if_contains(name); v && v->is_number()) m.*field = v->to_number<double>();
      }
    }
    auto applied = apply_cursor_motion_selection(clamp_motion(m), arguments);
    if (!applied) co_return engine::tool_error_result(applied.error().full());
    post_(*session, SetMotion{*applied});
    const std::string shown(scope.runtime.public_name(*session));
    const contract::SetAgentCursorMotionOutput out{shown, cursor_motion_output(*applied)};
    co_return text_with(fmt::format("Agent cursor motion updated for session '{}'.", shown),
                        velmoran::json::to_value_of(out));
  }

 private:
  CommandPoster post_;
};

class GetAgentCursorStateTool final : public CursorTool {
 public:
  explicit GetAgentCursorStateTool(std::shared_ptr<CursorRegistry> registry)
      : CursorTool("get_agent_cursor_state"), registry_(std::move(registry)) {}

  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value) const override {
    const auto session = engine::session_name_arg(scope);
    if (!session) co_return engine::tool_error_result(std::string(kNeedsSession));
    contract::GetAgentCursorStateOutput out;
    out.session = std::string(scope.runtime.public_name(*session));
    out.motion = cursor_motion_output(cursor_registry_entry(*session));
    const auto& builtin = *default_cursor_theme();
    out.theme = {builtin.id, builtin.version, builtin.profile, ReducedMotion::auto_, std::nullopt};
    out.visual_state.phase = "loop";
    if (Overlay* overlay = process_overlay()) {
      overlay->with_settled_state([&](OverlayState& s) {
        const CursorRenderState* c = s.cursors.find(*session);
        if (!c) c = s.cursors.find(kDefaultCursor);
        if (!c) return;
        out.enabled = c->enabled;
        if (c->theme) out.theme.id = c->theme->id, out.theme.version = c->theme->version, out.theme.profile = c->theme->profile;
        out.theme.reduced_motion = c->reduced_motion;
        out.theme.fallback = c->theme_notice;
        out.visual_state.requested_action = static_cast<contract::CursorAction>(c->badge_action);
        out.visual_state.resolved_action = static_cast<contract::CursorAction>(c->action);
        if (c->action_delivery) out.visual_state.modifiers.emplace_back(*c->action_delivery == CursorDelivery::foreground ? "foreground" : "background");
        if (c->action_target) {
          static constexpr std::string_view kTargets[] = {"ax", "pixel", "browser", "desktop"};
          out.visual_state.modifiers.emplace_back(kTargets[static_cast<int>(*c->action_target)]);
        }
        const auto [phase, frame] = cursor_action_frame(c->action, c->action_elapsed);
        out.visual_state.phase = std::string(phase);
        out.visual_state.frame = frame;
        out.visual_state.preempted_count = c->action_changes;
      });
    }
    if (auto record = registry_->get(*session); record && record->x && record->y) {
      out.position = contract::CursorPointOutput{*record->x, *record->y};
    }
    co_return text_with(fmt::format("Agent cursor state for session '{}'.", out.session),
                        velmoran::json::to_value_of(out));
  }

 private:
  std::shared_ptr<CursorRegistry> registry_;
};

}  // namespace

std::pair<std::string_view, std::uint64_t> cursor_action_frame(CursorAction action, double t) {
  const auto looped = [&](double period) {
    double u = std::fmod(t, period);
    if (u < 0) u += period;
    return u;
  };
  std::string_view phase = "loop";
  double u = 0;
  switch (action) {
    case CursorAction::idle: u = looped(4); break;
    case CursorAction::observe:
    case CursorAction::scroll:
    case CursorAction::transfer:
    case CursorAction::record: u = looped(1.6); break;
    case CursorAction::drag:
    case CursorAction::text: phase = "sustain", u = looped(1.6); break;
    case CursorAction::click: phase = "one_shot", u = std::min(t, 0.67); break;
    case CursorAction::key:
    case CursorAction::navigate:
    case CursorAction::app:
    case CursorAction::system: phase = "one_shot", u = std::min(t, 1.6); break;
  }
  const double frame = std::floor(u * 30);
  if (!(frame > 0)) return {phase, 0};
  return {phase, frame >= 4294967295.0 ? 4294967295u : static_cast<std::uint64_t>(frame)};
}

void begin_overlay_action(std::string_view label, WindowHandle window, const CommandPoster& post) {
  if (label.empty()) return;
  post(std::string(label), PinAbove{window});
}

std::unique_ptr<engine::DriverTool> make_set_agent_cursor_enabled_tool(std::shared_ptr<CursorRegistry> registry,
                                                                        CommandPoster post) {
  return std::make_unique<SetAgentCursorEnabledTool>(std::move(registry), std::move(post));
}
std::unique_ptr<engine::DriverTool> make_set_agent_cursor_theme_tool(std::shared_ptr<CursorRegistry> registry,
                                                                      CommandPoster post) {
  return std::make_unique<SetAgentCursorThemeTool>(std::move(registry), std::move(post));
}
std::unique_ptr<engine::DriverTool> make_set_agent_cursor_motion_tool(CommandPoster post) {
  return std::make_unique<SetAgentCursorMotionTool>(std::move(post));
}
std::unique_ptr<engine::DriverTool> make_get_agent_cursor_state_tool(std::shared_ptr<CursorRegistry> registry) {
  return std::make_unique<GetAgentCursorStateTool>(std::move(registry));
}

}  // namespace quv::cursor::overlay
