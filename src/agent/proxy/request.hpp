#pragma once

// One model request as the turn loop builds it, and the interface of the
// readers that turn a wire's events into a reply.

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/net/event_stream.hpp"
#include "agent/proxy/failure.hpp"
#include "agent/proxy/model.hpp"
#include "agent/proxy/reply.hpp"

namespace velmoran::agent::proxy {

struct TextPart {
  std::string text;
};
struct ImagePart {
  std::string mime;
  std::string data;  // base64
};
using RequestPart = std::variant<TextPart, ImagePart>;

struct UserMessage {
  std::vector<RequestPart> parts;
};
struct AssistantMessage {
  std::vector<Block> blocks;
  bool from_codex = false;  // produced on the other wire: its thinking stays behind
};
struct ToolResultMessage {
  std::string call_id;
  std::vector<RequestPart> parts;
  bool is_error = false;
};
using RequestMessage = std::variant<UserMessage, AssistantMessage, ToolResultMessage>;

struct ToolDefinition {
  std::string name;
  std::string description;
  boost::json::value input_schema;
};

struct ModelRequest {
  Model model;
  std::string system;
  std::vector<RequestMessage> messages;
  std::vector<ToolDefinition> tools;
  std::optional<std::string> effort;
  std::optional<std::uint64_t> max_output_tokens;
  std::string session_key;  // empty for one-shot requests
  // Present when the proxy's side is asked to compact the context.
  std::optional<std::uint64_t> compaction_threshold;
};

// Done (true) when the reply is complete, false to go on.
using ReadStep = std::expected<bool, Failure>;

class ReplyReader {
 public:
  virtual ~ReplyReader() = default;
  virtual ReadStep on_event(const sse::SseEvent& event, const EventSink& sink) = 0;
  // Moves the reply out, leaving an empty one.
  virtual StreamedReply take_reply() = 0;
};

}  // namespace velmoran::agent::proxy
