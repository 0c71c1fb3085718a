// TOML: read through toml++, edited as text by base's format-keeping editor.

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <cmath>
#include <sstream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/toml/toml.hpp"
#include "base/toml/toml_edit.hpp"
#include "driver/agent_setup/config_edit.hpp"

namespace quv::agent_setup {

namespace {

// Converts a TOML tree, recursing through tables and arrays, into the JSON shape the config code
// works on.
boost::json::value to_json(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    boost::json::object o;
    for (const auto& [k, v] : *t) o[std::string(k.str())] = to_json(v);
    return o;
  }
  if (const auto* a = node.as_array()) {
    boost::json::array out;
    for (const auto& e : *a) out.push_back(to_json(e));
    return out;
  }
  if (const auto* s = node.as_string()) return boost::json::string(s->get());
  if (const auto* i = node.as_integer()) {
    const std::int64_t v = i->get();
    // Integers from zero up are held as unsigned and negative ones as signed, the same split the
    // YAML reader makes.
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return v;
  }
  if (const auto* b = node.as_boolean()) return b->get();
  if (const auto* f = node.as_floating_point()) {
    // JSON has no infinity or NaN, so these become null.
    if (!std::isfinite(f->get())) return nullptr;
    return f->get();
  }
  // Only dates, times and date-times are left here; they are kept as their TOML text.
  std::ostringstream text;
  if (const auto* d = node.as_date()) text << d->get();
  if (const auto* t = node.as_time()) text << t->get();
  if (const auto* dt = node.as_date_time()) text << dt->get();
  return boost::json::string(text.str());
}

}  // namespace

SetupResult<boost::json::object> parse_toml_config(const stdfs::path& path, std::string_view text) {
  auto doc = velmoran::toml_text::parse(text);
  if (!doc) {
    return refuse(SetupError::unchanged(path, "TOML parse error: " + std::string(velmoran::text::trim(doc.error().full()))));
  }
  // The root of a parsed TOML document is a table, so get_object cannot fail.
  return to_json(*doc).get_object();
}

SetupResult<std::string> set_toml_entry(const stdfs::path& path, std::string_view text, const KeyPath& key_path,
                                        std::string_view name, const Entry& entry) {
  auto root = parse_toml_config(path, text);
  if (!root) return std::unexpected(root.error());
  // Kinds along the way: a value or an array of tables there is refused.
  {
    // With the path {a, b} and "a = 1" in the file, the walk refuses at index 0. A missing key
    // ends it early, since nothing below can be in the way.
    const boost::json::object* at = &*root;
    for (std::size_t i = 0; i < key_path.size() && at; ++i) {
      const auto* v = at->if_contains(key_path[i]);
      if (!v) break;
      if (!v->is_object()) {
        return refuse(not_a_container(ConfigFormat::toml, path, key_path, i));
      }
      at = &v->get_object();
    }
  }
  std::vector<std::string> target(key_path.begin(), key_path.end());
  target.emplace_back(name);
  // The parsed copy served only for the checks; the edit works on the original text.
  return velmoran::toml_text::set_table(text, target, entry);
}

}  // namespace quv::agent_setup
