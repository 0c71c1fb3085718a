#pragma once

// The values Rego policies compute with: null, booleans, numbers, strings,
// arrays, objects (any value as key) and sets. A value either owns what it
// holds (shared, never changed) or views a JSON document that outlives it,
// which is how an evaluation reads its input without copying the call's
// arguments.

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quv::policy::rego {

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object, set };

  Value() = default;
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value number(double d);
  static Value string(std::string text);
  // A string that outlives the value, not copied.
  static Value view(std::string_view text);
  static Value array(std::vector<Value> items);
  static Value set(std::vector<Value> items);                         // sorted, duplicates dropped
  static Value object(std::vector<std::pair<Value, Value>> members);  // sorted; keys must differ
  // A view of a JSON value; with `hide_internal`, an object's members whose
  // names begin with "_" are not there (its nested objects keep theirs).
  static Value json(const boost::json::value& v, bool hide_internal = false);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_false() const { return kind_ == Kind::boolean && !b_; }
  [[nodiscard]] bool as_bool() const { return b_; }
  [[nodiscard]] bool is_integer() const { return integral_; }
  [[nodiscard]] std::int64_t as_integer() const { return i_; }
  [[nodiscard]] double as_double() const { return integral_ ? static_cast<double>(i_) : d_; }
  [[nodiscard]] std::string_view as_string() const { return text_; }

  // Elements of an array, set or object, characters of nothing else.
  [[nodiscard]] std::size_t size() const;
  // An array's element by index, an object's value by key, a set's member.
  [[nodiscard]] std::optional<Value> get(const Value& key) const;
  // Whether a set holds the value.
  [[nodiscard]] bool has(const Value& member) const;
  // Calls f(key, value) for each element (arrays: index and element; objects:
  // key and value; sets: member twice) until it returns true; whether it did.
  template <class F>
  bool each(F&& f) const;

 private:
  struct Owned {
    std::string text;
    std::vector<Value> items;                         // arrays, sets
    std::vector<std::pair<Value, Value>> members;     // objects, by key
  };
  friend int compare(const Value& a, const Value& b);

  [[nodiscard]] bool json_view() const { return view_; }
  [[nodiscard]] bool hidden(std::string_view key) const { return hide_internal_ && key.starts_with('_'); }

  Kind kind_ = Kind::null;
  bool b_ = false;
  bool integral_ = false;
  bool hide_internal_ = false;
  bool view_ = false;  // a viewed array or object, in json_
  union {
    std::int64_t i_ = 0;
    double d_;
    const boost::json::value* json_;
  };
  std::string_view text_;  // a string's characters (owned or viewed)
  std::shared_ptr<const Owned> owned_;
};

// The total order of values: kinds in the order above, numbers by value
// (1 and 1.0 are equal), strings by bytes, collections element by element.
int compare(const Value& a, const Value& b);
inline bool operator==(const Value& a, const Value& b) { return compare(a, b) == 0; }
inline bool operator<(const Value& a, const Value& b) { return compare(a, b) < 0; }

std::string_view kind_name(Value::Kind kind);
// The elements of an array or set, the values of an object, in order.
std::vector<Value> elements(const Value& v);
// One line naming the value as a policy author writes it, cut short past
// `limit` bytes.
std::string render(const Value& v, std::size_t limit = 200);

template <class F>
bool Value::each(F&& f) const {
  switch (kind_) {
    case Kind::array:
      if (json_view()) {
        const auto& a = json_->get_array();
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (f(Value::integer(static_cast<std::int64_t>(i)), Value::json(a[i]))) return true;
        }
        return false;
      }
      for (std::size_t i = 0; i < owned_->items.size(); ++i) {
        if (f(Value::integer(static_cast<std::int64_t>(i)), owned_->items[i])) return true;
      }
      return false;
    case Kind::set:
      for (const auto& item : owned_->items) {
        if (f(item, item)) return true;
      }
      return false;
    case Kind::object:
      if (json_view()) {
        for (const auto& member : json_->get_object()) {
          if (hidden(member.key())) continue;
          if (f(Value::view(member.key()), Value::json(member.value()))) return true;
        }
        return false;
      }
      for (const auto& [key, value] : owned_->members) {
        if (f(key, value)) return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace quv::policy::rego
