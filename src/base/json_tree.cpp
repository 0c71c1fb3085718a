/*
 * Walks boost::json trees recursively to write, measure, build and reorder them. Sorting is done
 * on a list of member pointers, so writing leaves the tree as it is, while sort_keys rebuilds each
 * object. The two size functions skip the sort, since key order doesn't change the length of the
 * text. Their per-kind sizes have to stay in step with what write_sorted emits, or a budget would
 * no longer match the text.
 */
#include "base/json_tree.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace velmoran::json {

namespace {

// The members of an object (const or not) in byte order of their keys.
template <class Object>
auto by_key(Object& o) {
  // Pointers into the object, not copies: they hold only while it lives and its members are not
  // moved by an insert or erase.
  std::vector<decltype(&*o.begin())> members;
  members.reserve(o.size());
  for (auto& m : o) members.push_back(&m);
  // string_view compares bytes as unsigned, so "Z" sorts before "a" and non-ASCII UTF-8 after all
  // ASCII. Keys are unique within an object, so an unstable sort still gives one fixed order.
  std::sort(members.begin(), members.end(),
            [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
  return members;
}

}  // namespace

std::vector<const boost::json::key_value_pair*> members_by_key(const boost::json::object& o) { return by_key(o); }

void write_sorted(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      w.begin_object();
      for (const auto* m : by_key(v.get_object())) {
        w.key(m->key());
        write_sorted(w, m->value());
      }
      w.end_object();
      return;
    case boost::json::kind::array:
      w.begin_array();
      for (const auto& e : v.get_array()) write_sorted(w, e);
      w.end_array();
      return;
    case boost::json::kind::double_:
      // Tested here because Writer::f64 may put 0.0 for a non-finite value, depending on its
      // setting.
      if (std::isfinite(v.get_double())) {
        w.f64(v.get_double());
      } else {
        w.null();
      }
      return;
    // Only scalars get here; Writer::value would write a container's members in stored order.
    default:
      w.value(v);
      return;
  }
}

namespace {

// Compares before subtracting, so `left` can't wrap below zero. With 5 left, a request for 7 fails
// and leaves 0, which makes later non-zero requests fail too.
bool take(std::size_t n, std::size_t& left) {
  if (n > left) {
    left = 0;
    return false;
  }
  left -= n;
  return true;
}

}  // namespace

std::size_t compact_text_size(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      // For {"a":1,"b":2} this gives 2 + 1 + 2 = 5; the quoted keys add 6 and the values 2, 13 in
      // all. The empty test keeps size() - 1 from wrapping.
      std::size_t n = 2 + (o.empty() ? 0 : o.size() - 1) + o.size();  // braces, commas, colons
      for (const auto& m : o) n += string_text_size(m.key()) + compact_text_size(m.value());
      return n;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      std::size_t n = 2 + (a.empty() ? 0 : a.size() - 1);
      for (const auto& e : a) n += compact_text_size(e);
      return n;
    }
    case boost::json::kind::string: return string_text_size(v.get_string());
    case boost::json::kind::uint64: {
      char digits[24];
      return static_cast<std::size_t>(std::to_chars(digits, digits + 24, v.get_uint64()).ptr - digits);
    }
    case boost::json::kind::int64: {
      char digits[24];
      return static_cast<std::size_t>(std::to_chars(digits, digits + 24, v.get_int64()).ptr - digits);
    }
    // 4 is the length of "null"; f64_text_size would count "0.0" for a non-finite value.
    case boost::json::kind::double_: return std::isfinite(v.get_double()) ? f64_text_size(v.get_double()) : 4;
    case boost::json::kind::bool_: return v.get_bool() ? 4 : 5;
    case boost::json::kind::null: return 4;
  }
  return 0;
}

// Charges each container's punctuation before its children and stops at the first failure, so an
// oversized tree is not walked to its end.
bool take_byte_budget(const boost::json::value& v, std::size_t& left) {
  char digits[24];
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (!take(2 + (o.empty() ? 0 : o.size() - 1), left)) return false;
      for (const auto& m : o) {
        // The + 1 is the colon, charged with its key.
        if (!take(string_text_size(m.key()) + 1, left) || !take_byte_budget(m.value(), left)) return false;
      }
      return true;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (!take(2 + (a.empty() ? 0 : a.size() - 1), left)) return false;
      for (const auto& e : a) {
        if (!take_byte_budget(e, left)) return false;
      }
      return true;
    }
    case boost::json::kind::string: return take(string_text_size(v.get_string()), left);
    case boost::json::kind::uint64:
      return take(static_cast<std::size_t>(std::to_chars(digits, digits + 24, v.get_uint64()).ptr - digits), left);
    case boost::json::kind::int64:
      return take(static_cast<std::size_t>(std::to_chars(digits, digits + 24, v.get_int64()).ptr - digits), left);
    case boost::json::kind::double_:
      return take(std::isfinite(v.get_double()) ? f64_text_size(v.get_double()) : 4, left);
    case boost::json::kind::bool_: return take(v.get_bool() ? 4 : 5, left);
    case boost::json::kind::null: return take(4, left);
  }
  return false;
}

std::string write_sorted(const boost::json::value& v) {
  Writer w;
  write_sorted(w, v);
  return std::move(w).str();
}

Result<boost::json::value> parse_tree(std::string_view text) {
  // The tree built by to_value holds its own strings, so it outlives this local document. For a
  // repeated key the last value wins: {"a":1,"a":2} gives a = 2.
  auto doc = Document::parse(std::string(text));
  if (!doc) return fail(doc.error().message());
  return to_value(doc->root());
}

void sort_keys(boost::json::value& v) {
  if (auto* a = v.if_array()) {
    for (auto& e : *a) sort_keys(e);
    return;
  }
  auto* o = v.if_object();
  if (!o) return;
  // Children go first, while their values are still in place; the loop below moves them out.
  for (auto& m : *o) sort_keys(m.value());
  // Shares the old object's storage, so the final move assignment can take over the contents
  // instead of copying them.
  boost::json::object sorted(o->storage());
  sorted.reserve(o->size());
  // Inserting in sorted order is enough, as a boost::json object iterates in insertion order. Only
  // values are moved from; the keys stay readable in the old object until it is replaced.
  for (auto* m : by_key(*o)) sorted.emplace(m->key(), std::move(m->value()));
  *o = std::move(sorted);
}

}  // namespace velmoran::json
