#include "driver/contract/validator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <regex>
#include <string_view>
#include <vector>

#include "base/json_tree.hpp"
#include "base/text.hpp"

namespace quv::contract {

namespace {

enum TypeBit : std::uint8_t {
  kNull = 1,
  kBoolean = 2,
  kInteger = 4,
  kNumber = 8,  // any number, integers included
  kString = 16,
  kArray = 32,
  kObject = 64,
};

constexpr std::pair<std::string_view, std::uint8_t> kTypeNames[] = {
    {"null", kNull},     {"boolean", kBoolean}, {"integer", kInteger}, {"number", kNumber},
    {"string", kString}, {"array", kArray},     {"object", kObject}};

using boost::json::value;

bool is_number(const value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

bool is_integer(const value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  return v.is_double() && std::isfinite(v.get_double()) && std::floor(v.get_double()) == v.get_double();
}

// <0, 0, >0 as a is below, equal to or above b, by mathematical value.
int compare_numbers(const value& a, const value& b) {
  auto as_wide = [](const value& v) -> long double {
    if (v.is_int64()) return static_cast<long double>(v.get_int64());
    if (v.is_uint64()) return static_cast<long double>(v.get_uint64());
    return static_cast<long double>(v.get_double());
  };
  if (!a.is_double() && !b.is_double()) {
    bool a_neg = a.is_int64() && a.get_int64() < 0, b_neg = b.is_int64() && b.get_int64() < 0;
    if (a_neg != b_neg) return a_neg ? -1 : 1;
    if (a_neg) return a.get_int64() < b.get_int64() ? -1 : (a.get_int64() > b.get_int64() ? 1 : 0);
    auto x = a.is_uint64() ? a.get_uint64() : static_cast<std::uint64_t>(a.get_int64());
    auto y = b.is_uint64() ? b.get_uint64() : static_cast<std::uint64_t>(b.get_int64());
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  long double x = as_wide(a), y = as_wide(b);  // a 64-bit mantissa holds every 64-bit integer
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool json_equal(const value& a, const value& b) {
  if (is_number(a) && is_number(b)) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t k = 0; k < x.size(); ++k) {
      if (!json_equal(x[k], y[k])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const auto* other = y.if_contains(m.key());
      if (!other || !json_equal(m.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    velmoran::text::next_code_point(s, i);
    ++n;
  }
  return n;
}

// A value in a message; a long one is cut, so a huge argument is not
// echoed whole.
std::string show(const value& v) { return velmoran::text::single_line_preview(velmoran::json::write_sorted(v), 200); }

// A key as a JSON pointer token: "~" as "~0", "/" as "~1".
void append_token(std::string& out, std::string_view key) {
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

// How the failing value was reached, as a chain of frames on the stack.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // member key, or empty with `index` set
  std::size_t index = 0;
  bool is_index = false;

  [[nodiscard]] std::string pointer() const {
    std::vector<const Path*> frames;
    for (const Path* p = this; p && p->parent; p = p->parent) frames.push_back(p);
    std::string out;
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      out += '/';
      if ((*it)->is_index) {
        out += std::to_string((*it)->index);
      } else {
        append_token(out, (*it)->key);
      }
    }
    return out;
  }
};

}  // namespace

struct SchemaValidator::Compiled {
  // A property table slot: enough of the key to refuse most mismatches
  // without reading the property itself.
  struct Slot {
    std::int32_t property = -1;  // -1: empty
    std::uint32_t size = 0;
    std::uint64_t head = 0;  // the key's first eight bytes, zero-padded
    std::int32_t node = -1;  // the property's schema
    std::int32_t required_slot = -1;  // its place in `required`, or -1
  };

  // What the object walk needs of a member's schema to pass a plain value
  // without a call, packed apart from the nodes so that it stays in cache.
  struct Leaf {
    std::uint8_t types = 0;
    bool only_type = false;
    bool plain_bounds = false;  // only "type" and int_bounds_only bounds
    std::int64_t low = 0;
    std::int64_t high = 0;
  };

  struct Node {
    std::optional<bool> constant;  // a boolean schema
    std::uint8_t types = 0;        // 0: any
    std::string type_text;         // the "type" as written, for messages
    std::optional<boost::json::array> enum_values;
    std::optional<value> const_value;
    std::vector<std::string> required;
    struct Property {
      std::string key;
      int node;
    };
    std::vector<Property> properties;
    bool required_all_named = false;  // every required key is a property
    bool only_type = false;           // nothing but "type" (or nothing) to check
    bool value_rules = false;         // enum, const, number or string bounds
    bool applicators = false;         // allOf, anyOf, oneOf, not, $ref
    // Only "type" and integer "minimum"/"maximum" that fit in 64 signed bits:
    // checked inline for an integer.
    bool int_bounds_only = false;
    std::int64_t low = std::numeric_limits<std::int64_t>::min();
    std::int64_t high = std::numeric_limits<std::int64_t>::max();
    std::vector<Slot> table;  // open addressing over `properties`
    int additional = -1;
    std::vector<int> prefix_items;
    int items = -1;
    std::optional<value> minimum, maximum, exclusive_minimum, exclusive_maximum;
    std::optional<std::uint64_t> min_length, max_length, min_items, max_items;
    std::optional<std::regex> pattern;
    std::string pattern_text;
    std::vector<int> all_of, any_of, one_of;
    int not_schema = -1;
    int ref = -1;
    const value* source = nullptr;
  };

  value document;
  std::vector<Node> nodes;
  std::vector<Leaf> leaves;  // one per node
  std::map<std::string, int> by_pointer;

  // ---- compiling ----

  velmoran::Result<int> compile(const value& s, const std::string& pointer) {
    if (auto it = by_pointer.find(pointer); it != by_pointer.end()) return it->second;
    int at = static_cast<int>(nodes.size());
    nodes.emplace_back();
    by_pointer[pointer] = at;
    nodes[at].source = &s;
    if (s.is_bool()) {
      nodes[at].constant = s.get_bool();
      return at;
    }
    if (!s.is_object()) return bad(pointer, "a schema must be an object or a boolean");
    const auto& o = s.get_object();
    auto sub = [&](std::string_view key, const value& v) {
      return compile(v, pointer + "/" + std::string(key));
    };
    for (const auto& m : o) {
      std::string_view k = m.key();
      const value& v = m.value();
      std::string here = pointer + "/" + std::string(k);
      if (k == "type") {
        std::uint8_t bits = 0;
        auto add = [&](const value& t) -> bool {
          if (!t.is_string()) return false;
          for (auto [name, bit] : kTypeNames) {
            if (t.get_string() == name) {
              bits |= bit;
              return true;
            }
          }
          return false;
        };
        bool ok = v.is_array() ? !v.get_array().empty() : add(v);
        if (v.is_array()) {
          for (const auto& t : v.get_array()) ok = ok && add(t);
        }
        if (!ok) return bad(here, "\"type\" must name JSON types");
        nodes[at].types = bits;
        nodes[at].type_text = v.is_string() ? show(v) : [&] {
          std::string t;
          for (const auto& e : v.get_array()) t += (t.empty() ? "" : ", ") + show(e);
          return t;
        }();
      } else if (k == "enum") {
        if (!v.is_array()) return bad(here, "\"enum\" must be an array");
        nodes[at].enum_values = v.get_array();
      } else if (k == "const") {
        nodes[at].const_value = v;
      } else if (k == "required") {
        if (!v.is_array()) return bad(here, "\"required\" must be an array of strings");
        for (const auto& r : v.get_array()) {
          if (!r.is_string()) return bad(here, "\"required\" must be an array of strings");
          nodes[at].required.emplace_back(r.get_string());
        }
      } else if (k == "properties") {
        if (!v.is_object()) return bad(here, "\"properties\" must be an object");
        std::vector<Node::Property> props;
        for (const auto& p : v.get_object()) {
          auto n = compile(p.value(), here + "/" + escape(p.key()));
          if (!n) return std::unexpected(n.error());
          props.push_back({std::string(p.key()), *n});
        }
        nodes[at].properties = std::move(props);
        index_properties(nodes[at]);
      } else if (k == "additionalProperties" || k == "items" || k == "not") {
        auto n = sub(k, v);
        if (!n) return std::unexpected(n.error());
        (k == "items" ? nodes[at].items : k == "not" ? nodes[at].not_schema : nodes[at].additional) = *n;
      } else if (k == "prefixItems" || k == "allOf" || k == "anyOf" || k == "oneOf") {
        if (!v.is_array() || v.get_array().empty()) {
          return bad(here, "\"" + std::string(k) + "\" must be a non-empty array of schemas");
        }
        std::vector<int> list;
        for (std::size_t i = 0; i < v.get_array().size(); ++i) {
          auto n = compile(v.get_array()[i], here + "/" + std::to_string(i));
          if (!n) return std::unexpected(n.error());
          list.push_back(*n);
        }
        auto& target = k == "prefixItems" ? nodes[at].prefix_items
                       : k == "allOf"     ? nodes[at].all_of
                       : k == "anyOf"     ? nodes[at].any_of
                                          : nodes[at].one_of;
        target = std::move(list);
      } else if (k == "minimum" || k == "maximum" || k == "exclusiveMinimum" ||
                 k == "exclusiveMaximum") {
        if (!is_number(v)) return bad(here, "\"" + std::string(k) + "\" must be a number");
        (k == "minimum"            ? nodes[at].minimum
         : k == "maximum"          ? nodes[at].maximum
         : k == "exclusiveMinimum" ? nodes[at].exclusive_minimum
                                   : nodes[at].exclusive_maximum) = v;
      } else if (k == "minLength" || k == "maxLength" || k == "minItems" || k == "maxItems") {
        if (!is_integer(v) || compare_numbers(v, value(0)) < 0) {
          return bad(here, "\"" + std::string(k) + "\" must be a non-negative integer");
        }
        std::uint64_t n = v.is_double() ? static_cast<std::uint64_t>(v.get_double())
                                        : v.to_number<std::uint64_t>();
        (k == "minLength"   ? nodes[at].min_length
         : k == "maxLength" ? nodes[at].max_length
         : k == "minItems"  ? nodes[at].min_items
                            : nodes[at].max_items) = n;
      } else if (k == "pattern") {
        if (!v.is_string()) return bad(here, "\"pattern\" must be a string");
        try {
          nodes[at].pattern.emplace(std::string(v.get_string()), std::regex::ECMAScript);
        } catch (const std::regex_error&) {
          return bad(here, "\"pattern\" is not a regular expression");
        }
        nodes[at].pattern_text = v.get_string();
      } else if (k == "$defs") {
        if (!v.is_object()) return bad(here, "\"$defs\" must be an object");
        for (const auto& d : v.get_object()) {
          auto n = compile(d.value(), here + "/" + escape(d.key()));
          if (!n) return std::unexpected(n.error());
        }
      } else if (k == "$ref") {
        if (!v.is_string() || !v.get_string().starts_with("#")) {
          return bad(here, "only references within the document (\"#...\") are supported");
        }
        std::string target(std::string_view(v.get_string()).substr(1));
        boost::system::error_code ec;
        const value* found = target.empty() ? &document : document.find_pointer(target, ec);
        if (!found) return bad(here, "the reference " + show(v) + " names nothing in the document");
        auto n = compile(*found, target);
        if (!n) return std::unexpected(n.error());
        nodes[at].ref = *n;
      } else if (k == "$id" || k == "$anchor" || k == "$dynamicRef" || k == "$dynamicAnchor" ||
                 k == "$recursiveRef") {
        return bad(here, "\"" + std::string(k) + "\" is not supported");
      }
    }
    link_required(nodes[at]);
    Node& done = nodes[at];
    done.value_rules = done.enum_values || done.const_value || done.minimum || done.maximum ||
                       done.exclusive_minimum || done.exclusive_maximum || done.min_length ||
                       done.max_length || done.pattern;
    done.applicators = !done.all_of.empty() || !done.any_of.empty() || !done.one_of.empty() ||
                       done.not_schema >= 0 || done.ref >= 0;
    auto as_i64 = [](const std::optional<value>& b, std::int64_t& out) {
      if (!b) return true;
      if (b->is_int64()) out = b->get_int64();
      return b->is_int64();
    };
    done.int_bounds_only = !done.enum_values && !done.const_value && !done.exclusive_minimum &&
                           !done.exclusive_maximum && !done.min_length && !done.max_length &&
                           !done.pattern && as_i64(done.minimum, done.low) &&
                           as_i64(done.maximum, done.high);
    done.only_type = !done.enum_values && !done.const_value && done.required.empty() &&
                     done.properties.empty() && done.additional < 0 && done.prefix_items.empty() &&
                     done.items < 0 && !done.minimum && !done.maximum && !done.exclusive_minimum &&
                     !done.exclusive_maximum && !done.min_length && !done.max_length &&
                     !done.min_items && !done.max_items && !done.pattern && done.all_of.empty() &&
                     done.any_of.empty() && done.one_of.empty() && done.not_schema < 0 && done.ref < 0;
    return at;
  }

  // Built in a register: a copy of a variable length through memory would
  // stall the load that reads it back. A short key is read in two
  // overlapping loads, or three bytes, never byte by byte: byte k lands at
  // bits 8k, as in a little-endian load of eight.
  static std::uint64_t head_of(std::string_view key) {
    static_assert(std::endian::native == std::endian::little, "overlapping loads must agree on shared bytes");
    const char* p = key.data();
    const std::size_t n = key.size();
    std::uint64_t h = 0;
    if (n >= 8) {
      std::memcpy(&h, p, 8);
      return h;
    }
    if (n >= 4) {
      std::uint32_t low = 0, high = 0;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + n - 4, 4);
      return low | (std::uint64_t{high} << (8 * (n - 4)));
    }
    if (n == 0) return 0;
    const auto byte = [&](std::size_t k) { return std::uint64_t(std::uint8_t(p[k])) << (8 * k); };
    return byte(0) | byte(n / 2) | byte(n - 1);
  }

  // Where a key starts its probe in a table of `mask + 1` slots: from its
  // length and end bytes, which tell the contract's keys apart.
  static std::size_t slot_of(std::string_view key, std::size_t mask) {
    std::uint64_t h = key.size();
    if (!key.empty()) h = (h << 16) ^ (std::uint64_t(std::uint8_t(key.front())) << 8) ^ std::uint8_t(key.back());
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> 40) & mask;
  }

  static void index_properties(Node& s) {
    std::size_t size = 4;
    while (size < 4 * s.properties.size()) size *= 2;
    s.table.assign(size, Slot{});
    for (std::size_t k = 0; k < s.properties.size(); ++k) {
      const auto& key = s.properties[k].key;
      std::size_t at = slot_of(key, size - 1);
      while (s.table[at].property >= 0) at = (at + 1) & (size - 1);
      s.table[at] = {static_cast<std::int32_t>(k), static_cast<std::uint32_t>(key.size()), head_of(key),
                     s.properties[k].node, -1};
    }
  }

  // The table slot of the property named `key`, or null.
  template <class N>
  static auto* find_slot(N& s, std::string_view key) {
    using P = decltype(&s.table[0]);
    if (s.table.empty()) return P(nullptr);
    std::size_t mask = s.table.size() - 1;
    std::uint64_t head = head_of(key);
    for (std::size_t at = slot_of(key, mask);; at = (at + 1) & mask) {
      auto& slot = s.table[at];
      if (slot.property < 0) return P(nullptr);
      if (slot.size != key.size() || slot.head != head) continue;
      const auto& p = s.properties[static_cast<std::size_t>(slot.property)];
      if (key.size() <= 8 || std::memcmp(p.key.data() + 8, key.data() + 8, key.size() - 8) == 0) {
        return &slot;
      }
    }
  }

  // Lets the one pass over an object's members also find the missing
  // required keys, when each of them is a property.
  static void link_required(Node& s) {
    if (s.required.size() > 64) return;
    s.required_all_named = true;
    for (std::size_t r = 0; r < s.required.size(); ++r) {
      auto* slot = find_slot(s, s.required[r]);
      if (!slot) {
        s.required_all_named = false;
        return;
      }
      slot->required_slot = static_cast<std::int32_t>(r);
    }
  }

  static std::string escape(std::string_view key) {
    std::string out;
    append_token(out, key);
    return out;
  }

  static std::unexpected<velmoran::Error> bad(const std::string& pointer, std::string what) {
    return velmoran::fail("schema at \"#" + pointer + "\": " + what);
  }

  // ---- validating ----

  // Whether the document's schema admits v: a root of only types, the
  // common one, without a call.
  bool passes(const value& v) const { return plainly_satisfies(leaves[0], v) || check(0, v, Path{}, nullptr); }

  // Whether v satisfies node n; on failure, *err (when asked for) says why.
  // The verdict is the same with or without `err`: without, a walk may stop
  // at a fault it would otherwise go on past to word another.
  // Kept small for the common case, a schema that only names types; the
  // rest of the keywords and every message are out of line.
  bool check(int n, const value& v, const Path& path, SchemaError* err) const {
    const Node& s = nodes[n];
    if (s.constant) return *s.constant || (err && refuse_outright(*err, path, s, v));
    if (s.types && !has_type(s.types, v)) return err && refuse_outright(*err, path, s, v);
    return s.only_type || check_keywords(s, v, path, err);
  }

  // A value its node refuses whole: a false schema, or a type it does not
  // name.
  [[gnu::cold, gnu::noinline]] static bool refuse_outright(SchemaError& err, const Path& path, const Node& s,
                                                          const value& v) {
    return report(err, path,
                  s.constant ? "False schema does not allow " + show(v) : show(v) + " is not of type " + s.type_text);
  }

  [[gnu::noinline]] bool check_keywords(const Node& s, const value& v, const Path& path, SchemaError* err) const {
    if (s.value_rules && !(s.int_bounds_only && within_int_bounds(s, v)) && !check_value(s, v, path, err)) {
      return false;
    }
    if (v.is_object()) {
      if (!check_object(s, v.get_object(), path, err)) return false;
    } else if (v.is_array()) {
      if (!check_array(s, v.get_array(), path, err)) return false;
    }
    return !s.applicators || check_applicators(s, v, path, err);
  }

  static bool within_int_bounds(const Node& s, const value& v) {
    if (v.is_int64()) return v.get_int64() >= s.low && v.get_int64() <= s.high;
    if (v.is_uint64()) return s.high == std::numeric_limits<std::int64_t>::max();
    return false;  // not an integer: check_value decides
  }

  // A schema of only types and integer bounds that v plainly satisfies:
  // the object walk then skips the call.
  static bool plainly_satisfies(const Leaf& t, const value& v) {
    if (!t.types || !has_type(t.types, v)) return false;
    if (t.only_type) return true;
    if (!t.plain_bounds) return false;
    if (v.is_int64()) return v.get_int64() >= t.low && v.get_int64() <= t.high;
    return v.is_uint64() && t.high == std::numeric_limits<std::int64_t>::max();
  }

  void index_leaves() {
    leaves.resize(nodes.size());
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const Node& t = nodes[k];
      bool plain = t.int_bounds_only && !t.applicators && t.properties.empty() &&
                   t.required.empty() && t.additional < 0 && t.items < 0 &&
                   t.prefix_items.empty() && !t.min_items && !t.max_items;
      leaves[k] = {t.constant ? std::uint8_t(0) : t.types, t.only_type, plain, t.low, t.high};
    }
  }

  // Records the error; always false, so a failing check can return it.
  [[gnu::cold, gnu::noinline]] static bool report(SchemaError& err, const Path& path, std::string message) {
    err = {path.pointer(), std::move(message)};
    return false;
  }

  // enum, const, and the bounds of numbers and strings.
  [[gnu::noinline]] bool check_value(const Node& s, const value& v, const Path& path, SchemaError* err) const {
    auto fail = [&](std::string message) { return err && report(*err, path, std::move(message)); };
    if (s.enum_values) {
      bool found = false;
      for (const auto& e : *s.enum_values) found = found || json_equal(e, v);
      if (!found) return fail(show(v) + " is not one of " + show(*s.enum_values));
    }
    if (s.const_value && !json_equal(*s.const_value, v)) return fail(show(*s.const_value) + " was expected");
    if (is_number(v)) {
      if (s.minimum && compare_numbers(v, *s.minimum) < 0) {
        return fail(show(v) + " is less than the minimum of " + show(*s.minimum));
      }
      if (s.maximum && compare_numbers(v, *s.maximum) > 0) {
        return fail(show(v) + " is greater than the maximum of " + show(*s.maximum));
      }
      if (s.exclusive_minimum && compare_numbers(v, *s.exclusive_minimum) <= 0) {
        return fail(show(v) + " is less than or equal to the minimum of " + show(*s.exclusive_minimum));
      }
      if (s.exclusive_maximum && compare_numbers(v, *s.exclusive_maximum) >= 0) {
        return fail(show(v) + " is greater than or equal to the maximum of " + show(*s.exclusive_maximum));
      }
    } else if (v.is_string()) {
      std::string_view text = v.get_string();
      if (s.min_length || s.max_length) {
        std::size_t len = code_points(text);
        if (s.min_length && len < *s.min_length) {
          return fail(show(v) + " is shorter than " + std::to_string(*s.min_length) + " character" +
                      (*s.min_length == 1 ? "" : "s"));
        }
        if (s.max_length && len > *s.max_length) {
          return fail(show(v) + " is longer than " + std::to_string(*s.max_length) + " character" +
                      (*s.max_length == 1 ? "" : "s"));
        }
      }
      if (s.pattern && !std::regex_search(text.begin(), text.end(), *s.pattern)) {
        return fail(show(v) + " does not match " + show(value(s.pattern_text)));
      }
    }
    return true;
  }

  // allOf, anyOf, oneOf, not and $ref.
  [[gnu::noinline]] bool check_applicators(const Node& s, const value& v, const Path& path,
                                           SchemaError* err) const {
    auto fail = [&](std::string message) { return err && report(*err, path, std::move(message)); };
    for (int sub : s.all_of) {
      if (!check(sub, v, path, err)) return false;
    }
    if (!s.any_of.empty()) {
      bool any = false;
      for (int sub : s.any_of) any = any || check(sub, v, path, nullptr);
      if (!any) {
        return fail(show(v) + " is not valid under any of the schemas listed in the 'anyOf' keyword");
      }
    }
    if (!s.one_of.empty()) {
      int matched = 0;
      for (int sub : s.one_of) matched += check(sub, v, path, nullptr) ? 1 : 0;
      if (matched == 0) {
        return fail(show(v) + " is not valid under any of the schemas listed in the 'oneOf' keyword");
      }
      if (matched > 1) {
        return fail(show(v) + " is valid under more than one of the schemas listed in the 'oneOf' keyword");
      }
    }
    if (s.not_schema >= 0 && check(s.not_schema, v, path, nullptr)) {
      return fail(show(*nodes[s.not_schema].source) + " is not allowed for " + show(v));
    }
    return s.ref < 0 || check(s.ref, v, path, err);
  }

  // A lookup by kind rather than a switch: the walk asks this of every value.
  static bool has_type(std::uint8_t types, const value& v) {
    // In boost::json::kind's order: null, bool, int64, uint64, double, string, array, object.
    static constexpr std::uint8_t kBitsOfKind[] = {kNull,    kBoolean, kInteger | kNumber, kInteger | kNumber,
                                                   kNumber,  kString,  kArray,             kObject};
    if (types & kBitsOfKind[static_cast<std::size_t>(v.kind())]) return true;
    return v.is_double() && (types & kInteger) && is_integer(v);
  }

  bool check_array(const Node& s, const boost::json::array& a, const Path& path, SchemaError* err) const {
    auto fail = [&](std::string message) {
      if (err) *err = {path.pointer(), std::move(message)};
      return false;
    };
    if (s.min_items && a.size() < *s.min_items) {
      return fail(show(a) + " has less than " + std::to_string(*s.min_items) + " item" +
                  (*s.min_items == 1 ? "" : "s"));
    }
    if (s.max_items && a.size() > *s.max_items) {
      return fail(show(a) + " has more than " + std::to_string(*s.max_items) + " item" +
                  (*s.max_items == 1 ? "" : "s"));
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      int sub = i < s.prefix_items.size() ? s.prefix_items[i] : s.items;
      if (sub < 0) continue;
      Path here{&path, {}, i, true};
      if (!check(sub, a[i], here, err)) return false;
    }
    return true;
  }

  // One pass over the members: each is checked against its property's or
  // the additional schema in the instance's order, then the first missing
  // required key (in the schema's order) is reported.
  bool check_object(const Node& s, const boost::json::object& o, const Path& path, SchemaError* err) const {
    auto fail = [&](std::string message) {
      if (err) *err = {path.pointer(), std::move(message)};
      return false;
    };
    std::uint64_t seen = 0;
    std::size_t unexpected = 0;
    if (!s.properties.empty() || s.additional >= 0) {
      for (const auto& m : o) {
        std::string_view key = m.key();
        const auto* p = find_slot(s, key);
        int sub = p ? p->node : s.additional;
        if (p && p->required_slot >= 0) seen |= std::uint64_t{1} << p->required_slot;
        if (sub < 0) continue;
        if (plainly_satisfies(leaves[static_cast<std::size_t>(sub)], m.value())) continue;
        if (!p && nodes[sub].constant == false) {
          if (!err) return false;
          ++unexpected;
          continue;
        }
        Path here{&path, key};
        if (!check(sub, m.value(), here, err)) return false;
      }
    }
    bool complete = s.required_all_named ? seen == (s.required.size() == 64 ? ~std::uint64_t{0}
                                                   : (std::uint64_t{1} << s.required.size()) - 1)
                                         : false;
    if (!complete) {
      for (const auto& r : s.required) {
        if (!o.contains(r)) return fail(show(value(r)) + " is a required property");
      }
    }
    if (unexpected) {
      std::string list;
      for (const auto& m : o) {
        if (find_slot(s, m.key())) continue;
        list += (list.empty() ? "'" : ", '") + std::string(m.key()) + "'";
      }
      return fail("Additional properties are not allowed (" + list +
                  (unexpected == 1 ? " was" : " were") + " unexpected)");
    }
    return true;
  }
};

SchemaValidator::SchemaValidator(std::unique_ptr<Compiled> c) : c_(std::move(c)) {}
SchemaValidator::SchemaValidator(SchemaValidator&&) noexcept = default;
SchemaValidator& SchemaValidator::operator=(SchemaValidator&&) noexcept = default;
SchemaValidator::~SchemaValidator() = default;

velmoran::Result<SchemaValidator> SchemaValidator::compile(const boost::json::value& schema) {
  auto c = std::make_unique<Compiled>();
  c->document = schema;
  c->nodes.reserve(64);
  auto root = c->compile(c->document, "");
  if (!root) return std::unexpected(root.error());
  c->index_leaves();
  return SchemaValidator(std::move(c));
}

[[gnu::hot]] bool SchemaValidator::is_valid(const boost::json::value& instance) const { return c_->passes(instance); }

// A failing instance is walked a second time, for the message: the passing
// walk, by far the common one, then builds no error and no path.
[[gnu::cold, gnu::noinline]] static SchemaError first_error(const SchemaValidator::Compiled& c,
                                                           const boost::json::value& instance) {
  SchemaError err;
  c.check(0, instance, Path{}, &err);
  return err;
}

std::optional<SchemaError> SchemaValidator::validate(const boost::json::value& instance) const {
  if (c_->passes(instance)) return std::nullopt;
  return first_error(*c_, instance);
}

}  // namespace quv::contract
