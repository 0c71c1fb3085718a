#include "driver/contract/target.hpp"

#include "driver/contract/catalogue.hpp"

namespace quv::contract {

namespace {

enum class TargetKind : std::uint8_t { window, desktop };
constexpr auto json_enum(TargetKind) { return contract_enum<TargetKind, 2>({"window", "desktop"}); }

// The published `target`'s table, for its schema; ActionTarget reads it.
struct FlatTarget {
  TargetKind kind{};
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> window_id;
  std::optional<std::string> display_id;
  static constexpr std::string_view json_name = "FlatTarget";
  static constexpr std::string_view json_description =
      "Exact window (kind \"window\", with pid and window_id) or desktop (kind \"desktop\", with "
      "display_id). \"primary\" is the portable desktop target.";
  static constexpr auto json_rules = kRecordRules;
  static constexpr auto json_fields = std::tuple{
      required("kind", &FlatTarget::kind),
      optional("pid", &FlatTarget::pid).with_schema(&nonnegative_integer_schema),
      optional("window_id", &FlatTarget::window_id).with_schema(&nonnegative_integer_schema),
      optional("display_id", &FlatTarget::display_id)};
};

}  // namespace

boost::json::object action_target_schema() { return json::schema_of<FlatTarget>(); }

boost::json::object desktop_scope_schema() { return {{"const", "desktop"}}; }

boost::json::object input_delivery_mode_schema() { return json::schema_of<InputDeliveryMode>(); }

boost::json::object capture_scope_schema() { return json::schema_of<CaptureScope>(); }

namespace {

bool member_is(const boost::json::object& o, std::string_view key, std::string_view text) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() && v->get_string() == text;
}

// A JSON integer token above zero: 10.0 and 1e1 are numbers, not integers.
bool positive_integer(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return false;
  if (v->is_int64()) return v->get_int64() > 0;
  if (v->is_uint64()) return v->get_uint64() > 0;
  return false;
}

}  // namespace

ActionDeliveryMode parse_delivery_mode_scope(std::string_view tool,
                                             const boost::json::value& arguments) {
  if (const auto* o = arguments.if_object()) {
    if (member_is(*o, "delivery_mode", "foreground")) return ActionDeliveryMode::foreground;
    if (member_is(*o, "delivery_mode", "background")) return ActionDeliveryMode::background;
    if (member_is(*o, "scope", "desktop")) return ActionDeliveryMode::not_applicable;
  }
  if (tool == "browser_type" || tool == "browser_click" || tool == "browser_pointer") {
    return ActionDeliveryMode::not_applicable;
  }
  return ActionDeliveryMode::background;
}

bool needs_desktop_input_lease(std::string_view tool, const boost::json::value& arguments,
                               bool lease_relevant) {
  bool native_action = is_action_tool(tool) && !tool.starts_with("browser_");
  if (!native_action && tool != "bring_to_front") return false;
  const auto* o = arguments.if_object();
  if (!o) return true;
  boost::system::error_code ec;
  const auto* kind = arguments.find_pointer("/target/kind", ec);
  bool background_window = positive_integer(*o, "pid") && positive_integer(*o, "window_id") &&
                           !member_is(*o, "scope", "desktop") &&
                           !(kind && kind->is_string() && kind->get_string() == "desktop") &&
                           !member_is(*o, "delivery_mode", "foreground") &&
                           !member_is(*o, "dispatch", "foreground");
  return !(background_window && lease_relevant);
}

}  // namespace quv::contract
