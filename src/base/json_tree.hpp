#pragma once

// JSON value trees whose objects are maps ordered by key, as the driver's
// contract sees them: written with the keys of every object in ascending
// byte order (a shorter key before a longer one that begins with it), and
// read back by the field-table readers of base/json_record.hpp. A tree holds
// each key once, so a reader over a tree never sees a key twice.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"

namespace velmoran::json {

// Compact text of the tree with every object's keys in byte order; a
// non-finite float is written as null.
std::string write_sorted(const boost::json::value& v);
void write_sorted(Writer& w, const boost::json::value& v);

// The size of the compact text of `v`, counted without writing it.
std::size_t compact_text_size(const boost::json::value& v);

// Takes the size of write_sorted's text of `v` from `left`, counting
// without writing; false, with `left` spent, once a piece needs more than
// what is left.
bool take_byte_budget(const boost::json::value& v, std::size_t& left);

// The members of an object in byte order of their keys.
std::vector<const boost::json::key_value_pair*> members_by_key(const boost::json::object& o);

// Puts every object's members in byte order of their keys, at every depth.
void sort_keys(boost::json::value& v);

// The tree of a JSON text; the reader's message when it is none.
Result<boost::json::value> parse_tree(std::string_view text);

// A JSON value held as its compact text, every object's keys in byte order:
// a member whose content is free, kept as text. Any value reads (a field
// that takes only some gives its own reader); writing parses the text back,
// so a text that is no JSON writes as null (check with parse_tree first where
// that must not happen).
struct JsonText {
  std::string text;
  friend bool operator==(const JsonText&, const JsonText&) = default;
};

template <>
struct Codec<JsonText> {
  static bool read(View v, JsonText& out, std::string&) {
    out.text = write_sorted(to_value(v));
    return true;
  }
  template <class Out>
  static void write(Out& w, const JsonText& v) {
    auto tree = parse_tree(v.text);
    if (!tree) {
      w.null();
      return;
    }
    detail::write_free(w, *tree);
  }
};

// Reads a record from a tree, its members visited in byte order of their
// keys (so of two bad members the one under the smaller key is reported).
// A tree has no positions: the error is the reader's bare text.
template <class T>
Result<T> read_tree(const boost::json::value& v) {
  auto doc = Document::of(v, true);
  if (!doc) return fail(doc.error().message());
  return read<T>(doc->root());
}

}  // namespace velmoran::json
