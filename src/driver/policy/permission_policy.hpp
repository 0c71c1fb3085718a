#pragma once

// The managed and user permission policies: what an administrator and a user
// allow the driver to run, and with which arguments. One check decides every
// call (the engine's policy stage, the daemon's and the MCP front end's
// permission checks); the tool listing asks the same policies which tools
// to show.

#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quv::policy {

// What one argument of an allowed call must be. A constraint with no kind
// only asks that the argument is present (unless optional).
struct ArgumentConstraint {
  bool optional = false;
  std::optional<boost::json::value> equals;
  std::optional<std::vector<boost::json::value>> one_of;
  std::optional<std::string> prefix;  // the argument is a string beginning with it
};

struct AllowRule {
  std::string tool;
  std::map<std::string, ArgumentConstraint> constraints;  // by argument name
};

// A YAML policy compiled into its lists; denial wins over an allowance.
struct YamlPolicy {
  std::set<std::string, std::less<>> denied;
  std::set<std::string, std::less<>> allowed;
  std::vector<AllowRule> rules;  // in file order
};

struct PolicyVerdict {
  enum class Kind : std::uint8_t { allowed, denied, failed };
  Kind kind = Kind::allowed;
  std::string message;
};

// A policy evaluated per call (Rego): the evaluator of the policy
// language sits behind this interface.
class EvaluatedPolicy {
 public:
  virtual ~EvaluatedPolicy() = default;
  [[nodiscard]] virtual PolicyVerdict evaluate(std::string_view tool,
                                               const boost::json::value& arguments) const = 0;
};

struct PolicyNotConfigured {};
struct PolicyFailedToLoad {
  std::string error;
};
using PermissionPolicy =
    std::variant<PolicyNotConfigured, PolicyFailedToLoad, YamlPolicy, std::shared_ptr<const EvaluatedPolicy>>;

struct PolicySlots {
  PermissionPolicy managed = PolicyNotConfigured{};
  PermissionPolicy user = PolicyNotConfigured{};
};

// Why a call is not allowed; `display()` is the text the caller shows.
struct PolicyError {
  enum class Kind : std::uint8_t { denied, evaluation_failed, unavailable };
  Kind kind;
  std::string message;
  [[nodiscard]] std::string display() const;
};

// The name a policy decides on: "run_actions" is "run_steps" and
// "type_text_chars" is "type_text"; any other name is its own.
std::string_view policy_tool_name(std::string_view tool);

// Compiles YAML policy text (UTF-8, or UTF-16 with a byte-order mark):
// the compiled lists, or the error text.
std::variant<YamlPolicy, std::string> compile_yaml_policy(std::string_view text);

// Satisfied (none) or why not, beginning "argument '".
std::optional<std::string> check_argument_constraint(const ArgumentConstraint& constraint, std::string_view name,
                                                     const boost::json::value& value);

// Reads the file a path names: a ".rego" file is a Rego policy, anything
// else YAML. Never fails: a file that cannot be read or compiled is a
// policy that failed to load.
PermissionPolicy load_permission_policy_file(const std::string& path);

// The two policies of this process, loaded on first use from the files
// QUV_DRIVER_MANAGED_POLICY_FILE and QUV_DRIVER_POLICY_FILE name, then kept.
const PolicySlots& process_policies();

// Whether both policies allow the call: none, or why not.
std::optional<PolicyError> check_tool_policies(const PolicySlots& slots, std::string_view tool,
                                               const boost::json::value& arguments);

// Whether a policy shows a tool (by its policy name) in the tool listing: a
// YAML policy lists what it denies not and allows or has a rule for, an
// evaluated one what it allows with no arguments; a failed one lists nothing.
bool policy_lists_tool(const PermissionPolicy& policy, std::string_view tool);

}  // namespace quv::policy
