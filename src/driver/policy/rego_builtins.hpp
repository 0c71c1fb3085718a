#pragma once

// The built-in functions and operators of Rego policies. Arguments of the
// wrong kind, and faults such as a division by zero, leave the expression
// undefined rather than failing the call, as a policy's slips should.

#include <optional>
#include <span>
#include <string_view>

#include "driver/policy/rego_value.hpp"

namespace quv::policy::rego {

using BuiltinArgs = std::span<const Value* const>;

struct Builtin {
  std::string_view name;
  std::size_t arity;
  std::optional<Value> (*call)(BuiltinArgs args);
};

// The built-in of that name ("count", "regex.match"), or null.
const Builtin* find_builtin(std::string_view name);
[[nodiscard]] bool is_regex_match(const Builtin& builtin);

// `a <op> b` for +, -, *, / and % on numbers, and -, | and & on sets.
std::optional<Value> arithmetic(std::string_view op, const Value& a, const Value& b);

// A copy of the value at `path` inside `base` replaced by `v`, making the
// objects on the way (or replacing what is no object there).
Value with_path(const Value& base, std::span<const std::string> path, const Value& v);

}  // namespace quv::policy::rego
