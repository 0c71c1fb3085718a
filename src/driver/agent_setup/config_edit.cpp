/*
 * Reads and sets one named entry under a key path in the text of a JSON, TOML or YAML config.
 * Every format is first turned into a JSON object, so one walk finds the value in all three.
 * Setting an entry edits the text for its format, then reads the new text back and returns it only
 * if the entry is there as given. The functions work on strings and touch no file; the path serves
 * the error messages. A refusal comes back as an error in the result.
 */
#include "driver/agent_setup/config_edit.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "driver/agent_setup/jsonc.hpp"

namespace quv::agent_setup {

namespace {

// The value at the key path and name in a document read as JSON.
SetupResult<std::optional<boost::json::value>> walk(ConfigFormat format, const stdfs::path& path,
                                                    const boost::json::object& root, const KeyPath& key_path,
                                                    std::string_view name) {
  const boost::json::object* at = &root;
  for (std::size_t i = 0; i < key_path.size(); ++i) {
    const auto* v = at->if_contains(key_path[i]);
    // A null on the way down counts as absent, just as a missing key does, while any other value
    // that is not an object is refused.
    if (!v || v->is_null()) return std::optional<boost::json::value>{};
    if (!v->is_object()) {
      return refuse(not_a_container(format, path, key_path, i));
    }
    at = &v->get_object();
  }
  // The last step differs from the path: a null stored under the name itself is returned as a
  // value.
  const auto* v = at->if_contains(name);
  if (!v) return std::optional<boost::json::value>{};
  return std::optional<boost::json::value>(*v);
}

// The value with every object's members in key order.
boost::json::value sorted(boost::json::value v) {
  velmoran::json::sort_keys(v);
  return v;
}

// The entry in the order it is written: its own members as given, objects
// inside them by key.
boost::json::object written_entry(const Entry& entry) {
  boost::json::object o;
  for (const auto& [k, v] : entry) o[k] = sorted(v);
  return o;
}

SetupResult<std::string> set_json_entry(const stdfs::path& path, std::string_view text, const KeyPath& key_path,
                                        std::string_view name, const Entry& entry) {
  // Blank text is parsed as an empty object, so a new or empty file takes the same way as a filled
  // one.
  const bool blank = velmoran::text::is_blank(text);
  auto doc = jsonc::Document::parse(blank ? std::string_view("{}") : text);
  if (!doc) return refuse(SetupError::unchanged(path, "JSON parse error: " + doc.error().full()));
  // What is missing from the key path down is written as one nested value:
  // nest(i) is the value of the key path's member i.
  boost::json::value missing = written_entry(entry);
  // With key path a, b and name n, nest(0) is {"b": {"n": entry}} and nest(1) is {"n": entry}. It
  // is built from the inside out, and the key at `from` is left out because the caller writes that
  // one itself.
  auto nest = [&](std::size_t from) {
    boost::json::value v = missing;
    for (std::size_t i = key_path.size(); i > from; --i) {
      boost::json::object o;
      o[i == key_path.size() ? std::string(name) : key_path[i]] = std::move(v);
      v = std::move(o);
    }
    return v;
  };
  std::string out;
  const auto root = doc->root();
  // The text is not blank but holds no value, for instance only comments. The whole nested object
  // becomes the root.
  if (!root) {
    boost::json::object o;
    o[key_path.empty() ? std::string(name) : key_path[0]] = key_path.empty() ? missing : nest(0);
    out = doc->with_root(jsonc::layout(o, std::string(), doc->step(), doc->newline()));
  } else if (doc->node(*root).kind != jsonc::Kind::object) {
    return refuse(SetupError::unchanged(path, "the top level is not a JSON object"));
  } else {
    std::size_t at = *root;
    bool done = false;
    for (std::size_t i = 0; i < key_path.size() && !done; ++i) {
      const auto member = doc->member(at, key_path[i]);
      if (!member) {
        out = doc->appended(at, key_path[i], nest(i));
        done = true;
      } else if (doc->node(*member).kind == jsonc::Kind::null) {
        // A null member is overwritten in place, in line with walk, which reads it as absent.
        // Appending instead would leave the key in the object twice.
        out = doc->replaced(*member, jsonc::layout(nest(i), std::string(), doc->step(), doc->newline()));
        done = true;
      } else if (doc->node(*member).kind != jsonc::Kind::object) {
        return refuse(not_a_container(ConfigFormat::json, path, key_path, i));
      } else {
        at = *member;
      }
    }
    if (!done) {
      if (const auto existing = doc->member(at, name)) {
        // Indented as the line the old value starts on.
        const auto& n = doc->node(*existing);
        // The test for 0 keeps begin - 1 from wrapping round. From there k is the start of the
        // line and e the first character that is neither space nor tab, so the text between them
        // is the line's indent.
        const auto nl = n.begin == 0 ? std::string::npos : doc->text().rfind('\n', n.begin - 1);
        std::size_t k = nl == std::string::npos ? 0 : nl + 1;
        std::size_t e = k;
        while (e < n.begin && (doc->text()[e] == ' ' || doc->text()[e] == '\t')) ++e;
        // A document without a line break passes no indent at all, which is different from an
        // empty one for a value on an unindented line.
        const bool multiline = doc->text().find('\n') != std::string::npos;
        out = doc->replaced(*existing, jsonc::layout(missing,
                                                     multiline ? std::optional<std::string>(doc->text().substr(k, e - k))
                                                               : std::nullopt,
                                                     doc->step(), doc->newline()));
      } else {
        out = doc->appended(at, name, missing);
      }
    }
  }
  // Only a text that began blank is given a final newline; an existing document keeps the ending
  // it had.
  if (blank && !out.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace

SetupError not_a_container(ConfigFormat format, const stdfs::path& path, const KeyPath& key_path, std::size_t at) {
  std::string prefix;
  // The index is included, so it must be below the path's size: for a, b, c and 1 the message
  // names "a.b".
  for (std::size_t i = 0; i <= at; ++i) prefix += (i ? "." : "") + key_path[i];
  const std::string_view word = format == ConfigFormat::json   ? "an object"
                                : format == ConfigFormat::toml ? "a table"
                                                               : "a mapping";
  return SetupError::unchanged(path, "\"" + prefix + "\" is not " + std::string(word));
}

// Keeps nested members in the order given, unlike written_entry. That is enough for the comparison
// after an edit, since JSON objects compare equal whatever the order of their members.
boost::json::object entry_object(const Entry& entry) {
  boost::json::object o;
  for (const auto& [k, v] : entry) o[k] = v;
  return o;
}

std::string debug_rendering(const std::optional<boost::json::value>& v) {
  if (!v) return "None";
  return "Some(" + velmoran::json::serialize(*v) + ")";
}

SetupResult<std::optional<boost::json::value>> parse_jsonc_config(const stdfs::path& path, std::string_view text) {
  auto doc = jsonc::Document::parse(velmoran::text::is_blank(text) ? std::string_view("{}") : text);
  if (!doc) return refuse(SetupError::unchanged(path, "JSON parse error: " + doc.error().full()));
  // A document without a value is not an error but an empty result, which read_config_value passes
  // on as an entry that is not there.
  if (!doc->root()) return std::optional<boost::json::value>{};
  return std::optional<boost::json::value>(doc->to_value(*doc->root()));
}

SetupResult<std::optional<boost::json::value>> read_config_value(ConfigFormat format, const stdfs::path& path,
                                                                 std::string_view text, const KeyPath& key_path,
                                                                 std::string_view name) {
  boost::json::object root;
  switch (format) {
    case ConfigFormat::json: {
      auto v = parse_jsonc_config(path, text);
      if (!v) return std::unexpected(v.error());
      if (!*v) return std::optional<boost::json::value>{};
      // The walk needs an object to start from, so an array or a plain value at the top is refused
      // before it.
      if (!(*v)->is_object()) return refuse(SetupError::unchanged(path, "the top level is not a JSON object"));
      root = std::move((*v)->get_object());
      break;
    }
    case ConfigFormat::toml: {
      auto v = parse_toml_config(path, text);
      if (!v) return std::unexpected(v.error());
      root = std::move(*v);
      break;
    }
    case ConfigFormat::yaml: {
      auto v = parse_yaml_config(path, text);
      if (!v) return std::unexpected(v.error());
      root = std::move(*v);
      break;
    }
  }
  return walk(format, path, root, key_path, name);
}

SetupResult<std::string> set_config_entry(ConfigFormat format, const stdfs::path& path, std::string_view text,
                                          const KeyPath& key_path, std::string_view name, const Entry& entry) {
  SetupResult<std::string> out = format == ConfigFormat::json   ? set_json_entry(path, text, key_path, name, entry)
                                 : format == ConfigFormat::toml ? set_toml_entry(path, text, key_path, name, entry)
                                                                : set_yaml_entry(path, text, key_path, name, entry);
  if (!out) return out;
  // The new text goes through the same reader that callers use. An edit that does not parse, or
  // that put the entry somewhere else, ends as an error and its text is not returned.
  auto back = read_config_value(format, path, *out, key_path, name);
  if (!back) return std::unexpected(back.error());
  if (!*back || **back != boost::json::value(entry_object(entry))) {
    return refuse(SetupError::internal("edit of " + path.string() + " did not round-trip (got " +
                                       debug_rendering(*back) + ")"));
  }
  return out;
}

}  // namespace quv::agent_setup
