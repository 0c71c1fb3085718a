#pragma once

// The Anthropic Messages wire: the request's headers and body, and the reader
// of its streamed reply.

#include <boost/json/object.hpp>

#include <map>
#include <memory>
#include <string>

#include "agent/proxy/json_fields.hpp"
#include "agent/proxy/request.hpp"
#include "base/net/http.hpp"

namespace velmoran::agent::proxy {

http::Headers anthropic_headers(const ModelRequest& request);
boost::json::object anthropic_request_body(const ModelRequest& request);
boost::json::object anthropic_tool(const ToolDefinition& tool);

class AnthropicReader final : public ReplyReader {
 public:
  ReadStep on_event(const sse::SseEvent& event, const EventSink& sink) override;
  StreamedReply take_reply() override;

 private:
  struct Open {
    std::string partial_json;
    std::size_t position;
  };
  // One event's data of this type; a field of the wrong shape is left in `fields_`.
  ReadStep on_data(std::string_view type, json::View data, const EventSink& sink);
  void apply_usage(std::optional<json::View> usage);

  bool compaction_open_ = false;
  std::uint64_t compaction_index_ = 0;
  std::string compaction_text_;
  std::map<std::uint64_t, Open> open_blocks_;
  StreamedReply reply_;
  json::Document doc_;  // each event is read into it, reusing its room
  EventFields fields_;  // the fields of the event being read
};

}  // namespace velmoran::agent::proxy
