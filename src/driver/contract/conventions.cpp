#include "driver/contract/conventions.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"

namespace quv::contract {

boost::json::object string_schema() { return {{"type", "string"}}; }
boost::json::object bool_schema() { return {{"type", "boolean"}}; }
boost::json::object number_schema() { return {{"type", "number"}}; }
boost::json::object integer_schema() { return {{"type", "integer"}}; }
boost::json::object positive_integer_schema() { return {{"type", "integer"}, {"minimum", 1}}; }
boost::json::object nonnegative_integer_schema() { return {{"type", "integer"}, {"minimum", 0}}; }
boost::json::object nonempty_string_schema() { return {{"type", "string"}, {"minLength", 1}}; }
boost::json::object positive_number_schema() { return {{"type", "number"}, {"minimum", 1}}; }
boost::json::object string_list_schema() { return {{"type", "array"}, {"items", string_schema()}}; }
boost::json::object object_schema() { return {{"type", "object"}}; }

boost::json::object bounded_integer_schema(std::optional<std::int64_t> minimum,
                                           std::optional<std::int64_t> maximum) {
  boost::json::object s;
  s["type"] = "integer";
  if (minimum) s["minimum"] = *minimum;
  if (maximum) s["maximum"] = *maximum;
  return s;
}

void insert_validation_bound(boost::json::object& schema, std::string_view type,
                             std::string_view keyword, std::int64_t value) {
  auto names = [&](std::string_view t) {
    const auto* have = schema.if_contains("type");
    if (!have) return false;
    if (have->is_string()) return have->get_string() == t;
    if (!have->is_array()) return false;
    for (const auto& e : have->get_array()) {
      if (e.is_string() && e.get_string() == t) return true;
    }
    return false;
  };
  if (names(type) || (type == "number" && names("integer"))) schema[keyword] = value;
}

void drop_numeric_format(boost::json::object& schema) {
  if (auto* f = schema.if_contains("format")) {
    if (*f == "uint32" || *f == "uint64" || *f == "double") schema.erase("format");
  }
}

json::SchemaSettings contract_schema_settings(bool meta_schema) {
  return {meta_schema ? json::kDraft202012 : std::string_view{}, &drop_numeric_format};
}

void contract_stop(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

namespace {

[[noreturn]] void contract_fault(std::string_view what, const boost::json::value& v) {
  contract_stop(std::string(what) + json::write_sorted(v));
}

void normalise_input_object(boost::json::object& o, bool fill) {
  o.erase("title");
  if (auto* d = o.if_contains("default"); d && d->is_null()) o.erase("default");
  if (auto* t = o.if_contains("type"); t && t->is_array()) {
    boost::json::array left;
    for (const auto& e : t->get_array()) {
      if (e != "null") left.push_back(e);
    }
    if (left.size() != 1) contract_fault("exactly one non-null type, got ", *t);
    *t = left[0];
  }
  if (auto* e = o.if_contains("enum"); e && e->is_array()) {
    boost::json::array names;
    for (const auto& n : e->get_array()) {
      if (!n.is_null()) names.push_back(n);
    }
    *e = std::move(names);
  }
  if (auto* c = o.if_contains("const")) {
    if (!c->is_string()) contract_fault("schema const must be a string, got ", *c);
    boost::json::array one;
    one.push_back(*c);
    o.erase("const");
    o["type"] = "string";
    o["enum"] = std::move(one);
  }
  if (auto* t = o.if_contains("type"); fill && t && *t == "object") {
    if (!o.contains("properties")) o["properties"] = boost::json::object();
    if (!o.contains("required")) o["required"] = boost::json::array();
    if (!o.contains("additionalProperties")) o["additionalProperties"] = true;
  }
}

void normalise_input_tree(boost::json::value& schema, bool fill) {
  if (auto* a = schema.if_array()) {
    for (auto& e : *a) normalise_input_tree(e, fill);
    return;
  }
  auto* o = schema.if_object();
  if (!o) return;
  normalise_input_object(*o, fill);
  for (auto& m : *o) normalise_input_tree(m.value(), fill);
}

}  // namespace

void normalise_input_schema(boost::json::value& schema, Inner inner) {
  normalise_input_tree(schema, inner == Inner::completed);
  auto* root = schema.if_object();
  if (inner == Inner::completed || !root) return;
  if (!root->contains("properties")) (*root)["properties"] = boost::json::object();
  if (!root->contains("required")) (*root)["required"] = boost::json::array();
}

void normalise_output_schema(boost::json::value& schema) {
  if (auto* a = schema.if_array()) {
    for (auto& e : *a) normalise_output_schema(e);
    return;
  }
  auto* o = schema.if_object();
  if (!o) return;
  o->erase("title");
  o->erase("description");
  for (auto& m : *o) {
    auto* names = m.value().if_object();
    if ((m.key() == "properties" || m.key() == "patternProperties") && names) {
      for (auto& p : *names) normalise_output_schema(p.value());
    } else {
      normalise_output_schema(m.value());
    }
  }
}

void finish_output_root(boost::json::value& schema, bool open) {
  normalise_output_schema(schema);
  auto* o = schema.if_object();
  if (!o) return;
  (*o)["additionalProperties"] = open;
  if (!o->contains("properties")) (*o)["properties"] = boost::json::object();
}

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!velmoran::text::is_white_space(velmoran::text::next_code_point(text, i))) return false;
  }
  return true;
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace quv::contract
