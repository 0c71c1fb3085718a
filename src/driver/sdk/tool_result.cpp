#include "driver/sdk/tool_result.hpp"

#include "base/json_tree.hpp"
#include "driver/contract/catalogue.hpp"

namespace quv::sdk {

using boost::json::object;
using boost::json::value;

namespace {

const value* member(const object* o, std::string_view key) { return o ? o->if_contains(key) : nullptr; }

const boost::json::string* string_member(const object* o, std::string_view key) {
  const value* v = member(o, key);
  return v ? v->if_string() : nullptr;
}

std::optional<std::string> refusal_code(const object& structured) {
  if (const auto* code = string_member(&structured, "code")) return std::string(*code);
  const value* refusal = structured.if_contains("refusal");
  if (const auto* code = string_member(refusal ? refusal->if_object() : nullptr, "code")) return std::string(*code);
  return std::nullopt;
}

SdkError protocol(std::string reason) { return SdkError{SdkError::Protocol{std::move(reason)}}; }

// An image content item's media type and Base64 text.
struct ImageItem {
  const boost::json::string* mime;
  const boost::json::string* data;
};

std::optional<ImageItem> image_item(const value& item) {
  const object* io = item.if_object();
  const auto* type = string_member(io, "type");
  if (!type || *type != "image") return std::nullopt;
  const auto* mime = string_member(io, "mimeType");
  const auto* data = string_member(io, "data");
  if (!mime || !data) return std::nullopt;
  return ImageItem{mime, data};
}

// Where an image's text landed in the written result, when it needed no
// escape (Base64 never does); none for one written escaped.
struct ImageSpot {
  std::size_t at = 0;
  std::optional<std::size_t> size;
};

void append_key(std::string& out, std::string_view key) {
  velmoran::json::append_string(out, key);
  out += ':';
}

// write_sorted's text of the result, noting where each image's text lands
// (the images in content order).
std::string write_result(const object& result, std::size_t room, std::vector<ImageSpot>& spots) {
  std::string out;
  out.reserve(room);
  out += '{';
  for (const auto* m : velmoran::json::members_by_key(result)) {
    if (out.size() > 1) out += ',';
    append_key(out, m->key());
    const auto* content = m->key() == "content" ? m->value().if_array() : nullptr;
    if (!content) {
      out += velmoran::json::write_sorted(m->value());
      continue;
    }
    out += '[';
    for (const value& item : *content) {
      if (out.back() != '[') out += ',';
      auto image = image_item(item);
      if (!image) {
        out += velmoran::json::write_sorted(item);
        continue;
      }
      out += '{';
      for (const auto* field : velmoran::json::members_by_key(item.get_object())) {
        if (out.back() != '{') out += ',';
        append_key(out, field->key());
        if (field->key() != "data") {
          out += velmoran::json::write_sorted(field->value());
          continue;
        }
        const std::string_view data = *image->data;
        if (velmoran::json::string_text_size(data) == data.size() + 2) {
          spots.push_back({out.size() + 1, data.size()});
          out += '"';
          out.append(data);
          out += '"';
        } else {
          spots.push_back({});
          velmoran::json::append_string(out, data);
        }
      }
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace

SdkResult<value> parse_tool_arguments_text(std::string_view tool, std::string_view text) {
  auto tree = velmoran::json::parse_tree(text);
  if (!tree) return sdk_fail(SdkError::InvalidArguments{std::string(tool), std::move(tree.error().message)});
  if (!tree->is_object()) return sdk_fail(SdkError::InvalidArguments{std::string(tool), "arguments must be a JSON object"});
  return std::move(*tree);
}

ToolImage::ToolImage(std::string mime_type, std::string data)
    : mime_type(std::move(mime_type)), size_(data.size()) {
  text_ = std::make_shared<const std::string>(std::move(data));
}

SdkError invalid_verify_state_output(std::string_view reader_message) {
  return protocol("verify_state returned an invalid VerifyStateOutput: " + std::string(reader_message));
}

SdkResult<ToolCallOutcome> parse_remote_tool_result(std::string_view tool, const value& result) {
  const object* o = result.if_object();
  if (!o) return std::unexpected(protocol("tool result must be a JSON object"));
  ToolCallOutcome out;
  bool first_text = true;
  std::vector<ImageItem> images;
  if (const value* content = o->if_contains("content"); content && content->is_array()) {
    for (const value& item : content->get_array()) {
      const object* io = item.if_object();
      const auto* type = string_member(io, "type");
      if (!type) continue;
      if (*type == "text") {
        const auto* text = string_member(io, "text");
        if (!text) continue;
        if (!first_text) out.text += '\n';
        out.text.append(text->data(), text->size());
        first_text = false;
      } else if (auto image = image_item(item)) {
        images.push_back(*image);
      }
    }
  }
  const value* structured_value = o->if_contains("structuredContent");
  const object* structured = structured_value ? structured_value->if_object() : nullptr;
  if (structured) out.code = refusal_code(*structured);
  const value* is_error = o->if_contains("isError");
  out.is_error = is_error && is_error->is_bool() && is_error->get_bool();
  if (!out.is_error && contract::is_action_tool(tool)) {
    if (!structured) return std::unexpected(protocol(std::string(tool) + " response omitted ActionResult"));
    auto read = contract::read_action_result(*structured_value);
    if (!read) {
      return std::unexpected(protocol(std::string(tool) + " returned an invalid ActionResult: " + read.error().message));
    }
    if (auto broken = contract::validate_action_result(*read)) {
      return std::unexpected(
          protocol(std::string(tool) + " returned an invalid ActionResult: " + std::string(contract::message(*broken))));
    }
    out.action_result = std::move(*read);
  } else if (!out.is_error && tool == "verify_state") {
    if (!structured) return std::unexpected(protocol("verify_state response omitted VerifyStateOutput"));
    auto read = velmoran::json::read_tree<contract::VerifyStateOutput>(*structured_value);
    if (!read) return std::unexpected(invalid_verify_state_output(read.error().message));
    out.verify_state = std::move(*read);
  }
  if (const value* degraded = member(structured, "degraded"); degraded && degraded->is_bool()) {
    out.degraded = degraded->get_bool();
  }
  if (structured) out.structured_content = velmoran::json::write_sorted(*structured_value);
  // Room for the images' text up front: a result's bulk is its screenshot,
  // which is then written once rather than at every doubling, and which the
  // images read where it was written.
  std::size_t room = 4096 + out.text.size();
  for (const auto& image : images) room += image.data->size() + image.mime->size();
  std::vector<ImageSpot> spots;
  out.raw = std::make_shared<const std::string>(write_result(*o, room, spots));
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::string mime(*images[i].mime);
    if (spots[i].size) {
      out.images.emplace_back(std::move(mime), out.raw, spots[i].at, *spots[i].size);
    } else {
      out.images.emplace_back(std::move(mime), std::string(*images[i].data));
    }
  }
  return out;
}

}  // namespace quv::sdk
