/*
 * Wraps an RE2 expression: compile() builds it and hands out a shared immutable Pattern, and
 * found_in() searches a text with it.
 */
#include "driver/policy/pattern.hpp"

#include <re2/re2.h>

namespace quv::policy {

Pattern::Pattern(std::string expression, std::unique_ptr<re2::RE2> re)
    : expression_(std::move(expression)), re_(std::move(re)) {}

// Defined here because the header merely declares RE2, and unique_ptr needs the full type to
// delete it.
Pattern::~Pattern() = default;

velmoran::Result<std::shared_ptr<const Pattern>> Pattern::compile(std::string_view expression) {
  re2::RE2::Options options;
  options.set_log_errors(false);  // the caller reports the message
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(expression.data(), expression.size()), options);
  if (!re->ok()) return velmoran::fail(re->error());
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<const Pattern>(new Pattern(std::string(expression), std::move(re)));
}

bool Pattern::found_in(std::string_view text) const {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace quv::policy
