#include "driver/contract/session_inputs.hpp"

#include <charconv>

namespace quv::contract {

namespace {

template <json::JsonEnum E>
std::string joined_names() {
  std::string out;
  for (auto name : json_enum(E{}).names) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

// A motion name checked before the record is read: a string the typed
// reading takes, or the refusal that lists the published names.
template <json::JsonEnum E>
std::optional<ArgumentRefusal> check_motion_name(const boost::json::object& motion,
                                                 std::string_view field) {
  const auto* v = motion.if_contains(field);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string() && json::enum_from_name<E>(v->get_string())) return std::nullopt;
  return coded_refusal("invalid cursor_motion." + std::string(field) + " " +
                           json::write_sorted(*v) + "; expected one of " + joined_names<E>(),
                       "invalid_cursor_motion");
}

}  // namespace

std::optional<ArgumentRefusal> check_start_session_arguments(const boost::json::value& arguments) {
  const auto* o = arguments.if_object();
  if (!o) return std::nullopt;
  if (const auto* scope = o->if_contains("capture_scope")) {
    if (!scope->is_string()) {
      return coded_refusal("start_session.capture_scope must be one of: auto, window, desktop.",
                           "invalid_capture_scope");
    }
    std::string_view name = scope->get_string();
    if (!json::enum_from_name<CaptureScope>(name)) {
      auto refusal = coded_refusal(
          "invalid capture_scope '" + std::string(name) + "'; expected auto, window, or desktop",
          "invalid_capture_scope");
      refusal.details->emplace("capture_scope", name);
      return refusal;
    }
  }
  const auto* motion = o->if_contains("cursor_motion");
  if (!motion || motion->is_null()) return std::nullopt;
  if (!motion->is_object()) {
    return coded_refusal("start_session.cursor_motion must be an object.", "invalid_cursor_motion");
  }
  if (auto refusal = check_motion_name<CursorMotionStyle>(motion->get_object(), "style")) {
    return refusal;
  }
  return check_motion_name<CursorMotionTiming>(motion->get_object(), "timing");
}

std::expected<SessionPage, ArgumentRefusal> list_sessions_page(const ListSessionsInput& input) {
  SessionPage page{input.limit.value_or(50), 0};
  if (page.limit < 1 || page.limit > 100) {
    return std::unexpected(coded_refusal("list_sessions.limit must be from 1 to 100", "invalid_limit"));
  }
  if (!input.cursor) return page;
  std::string_view cursor = *input.cursor;
  // "o:" and an unsigned decimal offset; one "+" before the digits is taken.
  bool read = cursor.starts_with("o:");
  if (read) {
    std::string_view digits = cursor.substr(2);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const char* end = digits.data() + digits.size();
    auto [at, ec] = std::from_chars(digits.data(), end, page.offset);
    read = !digits.empty() && ec == std::errc() && at == end;
  }
  if (!read) {
    return std::unexpected(coded_refusal("list_sessions.cursor is invalid", "invalid_cursor"));
  }
  return page;
}

std::string list_sessions_cursor(std::uint64_t offset) { return "o:" + std::to_string(offset); }

boost::json::value start_session_input_schema() {
  return input_schema_for<StartSessionInput>(true);
}

boost::json::value end_session_input_schema() { return input_schema_for<EndSessionInput>(true); }

boost::json::value list_sessions_input_schema() {
  return input_schema_for<ListSessionsInput>(true);
}

boost::json::value get_session_input_schema() { return input_schema_for<GetSessionInput>(true); }

}  // namespace quv::contract
