/*
 * Words TOML errors and writes strings back as TOML. invalid_type joins found and place into one
 * message, and parse turns the toml++ exception into a failed Result with the same place suffix,
 * so a caller handles bad syntax as a value.
 */
#include "base/toml/toml.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmoran::toml_text {

std::string place(const toml::source_region& where) {
  return fmt::format(" at line {} column {}", where.begin.line, where.begin.column);
}

std::string found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "a date or time";
  }
}

Error invalid_type(const toml::node& node, std::string_view wanted) {
  return Error(fmt::format("invalid type: {}, expected {}{}", found(node), wanted, place(node.source())));
}

std::vector<Entry> in_document_order(const toml::table& table) {
  std::vector<Entry> entries;
  // The entries point into the table, so they hold only as long as it lives unchanged.
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    // Lines are compared first and columns only on a tie: 2:9 comes before 3:1.
    return std::pair(x.line, x.column) < std::pair(y.line, y.column);
  });
  return entries;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if ((unsigned char)c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", (unsigned char)c);
        else out += c;
    }
  }
  return out + "\"";
}

Result<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()) + place(e.source()));
  }
}

}  // namespace velmoran::toml_text
