#include "driver/mcp/health_report.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "base/async_group.hpp"
#include "base/version.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/results.hpp"

namespace quv::mcp {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

constexpr std::string_view kDescription =
    "Single-call end-to-end driver diagnostics. One call answers what would otherwise take check_permissions, "
    "doctor, version, bundle attribution and the platform capability status stitched together: which build is "
    "running, whether this platform is supported, whether the session can act, and whether the accessibility and "
    "screen-capture layers answer.\n\n"
    "Permissions: on macOS the standalone QuvDriver is granted its permissions with `quv-driver permissions "
    "grant`; an embedded driver goes through its host's own permission flow. quv-driver owns the health model; "
    "consumers stay thin.\n\n"
    "Input (all optional): `include` runs only the named checks and wins over `skip`; `skip` leaves the named "
    "checks out. Names are the canonical check names below; unknown names are ignored.\n\n"
    "Canonical checks per platform. macOS: binary_version, platform_supported, session_active, bundle_identity, "
    "tcc_accessibility, tcc_screen_recording, ax_capability, screen_capture_capability, windowserver_connection. "
    "Windows: binary_version, platform_supported, session_active, ax_capability (via UIA), "
    "screen_capture_capability (via DXGI). Linux: binary_version, platform_supported, session_active, "
    "ax_capability (via AT-SPI), screen_capture_capability (via X11).\n\n"
    "Output: a one-screen text summary and structuredContent {schema_version:\"1\", driver_version, platform, "
    "overall, build:{version, git_sha, exe_sha256}, checks:[{name, status:\"pass\"|\"fail\"|\"skip\", message, "
    "hint?, data?}]}, the checks in the platform's report order; a check left out by the filters is reported as "
    "skipped.\n\n"
    "overall: \"failed\" when a core check (binary_version, platform_supported, session_active) fails; else "
    "\"degraded\" when any check fails; else \"ok\". Skipped checks never count. The call itself never reports "
    "an error: a failing platform shows in overall and in the rows.\n\n"
    "Stability: schema_version \"1\" is the contract. Breaking changes will be schema_version \"2\"; new check "
    "names are not breaking, so consumers must tolerate names they do not know.";

std::set<std::string, std::less<>> name_set(const object& arguments, std::string_view key) {
  std::set<std::string, std::less<>> out;
  const value* v = arguments.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->get_array()) {
    if (item.is_string()) out.emplace(item.get_string());
  }
  return out;
}

std::string_view status_word(CheckStatus s) {
  switch (s) {
    case CheckStatus::pass: return "pass";
    case CheckStatus::fail: return "fail";
    case CheckStatus::skip: return "skip";
  }
  return "skip";
}

std::string_view status_mark(CheckStatus s) {
  switch (s) {
    case CheckStatus::pass: return "\xE2\x9C\x85";
    case CheckStatus::fail: return "\xE2\x9D\x8C";
    case CheckStatus::skip: return "\xE2\x8F\xAD";
  }
  return "";
}

std::string_view verdict_mark(std::string_view overall) {
  if (overall == "ok") return "\xE2\x9C\x85";
  if (overall == "degraded") return "\xE2\x9A\xA0\xEF\xB8\x8F";
  return "\xE2\x9D\x8C";
}

bool is_core(std::string_view name) {
  return name == "binary_version" || name == "platform_supported" || name == "session_active";
}

asio::awaitable<CheckResult> one_check(std::shared_ptr<HealthPlatform> platform, std::string name, bool selected) {
  if (!selected) co_return CheckResult{std::move(name), CheckStatus::skip, "Skipped by include/skip filter.", {}, {}};
  co_return co_await platform->run_check(std::move(name));
}

}  // namespace

