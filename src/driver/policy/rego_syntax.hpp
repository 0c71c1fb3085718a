#pragma once

// Rego modules as written: the parser's tree, before names are resolved.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "driver/policy/rego_value.hpp"

namespace quv::policy {
class Pattern;
}

namespace quv::policy::rego {

struct Body;
struct Builtin;

struct Term {
  enum class Kind : std::uint8_t {
    scalar,        // value
    var,           // name
    ref,           // args: the head, then each segment (".name" is a string scalar)
    call,          // name (dotted), args
    array,         // args
    set,           // args
    object,        // args: key, value, key, value...
    array_compr,   // args[0] the element, body
    set_compr,     // args[0] the element, body
    object_compr,  // args[0] the key, args[1] the value, body
    compare,       // name the operator (builtin its index in ==, !=, <, <=, >, >=), args: left, right
    member,        // args: element, collection ("x in xs")
    arith,         // name the operator (+, -, *, /, %, |, &), args: left, right
  };
  Kind kind = Kind::scalar;
  int line = 0;
  Value value;
  std::string name;
  std::vector<std::unique_ptr<Term>> args;
  std::unique_ptr<Body> body;

  // Filled in when names are resolved.
  enum class Role : std::uint8_t { unresolved, local, input, data, rule };
  Role role = Role::unresolved;
  int slot = -1;     // a local's place in its rule's frame
  int rule = -1;     // a rule's index in the program; a call's function of the policy
  int builtin = -1;  // a comparison's operator
  const Builtin* function = nullptr;       // a call's built-in
  std::shared_ptr<const Pattern> pattern;  // regex.match's constant expression
};
using TermPtr = std::unique_ptr<Term>;

// `with <target> as <value>`: the target a reference into input or data.
struct With {
  int line = 0;
  TermPtr target, value;
  std::vector<std::string> path;  // the target's segments after input or data
  bool data = false;
};

struct Literal {
  enum class Kind : std::uint8_t {
    expr,      // left
    negated,   // not left
    assign,    // left := right (left a variable)
    unify,     // left = right
    some,      // some names...
    some_in,   // some [key,] value in right; names holds them
    every,     // every [key,] value in right { body }
  };
  Kind kind = Kind::expr;
  int line = 0;
  TermPtr left, right;
  std::vector<TermPtr> vars;  // some, some_in, every: the variables, as var terms
  std::unique_ptr<Body> body;
  std::vector<With> withs;

  // How a unification runs, chosen when the body is ordered: a side with
  // variables still unbound is matched against the other's value.
  enum class Unify : std::uint8_t { compare, bind_left, bind_right, match_left, match_right };
  Unify unify = Unify::compare;
};

struct Body {
  std::vector<Literal> literals;
};

struct Rule {
  // complete: name := value; partial_set: name contains key; partial_object:
  // name[key] := value; function: name(params) := value.
  enum class Kind : std::uint8_t { complete, partial_set, partial_object, function };
  Kind kind = Kind::complete;
  int line = 0;
  std::string name;
  bool is_default = false;
  TermPtr key;                 // a partial rule's member or key
  TermPtr value;               // none: true
  std::vector<TermPtr> params;  // a function's
  std::unique_ptr<Body> body;  // none: the rule holds unconditionally
  std::unique_ptr<Rule> otherwise;  // its `else`, tried when the body does not hold
  int frame_size = 0;          // filled in when names are resolved
  int frame_offset = 0;        // where its variables start in an evaluation's slots
};

struct Module {
  std::vector<std::string> package;
  std::vector<Rule> rules;
};

std::string_view rule_kind_name(Rule::Kind kind);

// The module, or the first fault: "line N: <what>".
velmoran::Result<Module> parse_module(std::string_view text);

}  // namespace quv::policy::rego
