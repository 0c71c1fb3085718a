/*
 * Asks a compiled Rego program for one value, data.quv.policy.allow, and turns the answer into a
 * verdict. Loading compiles the modules and runs that query once with an empty tool name, so an
 * allow of the wrong type for that input is refused before use. Later calls build their input as
 * views, evaluate within the budget and map true to allowed, false or undefined to denied, and the
 * rest to failed.
 */
#include "driver/policy/rego.hpp"

#include <boost/json/object.hpp>

#include <array>

#include "driver/policy/rego_program.hpp"

namespace quv::policy {

using velmoran::Result;

namespace {

constexpr std::string_view kQuery = "data.quv.policy.allow";

// {"arguments": ..., "server": "quv-driver", "tool": ...}, viewing the
// tool's name and the arguments in place, without their internal members;
// both outlive the evaluation.
std::array<std::pair<std::string_view, rego::Value>, 3> input_for(std::string_view tool,
                                                                  const boost::json::value& arguments) {
  using rego::Value;
  return {{{"arguments", Value::json(arguments, true)}, {"server", Value::view("quv-driver")}, {"tool", Value::view(tool)}}};
}

std::string not_boolean(const rego::Value& v) {
  return std::string(kQuery) + " must evaluate to a boolean, got " + std::string(rego::kind_name(v.kind())) + " " +
         rego::render(v);
}

}  // namespace

Result<std::shared_ptr<const RegoPolicy>> validate_rego_policy(const std::vector<RegoModuleText>& modules,
                                                                const RegoBudget& budget) {
  auto program = rego::Program::compile(modules);
  if (!program) return std::unexpected(program.error());
  // Static because the input only views its arguments.
  static const boost::json::value kNoArguments = boost::json::object{};
  auto probe = (*program)->evaluate(kQuery, input_for("", kNoArguments), budget);
  if (!probe) return std::unexpected(std::move(probe.error()).context("failed to validate " + std::string(kQuery)));
  // An undefined allow passes here and becomes a denial when a call is judged.
  if (*probe && (*probe)->kind() != rego::Value::Kind::boolean) return velmoran::fail(not_boolean(**probe));
  return std::move(*program);
}

PolicyDecision evaluate_tool_policy(const RegoPolicy& policy, std::string_view tool, const boost::json::value& arguments,
                                    const RegoBudget& budget) {
  auto value = policy.evaluate(kQuery, input_for(tool, arguments), budget);
  if (!value) return PolicyDecision::fail(value.error().full());
  // Undefined counts as false. The type check follows, so a string such as "maybe" fails instead
  // of allowing.
  if (!*value || (*value)->is_false()) {
    return PolicyDecision::deny("tool '" + std::string(tool) + "' is not allowed by the Rego policy");
  }
  if ((*value)->kind() != rego::Value::Kind::boolean) return PolicyDecision::fail(not_boolean(**value));
  return PolicyDecision::allow();
}

}  // namespace quv::policy
