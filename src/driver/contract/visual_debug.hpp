#pragma once

// The diagnostic text form of a visual-parse failure, apart from its JSON
// form: the code by its enumerator's name, bare whatever width a format asks.

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "driver/contract/visual.hpp"

namespace quv::contract {

// "Timeout", "CaptureGenerationMismatch", ...
std::string_view visual_parse_error_code_debug_name(VisualParseErrorCode code);

// "VisualParseError { code: Timeout, message: \"...\", retryable: false,
// detail: None }".
std::string visual_parse_error_debug(const VisualParseError& error);

}  // namespace quv::contract

template <>
struct fmt::formatter<quv::contract::VisualParseErrorCode> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Context>
  auto format(quv::contract::VisualParseErrorCode code, Context& ctx) const {
    const auto name = quv::contract::visual_parse_error_code_debug_name(code);
    return std::copy(name.begin(), name.end(), ctx.out());
  }
};
