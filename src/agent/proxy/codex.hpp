#pragma once

// The Codex responses wire: the request's headers and body, and the reader
// of its streamed reply. The server is asked to store nothing, so every
// request carries all the model needs again, its own reasoning included: a
// reasoning item is kept whole, as compact JSON, in the signature of the
// thinking block it streamed into, and sent back as it came.

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/proxy/json_fields.hpp"
#include "agent/proxy/request.hpp"
#include "base/net/http.hpp"

namespace velmoran::agent::proxy {

http::Headers codex_headers(const ModelRequest& request);
boost::json::object codex_request_body(const ModelRequest& request);
boost::json::object codex_tool(const ToolDefinition& tool);

class CodexReader final : public ReplyReader {
 public:
  ReadStep on_event(const sse::SseEvent& event, const EventSink& sink) override;
  StreamedReply take_reply() override;

 private:
  // An output item between its "added" and its "done".
  struct Open {
    std::uint64_t index;
    std::string arguments;  // a function call's, raw until the call is done
    std::size_t position;   // its block in the reply's content
  };
  Open* codex_block_at(std::uint64_t index);
  // A missing item reads as one of no known type.
  bool codex_item_added(std::uint64_t index, std::optional<json::View> item);
  void codex_item_done(std::uint64_t index, std::optional<json::View> item, const EventSink& sink);
  ReadStep reply_end(json::View data);
  // One event's data of this type; a field of the wrong shape is left in `fields_`.
  ReadStep on_data(std::string_view type, json::View data, const EventSink& sink);

  StreamedReply reply_;
  std::vector<Open> open_;  // a few at a time: searched in order
  json::Document doc_;      // each event is read into it, reusing its room
  EventFields fields_;      // the fields of the event being read
};

}  // namespace velmoran::agent::proxy
