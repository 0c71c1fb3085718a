#include "protocol/server_message.hpp"

#include <algorithm>

#include "protocol/host_frame.hpp"

namespace velmoran::protocol {

namespace {

std::optional<std::string> check_tag(std::string_view tag) {
  if (std::ranges::find(kServerMessageTags, tag) != kServerMessageTags.end()) return std::nullopt;
  static const std::string expected = json::one_of(
      std::vector<std::string_view>(kServerMessageTags.begin(), kServerMessageTags.end()));
  return json::unknown_variant(tag, expected);
}

// A client parses each frame whole before it reads the message, so the tag
// may also be given as the variant's index; text after the message is
// reported only when the message itself reads.
constexpr json::TagRule kTagRule{"type", "internally tagged enum ServerMessage", &check_tag,
                                 kServerMessageTags.size(), true};

}  // namespace

const json::TagRule& server_message_tag_rule() { return kTagRule; }

std::optional<std::uint64_t> ServerMessage::reply_to() const {
  return std::visit(
      [](const auto& m) -> std::optional<std::uint64_t> {
        if constexpr (requires { m.reply_to; }) {
          return m.reply_to;
        } else {
          return std::nullopt;
        }
      },
      static_cast<const variant&>(*this));
}

std::string serialize_server_message(const ServerMessage& message) { return json::write(message); }

boost::json::value server_message_to_value(const ServerMessage& message) {
  return json::to_value_of(message);
}

Result<ServerMessage> parse_server_message(std::string text) {
  auto doc = json::Document::parse(std::move(text), &kTagRule);
  if (!doc) return fail(doc.error().message());
  // The text and the tag are sound; what is left are the message's fields,
  // whose failures carry no position.
  ServerMessage message;
  std::string err;
  if (!json::read_fields(json::Source{doc->root()}, message, err)) return fail(std::move(err));
  if (doc->trailing()) return fail(doc->trailing()->message());
  return message;
}

std::optional<std::uint64_t> reply_to_of(const boost::json::value& message) {
  const auto* object = message.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* reply_to = object->if_contains("reply_to");
  if (reply_to == nullptr) return std::nullopt;
  if (const auto* u = reply_to->if_uint64()) return *u;
  if (const auto* i = reply_to->if_int64(); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

TitleField title_field_of_key(std::string_view key) {
  // The keys of the message's own field table, so the two cannot drift.
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array{f.key...}; }, ServerMessage::Title::json_fields);
  static_assert(keys.size() == static_cast<std::size_t>(TitleField::ignored));
  const auto* at = std::ranges::find(keys, key);
  return at == keys.end() ? TitleField::ignored : static_cast<TitleField>(at - keys.begin());
}

}  // namespace velmoran::protocol
