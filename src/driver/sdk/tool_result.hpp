#pragma once

// The two conversions at the edge of every tool call a host makes through a
// driver handle, whatever back-end serves it: the host's arguments text
// into the object the back-end receives, and the back-end's MCP result
// object into one outcome shape, its typed record checked before the host
// sees it.

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/contract/action_result.hpp"
#include "driver/contract/verification.hpp"
#include "driver/sdk/error.hpp"

namespace quv::sdk {

// An image content item, its Base64 text kept as sent. That text is most
// of a result, so an outcome holds it once: where its raw_json has it.
class ToolImage {
 public:
  // The image with a text of its own.
  ToolImage(std::string mime_type, std::string data);
  // The image whose text is text[at, at + size).
  ToolImage(std::string mime_type, std::shared_ptr<const std::string> text, std::size_t at, std::size_t size)
      : mime_type(std::move(mime_type)), text_(std::move(text)), at_(at), size_(size) {}

  std::string mime_type;
  [[nodiscard]] std::string_view data() const { return std::string_view(*text_).substr(at_, size_); }
  friend bool operator==(const ToolImage& a, const ToolImage& b) {
    return a.mime_type == b.mime_type && a.data() == b.data();
  }

 private:
  std::shared_ptr<const std::string> text_;
  std::size_t at_ = 0;
  std::size_t size_ = 0;
};

struct ToolCallOutcome {
  std::string text;  // the text items joined with "\n"
  std::vector<ToolImage> images;
  std::shared_ptr<const std::string> raw;  // the whole result, compact, keys in byte order
  [[nodiscard]] std::string_view raw_json() const { return raw ? std::string_view(*raw) : std::string_view(); }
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
