/*
 * Collects the text a tool is searched by. tool_search_text starts from the tool's description and
 * has schema_words walk its input schema, following "$ref" through resolve_json_pointer, then
 * joins what was found with single spaces. The two lists are passed down the whole recursion:
 * `words` holds views into the definition, which must stay alive and unchanged until they are
 * joined, and `walked` holds the nodes that a reference need not enter again.
 */
#include "agent/tools/search_text.hpp"
#include "base/text.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <ranges>

namespace velmoran::agent::tools {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 makes a capital small: 'F' becomes 'f' and gives 15.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with(from)) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

const boost::json::value* resolve_json_pointer(std::string_view reference, const boost::json::value& root) {
  const boost::json::value* at = &root;
  if (reference != "#") {
    if (!reference.starts_with("#/")) return nullptr;
    // Split before decoding, so a "%2F" becomes a slash inside a key and not a separator.
    for (const auto raw : std::views::split(reference.substr(2), '/')) {
      const std::string_view escaped(raw.begin(), raw.end());
      // Empty segments are passed over: "#/a//b" leads where "#/a/b" does, and "#/" stays at the
      // root.
      if (escaped.empty()) continue;
      std::string segment;
      for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
          segment += escaped[i];
          continue;
        }
        if (i + 2 >= escaped.size()) return nullptr;
        const int hi = hex_digit(escaped[i + 1]);
        const int lo = hex_digit(escaped[i + 2]);
        if (hi < 0 || lo < 0) return nullptr;
        segment += static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      // Checked after decoding, since "%FF" is plain ASCII until it becomes a byte.
      if (!text::is_valid_utf8(segment)) return nullptr;
      const auto* object = at->if_object();
      // "~1" has to go first: "~01" stays as it is and then becomes "~1", while the other order
      // would turn it into a slash.
      at = object ? object->if_contains(replace_all(replace_all(segment, "~1", "/"), "~0", "~")) : nullptr;
      if (!at) return nullptr;
    }
  }
  return at->is_object() || at->is_bool() ? at : nullptr;
}

void schema_words(const boost::json::value& node, const boost::json::value& root,
                  std::vector<std::string_view>& words, std::vector<const boost::json::value*>& walked) {
  const auto* object = node.if_object();
  if (!object) return;
  if (const auto* ref = object->if_contains("$ref"); ref && ref->is_string()) {
    const auto* target = resolve_json_pointer(ref->get_string(), root);
    if (target && target->is_object() && std::find(walked.begin(), walked.end(), target) == walked.end()) {
      // Noted before the descent, so a schema that refers to itself ends the walk there.
      walked.push_back(target);
      schema_words(*target, root, words, walked);
    }
  }
  if (const auto* description = object->if_contains("description"); description && description->is_string()) {
    words.push_back(description->get_string());
  }
  if (const auto* properties = object->if_contains("properties"); properties && properties->is_object()) {
    for (const auto& member : properties->get_object()) {
      words.push_back(member.key());
      schema_words(member.value(), root, words, walked);
    }
  }
  if (const auto* items = object->if_contains("items")) schema_words(*items, root, words, walked);
  for (std::string_view key : {"anyOf", "oneOf", "allOf"}) {
    const auto* list = object->if_contains(key);
    if (!list || !list->is_array()) continue;
    for (const auto& element : list->get_array()) schema_words(element, root, words, walked);
  }
}

SearchRecord tool_search_text(const ToolDefinition& tool, const NamespaceRecord* ns) {
  std::vector<std::string_view> words{tool.description};
  // The root is being walked already, so a "$ref" of "#" does not go through it twice.
  std::vector<const boost::json::value*> walked{&tool.input_schema};
  schema_words(tool.input_schema, tool.input_schema, words, walked);
  SearchRecord record;
  for (std::string_view word : words) {
    if (text::is_blank(word)) continue;
    if (!record.schema_text.empty()) record.schema_text += ' ';
    record.schema_text += word;
  }
  if (ns) {
    record.namespace_text =
        ns->name + " " + ns->description.value_or("") + " " + ns->instructions.value_or("");
  }
  record.name = tool.name;
  return record;
}

}  // namespace velmoran::agent::tools
