#pragma once

// Rego modules compiled into one program, and its evaluation. A program is
// built once and never changed; an evaluation holds the input and all the
// state of one query, so any number run at once on one program.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "driver/policy/rego.hpp"
#include "driver/policy/rego_syntax.hpp"

namespace quv::policy::rego {

// The complete rule of one name in one package, from all its definitions.
struct RuleSet {
  std::string path;                   // "data.quv.policy.allow"
  std::vector<std::string> segments;  // {"quv", "policy", "allow"}
  Rule::Kind kind = Rule::Kind::complete;
  std::size_t arity = 0;  // a function's
  std::vector<const Rule*> definitions;
  const Rule* fallback = nullptr;  // its default
};

struct Namespace {
  std::vector<std::string> segments;  // its path under data
  std::map<std::string, std::unique_ptr<Namespace>, std::less<>> packages;
  std::map<std::string, int, std::less<>> rules;  // index into Program::rules
};

class Program {
 public:
  // Every module parsed, its names resolved and its bodies ordered so each
  // variable is bound before it is read; the first fault names its module
  // ("failed to load Rego policy <path>", caused by "line N: <what>").
  static velmoran::Result<std::shared_ptr<const Program>> compile(const std::vector<RegoModuleText>& modules);

  // The input document: an object given by its members, which is built only
  // when a policy reads the input whole.
  using InputMembers = std::span<const std::pair<std::string_view, Value>>;

  // The value at a path into data ("data.quv.policy.allow"), or none when it
  // is undefined; an evaluation error (budget, conflict) is the error.
  velmoran::Result<std::optional<Value>> evaluate(std::string_view path, InputMembers input,
                                                  const RegoBudget& budget) const;

  [[nodiscard]] const std::vector<RuleSet>& rules() const { return rules_; }
  [[nodiscard]] const Namespace& data() const { return root_; }
  // The variables of every rule together.
  [[nodiscard]] int slots() const { return slots_; }

 private:
  std::vector<Module> modules_;
  std::vector<RuleSet> rules_;
  Namespace root_;
  int slots_ = 0;
};

}  // namespace quv::policy::rego
