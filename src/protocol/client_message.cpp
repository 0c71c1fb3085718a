#include "protocol/client_message.hpp"

#include <algorithm>

namespace velmoran::protocol {

namespace {

// Refuses a tag that names no request while the frame is still being read,
// so an unknown request fails before the rest of its text.
std::optional<std::string> check_tag(std::string_view tag) {
  if (std::ranges::find(kClientMessageTags, tag) != kClientMessageTags.end()) return std::nullopt;
  static const std::string expected = json::one_of(
      std::vector<std::string_view>(kClientMessageTags.begin(), kClientMessageTags.end()));
  return json::unknown_variant(tag, expected);
}

constexpr json::TagRule kTagRule{"type", "internally tagged enum ClientMessage", &check_tag};

}  // namespace

Result<ClientMessage> parse_client_message(std::string text) {
  auto doc = json::Document::parse(std::move(text), &kTagRule);
  if (!doc) return fail(doc.error().message());
  // The text and the tag are sound; what is left are the request's fields,
  // whose failures carry no position.
  ClientMessage message;
  std::string err;
  if (!json::read_fields(json::Source{doc->root()}, message, err)) return fail(std::move(err));
  return message;
}

std::string serialize_client_message(const ClientMessage& message) { return json::write(message); }

BadRequest bad_request(std::string_view frame, std::string_view reader_text) {
  BadRequest out{"bad request: " + std::string(reader_text), std::nullopt};
  auto doc = json::Document::parse(std::string(frame));
  if (!doc || !doc->root().is_object()) return out;
  // A frame that gives `id` twice is answered at the last one that reads.
  for (json::View member : doc->root()) {
    if (member.key() == "id" && member.type() == json::Type::u64) out.reply_to = member.as_u64();
  }
  return out;
}

}  // namespace velmoran::protocol
