#include "driver/engine/results.hpp"

#include "driver/contract/inputs.hpp"
#include "driver/engine/arguments.hpp"

namespace quv::engine {

using boost::json::object;

ToolResult text_tool_result(std::string text) {
  ToolResult r;
  r.content.push_back(ContentItem::of_text(std::move(text)));
  return r;
}

ToolResult tool_error_result(std::string message) {
  ToolResult r = text_tool_result(std::move(message));
  r.is_error = true;
  return r;
}

ToolResult refusal_result(std::string_view code, std::string message) {
  object refusal{{"code", code}, {"message", message}};
  ToolResult r = tool_error_result(std::move(message));
  r.structured = object{{"refusal", std::move(refusal)}, {"status", "refused"}};
  return r;
}

ToolResult permission_denied_result(std::string message) {
  return refusal_result("permission_denied", std::move(message));
}

ToolResult invalid_arguments_result(std::string_view tool, std::string message,
                                    std::optional<std::string> detail) {
  ToolResult r = tool_error_result(std::string(tool) + ": " + message);
  r.structured =
      object{{"code", "invalid_arguments"}, {"detail", detail.value_or(message)}, {"tool", tool}};
  return r;
}

ToolResult argument_refusal_result(contract::ArgumentRefusal refusal) {
  ToolResult r = tool_error_result(std::move(refusal.message));
  if (refusal.details) r.structured = std::move(*refusal.details);
  return r;
}

ToolResult internal_mismatch_result(std::string_view code, std::string_view kind, std::string_view tool,
                                    const std::string& detail) {
  ToolResult r = tool_error_result("internal " + std::string(kind) + " mismatch for " + std::string(tool) +
                                   ": " + detail + "; the tool may have executed. Verify state before retrying.");
  r.structured =
      object{{"code", code}, {"detail", detail}, {"execution_state", "unknown"}, {"tool", tool}};
  return r;
}

ToolResult input_busy_refusal(std::optional<std::uint64_t> pid) {
  std::string message =
      pid ? "text input is already active for pid " + std::to_string(*pid)
          : std::string("a previous call's input is still finishing: its call ended, but its worker still "
                        "holds the desktop; retry once it has stopped");
  object lane = pid ? object{{"kind", "pid"}, {"pid", *pid}} : object{{"kind", "desktop"}};
  ToolResult r = tool_error_result(message);
  r.structured = object{
      {"refusal", object{{"code", "input_busy"}, {"lane", std::move(lane)}, {"message", message}}},
      {"status", "refused"}};
  return r;
}

}  // namespace quv::engine
