#include "driver/policy/rego.hpp"

#include <boost/json/object.hpp>

#include <array>

#include "base/fs.hpp"
#include "base/text.hpp"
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

Result<std::shared_ptr<const RegoPolicy>> compile_rego_policy(const std::vector<RegoModuleText>& modules,
                                                               const RegoBudget& budget) {
  std::vector<rego::SourceModule> sources;
  for (const auto& m : modules) sources.push_back({m.path, m.text});
  auto program = rego::Program::compile(sources);
  if (!program) return std::unexpected(program.error());
  static const boost::json::value kNoArguments = boost::json::object{};
  auto probe = (*program)->evaluate(kQuery, input_for("", kNoArguments), budget);
  if (!probe) return std::unexpected(std::move(probe.error()).context("failed to validate " + std::string(kQuery)));
  if (*probe && (*probe)->kind() != rego::Value::Kind::boolean) return velmoran::fail(not_boolean(**probe));
  return std::move(*program);
}

Result<std::shared_ptr<const RegoPolicy>> validate_rego_policy(const std::vector<std::filesystem::path>& files,
                                                                const RegoBudget& budget) {
  std::vector<RegoModuleText> modules;
  for (const auto& file : files) {
    const std::string shown = velmoran::text::lossy_utf8(file.native());
    auto read = velmoran::fs::read_file(file);
    if (!read || !*read) {
      velmoran::Error cause(!read ? (read.error().causes.empty() ? read.error().message : read.error().causes.back())
                                  : std::string("No such file or directory"));
      return std::unexpected(std::move(cause).context("failed to load Rego policy " + shown));
    }
    modules.push_back({shown, std::move(**read)});
  }
  return compile_rego_policy(modules, budget);
}

PolicyDecision evaluate_tool_policy(const RegoPolicy& policy, std::string_view tool, const boost::json::value& arguments,
                                    const RegoBudget& budget) {
  auto value = policy.evaluate(kQuery, input_for(tool, arguments), budget);
  if (!value) return PolicyDecision::fail(value.error().full());
  if (!*value || (*value)->is_false()) {
    return PolicyDecision::deny("tool '" + std::string(tool) + "' is not allowed by the Rego policy");
  }
  if ((*value)->kind() != rego::Value::Kind::boolean) return PolicyDecision::fail(not_boolean(**value));
  return PolicyDecision::allow();
}

}  // namespace quv::policy
