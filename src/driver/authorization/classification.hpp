#pragma once

// What a call touches, from its tool name and arguments alone: the ordered
// protected classes it must be admitted for, and its risk profile. Pure:
// no state, no locks, no failures.

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "driver/authorization/risk.hpp"

namespace quv::authorization {

using CallRiskProfile = contract::ToolRiskProfile;

// A call's protected classes, kept in place: no rule settles more than two,
// so a call's classes cost no allocation and copy as a few words.
template <class T>
class CallClasses {
 public:
  static constexpr std::size_t kCapacity = 2;

  [[nodiscard]] const T* begin() const { return items_.data(); }
  [[nodiscard]] const T* end() const { return items_.data() + size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // A class dropped would skip its gate: a rule that settles more fails the call.
  void push_back(T item) {
    if (size_ == kCapacity) throw std::length_error("a call settled more protected classes than it can hold");
    items_[size_++] = item;
  }

 private:
  std::array<T, kCapacity> items_{};
  std::uint8_t size_ = 0;
};

using ProtectedClasses = CallClasses<const ProtectedAdapter*>;

// A call's classes by their adapter ids, and its risk profile: what the
// engine keeps with the call. An unclassified call has no classes.
struct CallClassification {
  CallClasses<std::string_view> classes;  // in the order they are settled; no repeats
  CallRiskProfile profile;

  [[nodiscard]] bool has(std::string_view cls) const;
  // "r0" to "r4", or "unclassified".
  [[nodiscard]] std::string_view tier() const;
};

// One tool's classification with its name looked up once: a registry keeps
// one per tool, so a call settles only what its arguments decide, and a call
// of a tool whose arguments decide nothing settles nothing.
class ToolClassifier {
 public:
  enum class Rule : std::uint8_t;  // how the arguments refine the name's classification

  explicit ToolClassifier(std::string_view tool);
  // Rows of the class table, without repeats, in the order they are settled.
  [[nodiscard]] ProtectedClasses classes(const boost::json::value& arguments) const;
  // The risk map's profile, refined by the argument rules of the tools that have them.
  [[nodiscard]] CallRiskProfile profile(const boost::json::value& arguments) const;
  // Both, as the call keeps them.
  [[nodiscard]] CallClassification classify(const boost::json::value& arguments) const {
    return fixed_ ? *fixed_ : settle(arguments);
  }

 private:
  [[nodiscard]] CallClassification settle(const boost::json::value& arguments) const;

  Rule rule_;
  CallRiskProfile named_;  // the risk map's profile of the name alone
  // For a rule that reads no argument: what every call of the tool settles.
  std::optional<CallClassification> fixed_;
};

ProtectedClasses classify_protected_operation(std::string_view tool, const boost::json::value& arguments);
CallRiskProfile call_risk_profile(std::string_view tool, const boost::json::value& arguments);

}  // namespace quv::authorization
