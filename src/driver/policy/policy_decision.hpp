#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quv::policy {

// One policy's answer to one call.
struct PolicyDecision {
  enum class Kind : std::uint8_t { allowed, denied, failed };
  Kind kind = Kind::allowed;
  std::string text;  // why, when not allowed

  static PolicyDecision allow() { return {}; }
  static PolicyDecision deny(std::string why) { return {Kind::denied, std::move(why)}; }
  static PolicyDecision fail(std::string why) { return {Kind::failed, std::move(why)}; }
  [[nodiscard]] bool allowed() const { return kind == Kind::allowed; }
};

}  // namespace quv::policy
