/*
 * Builds, reads, orders and prints the values that policies work on. The factories set a kind plus
 * a scalar, a shared heap block or a pointer into a JSON document, and the readers branch on the
 * kind and on whether the value is such a view. Sorting in set and object and the binary searches
 * in has and get all rest on compare, so owned collections must stay in its order. Viewed objects
 * keep the document's order and are sorted only when compared. render walks nested values through
 * each and stops early once past its limit.
 */
#include "driver/policy/rego_value.hpp"

#include <algorithm>
#include <limits>

#include "base/json.hpp"
#include "driver/policy/numbers.hpp"

namespace quv::policy::rego {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.b_ = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::number;
  // Tells readers which union member was written: i_ here, d_ in number(). number(3.0) leaves it
  // false, yet still compares equal to integer(3).
  v.integral_ = true;
  v.i_ = i;
  return v;
}

Value Value::number(double d) {
  Value v;
  v.kind_ = Kind::number;
  v.d_ = d;
  return v;
}

Value Value::string(std::string text) {
  Value v;
  v.kind_ = Kind::string;
  auto owned = std::make_shared<Owned>();
  owned->text = std::move(text);
  // The view must be taken from the heap block, after the move: a short string keeps its
  // characters inside the string object, so a view of the parameter would dangle. Copies of the
  // Value share the block through owned_, which keeps text_ valid for them.
  v.text_ = owned->text;
  v.owned_ = std::move(owned);
  return v;
}

Value Value::view(std::string_view text) {
  Value v;
  v.kind_ = Kind::string;
  v.text_ = text;
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::array;
  auto owned = std::make_shared<Owned>();
  owned->items = std::move(items);
  v.owned_ = std::move(owned);
  return v;
}

Value Value::set(std::vector<Value> items) {
  // Sorting comes first because unique drops only neighbours and has() does a binary search.
  // Equality means compare() == 0, so {2, 1, 1.0} ends with two items.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  Value v = array(std::move(items));
  v.kind_ = Kind::set;
  return v;
}

Value Value::object(std::vector<std::pair<Value, Value>> members) {
  // Only keys take part in this order, which the binary search in get() relies on. Nothing here
  // merges equal keys.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value v;
  v.kind_ = Kind::object;
  auto owned = std::make_shared<Owned>();
  owned->members = std::move(members);
  v.owned_ = std::move(owned);
  return v;
}

Value Value::json(const boost::json::value& j, bool hide_internal) {
  switch (j.kind()) {
    case boost::json::kind::null: return {};
    case boost::json::kind::bool_: return boolean(j.get_bool());
    case boost::json::kind::int64: return integer(j.get_int64());
    case boost::json::kind::uint64:
      // 9223372036854775807 still fits and stays exact; 9223372036854775808 becomes a double.
      if (j.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return integer(static_cast<std::int64_t>(j.get_uint64()));
      }
      return number(static_cast<double>(j.get_uint64()));
    case boost::json::kind::double_: return number(j.get_double());
    case boost::json::kind::string: {
      Value v;
      // view_ stays false for a string, since that flag means json_ is in use; an empty owned_ is
      // all that sets this apart from an owned string.
      v.kind_ = Kind::string;
      v.text_ = j.get_string();
      return v;
    }
    case boost::json::kind::array:
    case boost::json::kind::object: {
      Value v;
      v.kind_ = j.is_array() ? Kind::array : Kind::object;
      v.view_ = true;
      v.json_ = &j;
      v.hide_internal_ = hide_internal && j.is_object();
      return v;
    }
  }
  return {};
}

std::size_t Value::size() const {
  switch (kind_) {
    case Kind::array: return json_view() ? json_->get_array().size() : owned_->items.size();
    case Kind::set: return owned_->items.size();
    case Kind::object:
      if (!json_view()) return owned_->members.size();
      if (!hide_internal_) return json_->get_object().size();
      // Counting walks the members so that size() agrees with what each() visits.
      return static_cast<std::size_t>(std::count_if(json_->get_object().begin(), json_->get_object().end(),
                                                    [&](const auto& m) { return !hidden(m.key()); }));
    default: return 0;
  }
}

std::optional<Value> Value::get(const Value& key) const {
  switch (kind_) {
    case Kind::array: {
      if (key.kind_ != Kind::number) return std::nullopt;
      double index = key.as_double();
      // Numbers index by value: 1 and 1.0 both pick the second element, while 1.5, -1 and an index
      // equal to size() give nothing.
      if (index < 0 || index != static_cast<double>(static_cast<std::size_t>(index)) ||
          static_cast<std::size_t>(index) >= size()) {
        return std::nullopt;
      }
      const auto i = static_cast<std::size_t>(index);
      return json_view() ? Value::json(json_->get_array()[i]) : owned_->items[i];
    }
    case Kind::set:
      if (!has(key)) return std::nullopt;
      // This is the key asked for, not the stored member, and their forms can differ: asking {1}
      // for 1.0 gives 1.0.
      return key;
    case Kind::object: {
      if (json_view()) {
        // JSON keys are strings, so a key of another kind cannot match. A hidden name answers as
        // if it were absent.
        if (key.kind_ != Kind::string || hidden(key.text_)) return std::nullopt;
        const boost::json::value* v = json_->get_object().if_contains(key.text_);
        return v ? std::optional<Value>(Value::json(*v)) : std::nullopt;
      }
      const auto& members = owned_->members;
      // Finds the first member whose key is not less than the one asked for, so a single equality
      // test then settles whether it is there.
      auto found = std::lower_bound(members.begin(), members.end(), key,
                                    [](const auto& m, const Value& k) { return m.first < k; });
      if (found == members.end() || !(found->first == key)) return std::nullopt;
      return found->second;
    }
    default: return std::nullopt;
  }
}

