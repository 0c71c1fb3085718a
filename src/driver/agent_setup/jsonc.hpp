#pragma once

// JSON with comments and trailing commas, read into a tree of byte ranges
// over the text, so that an edit replaces or inserts exactly the bytes it
// must and prints every other byte back as it was.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quv::agent_setup::jsonc {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

struct Node {
  Kind kind = Kind::null;
  std::size_t begin = 0, end = 0;  // the value's bytes
  // Objects: members (key text decoded, key's start, value node); arrays: elements.
  std::vector<std::pair<std::string, std::size_t>> members;  // key, node index
  std::vector<std::size_t> member_key_begin;
  std::vector<std::size_t> elements;
};

class Document {
 public:
  // The text after a leading byte-order mark; errors name line and column.
  static velmoran::Result<Document> parse(std::string_view text);

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::optional<std::size_t> root() const { return root_; }
  [[nodiscard]] const Node& node(std::size_t i) const { return nodes_[i]; }
  // The member's value node (the last one when a key repeats).
  [[nodiscard]] std::optional<std::size_t> member(std::size_t object, std::string_view key) const;
  [[nodiscard]] boost::json::value to_value(std::size_t i) const;

  // The whole text with node `i` replaced by `json` (already laid out for
  // the place it goes).
  [[nodiscard]] std::string replaced(std::size_t i, std::string_view json) const;
  // The whole text with a member appended as the object's last, in the
  // layout of its siblings: on a line of its own at their indentation, or
  // on their one line.
  [[nodiscard]] std::string appended(std::size_t object, std::string_view key, const boost::json::value& v) const;
  // The text with a root value added after what it holds (comments only).
  [[nodiscard]] std::string with_root(std::string_view json) const;

  [[nodiscard]] const std::string& newline() const { return newline_; }
  [[nodiscard]] const std::string& step() const { return step_; }
  static std::string quoted(std::string_view s);

 private:
  [[nodiscard]] std::string line_indent(std::size_t at) const;

  std::string text_;
  std::vector<Node> nodes_;
  std::optional<std::size_t> root_;
  std::string newline_ = "\n";
  std::string step_ = "  ";
};

// A value as JSON text laid out at `indent` (the indentation of the line it
// starts on): objects one member per line in their stored order, arrays of
// scalars on one line; all on one line when `indent` is none.
std::string layout(const boost::json::value& v, const std::optional<std::string>& indent, const std::string& step,
                   const std::string& newline);

}  // namespace quv::agent_setup::jsonc
