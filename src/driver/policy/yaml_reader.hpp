#pragma once

// The driver's typed YAML reader, for tool policies and capability
// manifests: one document read into a tree of nodes, then into records
// field by field with the texts administrators know from derived readers
// ("unknown field `k`, expected one of `a`, `b`", "duplicate field `k`",
// "missing field `k`", "invalid type: integer `5`, expected a string",
// "data did not match any variant of untagged enum E"), each followed by
// " at line L column C" of the node it is about.
//
// Plain scalars take the type the core schema gives them before a reader
// looks at them: `5` is an integer and `true` a boolean, even where a
// string is expected; quoted scalars are always strings. An empty value
// (`key:` with nothing after it) is told apart from an explicit null
// (`~`, `null`): an empty value reads as an empty record, sequence or map
// and as absent for an optional field, while a null is absent for an
// optional field and a type error anywhere else.

#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quv::policy::yaml {

struct Node {
  enum class Kind : std::uint8_t { scalar, sequence, mapping };
  Kind kind = Kind::scalar;
  bool plain = true;   // a plain scalar, resolved by the core schema
  bool empty = false;  // no content at all, as the value of `key:`
  std::string text;    // a scalar's text
  int line = 1, column = 1;
  std::vector<const Node*> items;                              // a sequence's
  std::vector<std::pair<const Node*, const Node*>> entries;    // a mapping's, in order
};

// One parsed document; aliases are shared nodes of it.
class Document {
 public:
  [[nodiscard]] const Node& root() const { return *root_; }

 private:
  friend velmoran::Result<Document> parse_document(std::string_view text);
  std::deque<Node> nodes_;
  const Node* root_ = nullptr;
};

// Bytes as UTF-8 text: UTF-8 (a byte-order mark dropped) or UTF-16 in either
// order announced by its byte-order mark. Fails on bytes that the encoding
// does not allow.
velmoran::Result<std::string> decode_text(std::string_view bytes);

// Exactly one document of UTF-8 text. Refuses text without a document, a
// second document, syntax errors, unknown anchors and a document that aliases
// expand past a million nodes.
velmoran::Result<Document> parse_document(std::string_view text);

// Decoded and parsed.
velmoran::Result<Document> read_document(std::string_view bytes);

// An error about a node: "<text> at line L column C".
velmoran::Error error_at(const Node& node, std::string text);

// Whether an optional field holding the node counts as absent: an empty
// value or a null.
bool absent(const Node& node);

velmoran::Result<std::string> read_string(const Node& node);
// Any scalar as it is written: a plain `123`, `true` or `~` is that text,
// an empty value the empty text.
velmoran::Result<std::string> read_text(const Node& node);
velmoran::Result<bool> read_bool(const Node& node);
velmoran::Result<double> read_f64(const Node& node);
velmoran::Result<std::uint64_t> read_u64(const Node& node);
velmoran::Result<std::uint32_t> read_u32(const Node& node);
velmoran::Result<std::int64_t> read_i64(const Node& node);
// Any value, as a JSON value; mapping keys must be strings.
velmoran::Result<boost::json::value> read_json(const Node& node);

// Each item of a sequence in order; an empty value has none.
velmoran::Result<void> read_sequence(const Node& node,
                                     const std::function<velmoran::Result<void>(const Node&)>& each);
// The items of a sequence, each read by `read_item` (a Node -> Result<T>).
template <class F>
auto read_list(const Node& node, F read_item)
    -> velmoran::Result<std::vector<typename std::invoke_result_t<F, const Node&>::value_type>> {
  std::vector<typename std::invoke_result_t<F, const Node&>::value_type> out;
  auto read = read_sequence(node, [&](const Node& item) -> velmoran::Result<void> {
    auto v = read_item(item);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

inline velmoran::Result<std::vector<std::string>> read_strings(const Node& node) { return read_list(node, read_string); }

// Each entry of a map in order, its key read as a string; an empty value has
// none, and a key given twice is refused.
velmoran::Result<void> read_map(const Node& node,
                                const std::function<velmoran::Result<void>(std::string key, const Node&)>& each);

// One field of a record: its key and what reads its value.
struct Field {
  std::string_view name;
  std::function<velmoran::Result<void>(const Node&)> read;
  bool required = false;
};

// A field reader that stores what `read` (a Node -> Result<T>) gives into
// `out`.
template <class T, class F>
auto into(T& out, F read) {
  return [&out, read](const Node& n) -> velmoran::Result<void> {
    auto v = read(n);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
}

// The same for an optional field: absent when empty or null.
template <class T, class F>
auto optional_into(std::optional<T>& out, F read) {
  return [&out, read](const Node& n) -> velmoran::Result<void> {
    if (absent(n)) return {};
    auto v = read(n);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
}

// A record `name` read from a mapping (or an empty value): each entry in
// document order goes to its field's reader; an unknown or repeated key is
// refused where it stands, then a required field that did not appear.
velmoran::Result<void> read_record(const Node& node, std::string_view name, std::initializer_list<Field> fields);

// The first of `forms` that reads the node, tried in order; when none does,
// "data did not match any variant of untagged enum <name>".
template <class T>
velmoran::Result<T> read_untagged(const Node& node, std::string_view name,
                                  std::initializer_list<std::function<velmoran::Result<T>(const Node&)>> forms) {
  for (const auto& form : forms) {
    if (auto read = form(node)) return read;
  }
  return std::unexpected(error_at(node, "data did not match any variant of untagged enum " + std::string(name)));
}

}  // namespace quv::policy::yaml
