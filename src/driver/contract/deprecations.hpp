#pragma once

// The tools on their way out: a listing entry says so, and so does every
// answer of one.

#include <string_view>

namespace quv::contract {

struct ToolDeprecation {
  std::string_view tool;
  std::string_view replacement;  // what to use instead
};

// The day after which the first release drops the deprecated tools.
inline constexpr std::string_view kDeprecationRemovalDay = "26 Nov 2026";

// None for a tool that is not deprecated.
const ToolDeprecation* deprecation_of(std::string_view tool);

}  // namespace quv::contract
