#pragma once

// Regular expressions of policies: RE2's Perl-like syntax without
// look-around or back-references, matched in time linear in the text, so
// no argument an agent sends can stall a decision.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace re2 {
class RE2;
}

namespace quv::policy {

class Pattern {
 public:
  // The compiled expression, or the compiler's message.
  static velmoran::Result<std::shared_ptr<const Pattern>> compile(std::string_view expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Whether the expression matches anywhere in the text; anchors in it
  // decide about whole-text matches.
  [[nodiscard]] bool found_in(std::string_view text) const;
  [[nodiscard]] const std::string& expression() const { return expression_; }

 private:
  Pattern(std::string expression, std::unique_ptr<re2::RE2> re);
  std::string expression_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace quv::policy
