#pragma once

// The results the engine builds itself: refusals, plain errors, invalid
// arguments, the internal-mismatch answers, and the busy-lane refusal. All
// but the plain text result are cold: the code that builds one is laid out
// away from the common road's.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/engine/tool.hpp"

namespace quv::contract {
struct ArgumentRefusal;
}

namespace quv::engine {

// One text item, nothing else; the error flag absent.
ToolResult text_tool_result(std::string text);
// One text item and the error flag.
[[gnu::cold]] ToolResult tool_error_result(std::string message);
// The refusal text of every call while the runtime's permission gate has
// not completed.
inline constexpr std::string_view kPermissionsPendingMessage =
    "permissions_pending: macOS Accessibility or Screen Recording permission is still pending; no action started, "
    "retry after the permission gate completes";
// An error whose structured content is {"status":"refused","refusal":{code,message}}.
[[gnu::cold]] ToolResult refusal_result(std::string_view code, std::string message);
[[gnu::cold]] ToolResult permission_denied_result(std::string message);
// "<tool>: <message>" with {"code":"invalid_arguments","detail","tool"}; the
// detail is the message unless given.
[[gnu::cold]] ToolResult invalid_arguments_result(std::string_view tool, std::string message,
                                    std::optional<std::string> detail = std::nullopt);
// A typed reader's refusal: its text, with its details as structured content.
[[gnu::cold]] ToolResult argument_refusal_result(contract::ArgumentRefusal refusal);
// The answer that replaces a result whose tool has run but whose outcome or
// output broke its contract: `code`, "execution_state":"unknown", tool, detail.
[[gnu::cold]] ToolResult internal_mismatch_result(std::string_view code, std::string_view kind,
                                    std::string_view tool, const std::string& detail);

// A busy input lane: a process's typing lane, or the desktop (no pid).
[[gnu::cold]] ToolResult input_busy_refusal(std::optional<std::uint64_t> pid);

}  // namespace quv::engine
