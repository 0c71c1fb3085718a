#pragma once

// JSON value trees whose objects are maps ordered by key, as the driver's
// contract sees them: written with the keys of every object in ascending
// byte order (a shorter key before a longer one that begins with it), and
// read back by the field-table readers of base/json_record.hpp. A tree holds
// each key once, so a reader over a tree never sees a key twice.

#include <boost/json/value.hpp>

#include <string>

#include "base/json_record.hpp"

namespace velmoran::json {

// Compact text of the tree with every object's keys in byte order; a
// non-finite float is written as null.
std::string write_sorted(const boost::json::value& v);
void write_sorted(Writer& w, const boost::json::value& v);

// Puts every object's members in byte order of their keys, at every depth.
void sort_keys(boost::json::value& v);

// Reads a record from a tree, its members visited in byte order of their
// keys (so of two bad members the one under the smaller key is reported).
// The tree is read through its sorted text, which has no positions: the
// error is the reader's bare text.
template <class T>
Result<T> read_tree(const boost::json::value& v) {
  auto doc = Document::parse(write_sorted(v));
  if (!doc) return fail(doc.error().message());
  return read<T>(doc->root());
}

}  // namespace velmoran::json
