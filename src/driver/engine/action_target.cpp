#include "driver/engine/action_target.hpp"

#include <boost/json/object.hpp>

#include <string>

#include "base/json_integers.hpp"
#include "driver/engine/results.hpp"

namespace quv::engine {

using boost::json::object;
using boost::json::value;

namespace {

constexpr std::string_view kDesktopBackground =
    "desktop clicks require delivery_mode:\"foreground\"; background delivery is unavailable for desktop targets";

bool text_is(const object& o, std::string_view key, std::string_view expected) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() && v->get_string() == expected;
}

std::optional<WindowRef> window_arguments(const object& o) {
  const auto pid = velmoran::json::signed_integer(o.if_contains("pid"));
  const auto window = velmoran::json::unsigned_integer(o.if_contains("window_id"));
  if (!pid || !window) return std::nullopt;
  return WindowRef{*pid, *window};
}

ToolResult stale_revision(std::string message, std::string_view reason, std::uint64_t expected,
                          std::optional<std::uint64_t> current) {
  ToolResult r = tool_error_result(message);
  r.structured = object{{"status", "refused"},
                        {"refusal", object{{"code", "stale_revision"},
                                           {"message", std::move(message)},
                                           {"reason", reason},
                                           {"expected", expected},
                                           {"current", current ? value(*current) : value(nullptr)}}}};
  return r;
}

}  // namespace

ToolResult refuse_desktop_background_click(const value& base) {
  object o = base.is_object() ? base.get_object() : object{};
  if (!o.contains("effect")) o["effect"] = "refused";
  o["code"] = "background_unavailable";
  o["suggestion"] = "Retry this action with delivery_mode:\"foreground\".";
  o["escalation"] = object{{"recommended", "foreground"}, {"reason", kDesktopBackground}};
  ToolResult r = tool_error_result(std::string(kDesktopBackground));
  r.structured = std::move(o);
  return r;
}

std::optional<ToolResult> check_desktop_click_delivery(std::string_view tool, const value& arguments) {
  const auto* o = arguments.if_object();
  if (tool != "click" || !o || !text_is(*o, "scope", "desktop") || !text_is(*o, "delivery_mode", "background")) {
    return std::nullopt;
  }
  return refuse_desktop_background_click(object{{"effect", "refused"}});
}

std::optional<ToolResult> check_window_revision(const EngineServices& services, std::string_view tool,
                                                std::uint64_t expected, const value& arguments) {
  const auto* o = arguments.if_object();
  std::optional<WindowRef> window = o ? window_arguments(*o) : std::nullopt;
  if (!window && o) {
    if (const auto* token = o->if_contains("element_token"); token && token->is_string()) {
      window = services.revised_window_of_token(token->get_string());
    }
  }
  const std::string named = std::string(tool) + " refused: ";
  if (!window) {
    return stale_revision(named + "ui_tree_revision " + std::to_string(expected) +
                              " names no window. Pass pid and window_id, or an element_token from a get_window_state "
                              "read this driver still remembers.",
                          "unknown_window", expected, std::nullopt);
  }
  const auto current = services.window_revision(*window);
  if (!current) {
    return stale_revision(named +
                              "this driver has no ui_tree_revision for the window. Read it with get_window_state and "
                              "plan the action from that read.",
                          "no_revision", expected, std::nullopt);
  }
  if (*current == expected) return std::nullopt;
  return stale_revision(named + "the window's tree changed since ui_tree_revision " + std::to_string(expected) +
                            " (now " + std::to_string(*current) +
                            "). Read it again with get_window_state (since: <snapshot_id>) and plan the action from "
                            "that read.",
                        "changed", expected, current);
}

}  // namespace quv::engine