bool Value::has(const Value& member) const {
  if (kind_ != Kind::set) return false;
  auto found = std::lower_bound(owned_->items.begin(), owned_->items.end(), member);
  return found != owned_->items.end() && *found == member;
}

namespace {

// The enumerators' positions give the order between kinds, so rearranging Kind changes how mixed
// values sort.
int order(Value::Kind k) { return static_cast<int>(k); }

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// An object's members sorted by key, for comparing viewed objects.
std::vector<std::pair<Value, Value>> sorted_members(const Value& v) {
  std::vector<std::pair<Value, Value>> out;
  // each() skips hidden members, so they take no part in comparisons either.
  v.each([&](const Value& k, const Value& val) {
    out.emplace_back(k, val);
    return false;
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void render_into(std::string& out, const Value& v, std::size_t limit) {
  // The limit is checked between pieces, not within them: one long string is appended whole, and
  // render() cuts the excess.
  if (out.size() > limit) return;
  switch (v.kind()) {
    case Value::Kind::null: out += "null"; return;
    case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::number:
      out += v.is_integer() ? std::to_string(v.as_integer()) : plain_decimal(v.as_double());
      return;
    case Value::Kind::string: out += velmoran::json::serialize(boost::json::value(v.as_string())); return;
    case Value::Kind::array:
    case Value::Kind::set: {
      // An empty set needs its own spelling because {} already means an empty object.
      if (v.kind() == Value::Kind::set && v.size() == 0) {
        out += "set()";
        return;
      }
      const bool set = v.kind() == Value::Kind::set;
      out += set ? '{' : '[';
      bool first = true;
      v.each([&](const Value&, const Value& item) {
        if (!first) out += ", ";
        first = false;
        render_into(out, item, limit);
        // Returning true stops each(), so the rest of a large collection is not walked once the
        // text is too long.
        return out.size() > limit;
      });
      out += set ? '}' : ']';
      return;
    }
    case Value::Kind::object: {
      out += '{';
      bool first = true;
      v.each([&](const Value& key, const Value& item) {
        if (!first) out += ", ";
        first = false;
        render_into(out, key, limit);
        out += ": ";
        render_into(out, item, limit);
        return out.size() > limit;
      });
      out += '}';
      return;
    }
  }
}

}  // namespace

std::vector<Value> elements(const Value& v) {
  std::vector<Value> out;
  v.each([&](const Value&, const Value& val) {
    out.push_back(val);
    return false;
  });
  return out;
}

int compare(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return three_way(order(a.kind_), order(b.kind_));
  switch (a.kind_) {
    case Value::Kind::null: return 0;
    case Value::Kind::boolean: return three_way(a.b_, b.b_);
    case Value::Kind::number:
      // Two integers are compared as int64, because a double cannot hold each integer above 2^53.
      if (a.integral_ && b.integral_) return three_way(a.i_, b.i_);
      return three_way(a.as_double(), b.as_double());
    case Value::Kind::string: {
      const int c = a.text_.compare(b.text_);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Value::Kind::array:
    case Value::Kind::set: {
      // Owned items are compared in place. If either side is a JSON view, both are first copied
      // out as Values.
      if (!a.json_view() && !b.json_view()) {
        const auto &x = a.owned_->items, &y = b.owned_->items;
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
          if (int c = compare(x[i], y[i])) return c;
        }
        // After a common prefix the shorter one is smaller: [1, 2] < [1, 2, 0], whereas [1, 3] >
        // [1, 2, 0] is settled at index 1.
        return three_way(x.size(), y.size());
      }
      auto x = elements(a), y = elements(b);
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = compare(x[i], y[i])) return c;
      }
      return three_way(x.size(), y.size());
    }
    case Value::Kind::object: {
      // Both sides must be in key order, or the same members written in another order would
      // compare unequal. Key goes before value: {"a": 1, "b": 9} is less than {"a": 1, "c": 0}
      // because "b" < "c".
      auto x = a.json_view() ? sorted_members(a) : a.owned_->members;
      auto y = b.json_view() ? sorted_members(b) : b.owned_->members;
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = compare(x[i].first, y[i].first)) return c;
        if (int c = compare(x[i].second, y[i].second)) return c;
      }
      return three_way(x.size(), y.size());
    }
  }
  return 0;
}

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "boolean";
    case Value::Kind::number: return "number";
    case Value::Kind::string: return "string";
    case Value::Kind::array: return "array";
    case Value::Kind::object: return "object";
    case Value::Kind::set: return "set";
  }
  return "value";
}

std::string render(const Value& v, std::size_t limit) {
  std::string out;
  render_into(out, v, limit);
  if (out.size() > limit) {
    out.resize(limit);
    // Never end inside a character.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    // The loop above took off trailing continuation bytes, which leaves their lead byte last, and
    // it has to go too. A multi-byte character that ended exactly at the limit is dropped the same
    // way.
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    // Added after the cut, so a shortened result can exceed the limit by up to three bytes.
    out += "\xE2\x80\xA6";
  }
  return out;
}

}  // namespace quv::policy::rego
