#include "agent/tools/search_text.hpp"
#include "base/text.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace velmoran::agent::tools {

namespace {

// "#" is the root, "#/" a JSON pointer into it; anything else leads nowhere.
const boost::json::value* resolve_ref(const boost::json::value& root, std::string_view ref) {
  if (ref == "#") return &root;
  if (!ref.starts_with("#/")) return nullptr;
  boost::system::error_code ec;
  return root.find_pointer(ref.substr(1), ec);
}

}  // namespace

void schema_words(const boost::json::value& node, const boost::json::value& root,
                  std::vector<std::string_view>& words, std::vector<const boost::json::value*>& walked) {
  const auto* object = node.if_object();
  if (!object) return;
  if (const auto* ref = object->if_contains("$ref"); ref && ref->is_string()) {
    const auto* target = resolve_ref(root, ref->get_string());
    if (target && target->is_object() && std::find(walked.begin(), walked.end(), target) == walked.end()) {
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

SearchEntry tool_search_text(const ToolDefinition& tool, const NamespaceRecord* ns) {
  std::vector<std::string_view> words{tool.description};
  std::vector<const boost::json::value*> walked{&tool.input_schema};
  schema_words(tool.input_schema, tool.input_schema, words, walked);
  SearchEntry entry;
  for (std::string_view word : words) {
    if (text::is_blank(word)) continue;
    if (!entry.schema_text.empty()) entry.schema_text += ' ';
    entry.schema_text += word;
  }
  if (ns) {
    entry.namespace_text =
        ns->name + " " + ns->description.value_or("") + " " + ns->instructions.value_or("");
  }
  entry.name = tool.name;
  return entry;
}

}  // namespace velmoran::agent::tools
