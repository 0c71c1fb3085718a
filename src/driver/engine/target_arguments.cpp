#include "driver/engine/target_arguments.hpp"

#include <limits>

#include "driver/contract/descriptors.hpp"
#include "driver/engine/results.hpp"

namespace quv::engine {

using boost::json::object;
using boost::json::value;

namespace {

ToolResult invalid_target_result(std::string message) {
  ToolResult r = tool_error_result(std::move(message));
  r.structured = object{{"code", "invalid_action_target"}};
  return r;
}

std::optional<std::uint64_t> positive(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64() && v->get_uint64() > 0) return v->get_uint64();
  if (v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace

std::optional<ToolResult> parse_target_with_legacy_fields(std::string_view tool, value& arguments) {
  auto* o = arguments.if_object();
  if (!o) return std::nullopt;
  auto found = o->find("target");
  if (found == o->end()) {
    const auto* scope = o->if_contains("scope");
    if (scope && scope->is_string() && scope->get_string() == "desktop" &&
        (o->contains("pid") || o->contains("window_id"))) {
      return invalid_target_result("desktop scope cannot be combined with pid or window_id");
    }
    return std::nullopt;
  }
  const value target = std::move(found->value());
  o->erase(found);
  if (!contract::accepts_per_call_target(tool)) {
    return invalid_target_result(std::string(tool) + " does not accept a per-call target");
  }
  if (o->contains("scope") || o->contains("pid") || o->contains("window_id")) {
    return invalid_target_result("target cannot be combined with legacy scope, pid, or window_id fields");
  }
  const auto* t = target.if_object();
  if (!t) return invalid_target_result("target must be an object");
  const auto* kind = t->if_contains("kind");
  if (!kind || !kind->is_string()) return invalid_target_result("target.kind is required");
  if (kind->get_string() == "window") {
    auto pid = positive(t->if_contains("pid"));
    if (!pid || *pid > std::numeric_limits<std::uint32_t>::max()) {
      return invalid_target_result("window target requires a positive 32-bit pid");
    }
    auto window = positive(t->if_contains("window_id"));
    if (!window) return invalid_target_result("window target requires a positive window_id");
    if (t->size() != 3) return invalid_target_result("window target accepts only kind, pid, and window_id");
    (*o)["scope"] = "window";
    // As the JSON reader would have read them.
    (*o)["pid"] = static_cast<std::int64_t>(*pid);
    (*o)["window_id"] = *window <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            ? value(static_cast<std::int64_t>(*window))
                            : value(*window);
    return std::nullopt;
  }
  if (kind->get_string() == "desktop") {
    const auto* display = t->if_contains("display_id");
    if (!display || !display->is_string() || display->get_string().empty()) {
      return invalid_target_result("desktop target requires display_id");
    }
    if (t->size() != 2) return invalid_target_result("desktop target accepts only kind and display_id");
    if (display->get_string() != "primary") return invalid_target_result("this release supports only display_id='primary'");
    (*o)["scope"] = "desktop";
    return std::nullopt;
  }
  return invalid_target_result("target.kind must be window or desktop");
}

}  // namespace quv::engine
