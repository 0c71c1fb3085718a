#pragma once

// The two conversions at the edge of every tool call a host makes through a
// driver handle, whatever back-end serves it: the host's arguments text
// into the object the back-end receives, and the back-end's MCP result
// object into one outcome shape, its typed record checked before the host
// sees it.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/contract/action_result.hpp"
#include "driver/contract/verification.hpp"
#include "driver/sdk/error.hpp"

namespace quv::sdk {

// An image content item, its Base64 text kept as sent.
struct ToolImage {
  std::string mime_type;
  std::string data;
  friend bool operator==(const ToolImage&, const ToolImage&) = default;
};

struct ToolCallOutcome {
  std::string text;  // the text items joined with "\n"
  std::vector<ToolImage> images;
  std::string raw_json;                           // the whole result, compact, keys in byte order
  std::optional<std::string> structured_content;  // when `structuredContent` is an object
  std::optional<std::string> code;                // its `code`, else its `refusal.code`
  std::optional<contract::VerifyStateOutput> verify_state;
  std::optional<contract::ActionResult> action_result;
  bool is_error = false;
  bool degraded = false;
};

// The arguments as one JSON object; `InvalidArguments` with the reader's
// message (and its position) or "arguments must be a JSON object".
SdkResult<boost::json::value> parse_tool_arguments_text(std::string_view tool, std::string_view text);

// Takes the result apart; only a result that is no object and the typed
// checks of action tools and verify_state fail, as `Protocol`.
SdkResult<ToolCallOutcome> parse_remote_tool_result(std::string_view tool, const boost::json::value& result);

// "verify_state returned an invalid VerifyStateOutput: <reader text>".
SdkError invalid_verify_state_output(std::string_view reader_message);

}  // namespace quv::sdk
