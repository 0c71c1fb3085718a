#pragma once

// One piece of a message: text, reasoning, a tool call or an image.

#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace velmoran::protocol {

namespace block {

struct Text {
  static constexpr std::string_view json_tag = "text";
  std::string text;  // markdown
  // Image reference as it stands in `text` -> id of the blob with its bytes.
  std::map<std::string, std::string> blobs;

  static constexpr auto json_fields = std::tuple{
      json::required("text", &Text::text), json::omittable("blobs", &Text::blobs)};
  friend bool operator==(const Text&, const Text&) = default;
};

// Withheld reasoning has an empty text, the provider's opaque data in
// `signature`, and `redacted` set.
struct Thinking {
  static constexpr std::string_view json_tag = "thinking";
  std::string text;
  std::optional<std::string> signature;
  bool redacted = false;

  static constexpr auto json_fields = std::tuple{json::required("text", &Thinking::text),
                                                 json::omittable("signature", &Thinking::signature),
                                                 json::omittable("redacted", &Thinking::redacted)};
  friend bool operator==(const Thinking&, const Thinking&) = default;
};

struct ToolCall {
  static constexpr std::string_view json_tag = "tool_call";
  std::string id;  // repeated by the result's call_id
  std::string name;
  boost::json::value input;  // as the model gave it; null is a value too

  static constexpr auto json_fields =
      std::tuple{json::required("id", &ToolCall::id), json::required("name", &ToolCall::name),
                 json::required("input", &ToolCall::input)};
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct Image {
  static constexpr std::string_view json_tag = "image";
  std::string mime;
  std::string blob;

  static constexpr auto json_fields =
      std::tuple{json::required("mime", &Image::mime), json::required("blob", &Image::blob)};
  friend bool operator==(const Image&, const Image&) = default;
};

}  // namespace block

struct Block : std::variant<block::Text, block::Thinking, block::ToolCall, block::Image> {
  using variant::variant;
  using Text = block::Text;
  using Thinking = block::Thinking;
  using ToolCall = block::ToolCall;
  using Image = block::Image;
  static constexpr std::string_view json_name = "Block";
  static constexpr std::string_view json_tag_key = "type";
  static constexpr bool json_catch_all = false;
};

// The non-empty texts of the text blocks, one line feed between each two.
std::string content_text(const std::vector<Block>& blocks);

}  // namespace velmoran::protocol