value check_result_json(const CheckResult& check) {
  object out{{"message", check.message}, {"name", check.name}, {"status", status_word(check.status)}};
  if (check.hint) out["hint"] = *check.hint;
  if (check.data) {
    object data;
    const auto put = [&](std::string_view key, const auto& field) {
      if (field) data[key] = *field;
    };
    put("architecture", check.data->architecture);
    put("bundle_identifier", check.data->bundle_identifier);
    put("configured_bundle_identifier", check.data->configured_bundle_identifier);
    put("display_count", check.data->display_count);
    put("error_detail", check.data->error_detail);
    put("executable_path", check.data->executable_path);
    put("identity_source", check.data->identity_source);
    put("os_version", check.data->os_version);
    put("parent_process_id", check.data->parent_process_id);
    out["data"] = std::move(data);
  }
  return out;
}

namespace {

// The input's table, for its schema; invoke reads the lists itself.
struct HealthReportInput {
  std::optional<std::vector<std::string>> include, skip;
  static constexpr std::string_view json_name = "HealthReportInput";
  static constexpr auto json_rules = contract::kClosedRules;
  static constexpr auto json_fields = std::tuple{
      contract::optional("include", &HealthReportInput::include)
          .describe("Only run these checks (canonical names). Wins over `skip`."),
      contract::optional("skip", &HealthReportInput::skip)
          .describe("Skip these checks (canonical names). Ignored when `include` is set.")};
};

}  // namespace

std::string_view health_verdict(const std::vector<CheckResult>& checks) {
  bool failed = false;
  for (const auto& c : checks) {
    if (c.status != CheckStatus::fail) continue;
    if (is_core(c.name)) return "failed";
    failed = true;
  }
  return failed ? "degraded" : "ok";
}

HealthReportTool::HealthReportTool(std::shared_ptr<HealthPlatform> platform) : platform_(std::move(platform)) {
  descriptor_.name = "health_report";
  descriptor_.description = std::string(kDescription);
  descriptor_.input_schema = contract::input_schema_for<HealthReportInput>(false, contract::EmptyRequired::left_out);
  descriptor_.annotations = {.read_only = true, .destructive = false, .idempotent = true, .open_world = false};
}

asio::awaitable<engine::ToolResult> HealthReportTool::invoke(const engine::CallScope&, value arguments) const {
  static const object no_arguments;
  const object& args = arguments.is_object() ? arguments.get_object() : no_arguments;
  const auto include = name_set(args, "include");
  const auto skip = name_set(args, "skip");
  const auto& names = platform_->check_names();
  const auto selected = [&](const std::string& name) {
    if (!include.empty()) return include.contains(name);
    return !skip.contains(name);
  };

  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, one_check(platform_, std::string(), true), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(names.size());
  for (const auto& name : names) ops.push_back(asio::co_spawn(ex, one_check(platform_, name, selected(name)), asio::deferred));
  auto [order, failures, results] = co_await velmoran::async::wait_group(asio::experimental::make_parallel_group(std::move(ops)),
                                                                asio::experimental::wait_for_all());
  std::vector<CheckResult> checks;
  checks.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (failures[i]) {
      checks.push_back({names[i], CheckStatus::fail, "The check could not run.", std::nullopt, std::nullopt});
    } else {
      checks.push_back(std::move(results[i]));
    }
  }

  const std::string_view overall = health_verdict(checks);
  const std::string version(velmoran::kDriverVersion);
  std::string summary = std::string(verdict_mark(overall)) + " quv-driver " + version + " on " +
                        std::string(platform_->platform_name()) + " \xE2\x80\x94 " + std::string(overall);
  array rows;
  for (const auto& c : checks) {
    summary += "\n  " + std::string(status_mark(c.status)) + " " + c.name + ": " + c.message;
    rows.push_back(check_result_json(c));
  }
  engine::ToolResult result = engine::text_tool_result(std::move(summary));
  result.structured = object{{"build", contract::build_info_json(contract::build_info())},
                             {"checks", std::move(rows)},
                             {"driver_version", version},
                             {"overall", overall},
                             {"platform", platform_->platform_name()},
                             {"schema_version", "1"}};
  co_return result;
}

}  // namespace quv::mcp
