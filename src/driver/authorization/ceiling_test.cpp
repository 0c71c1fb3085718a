// The ceiling the environment gives and the one a host's explicit options
// resolve to, each in a fresh process with just its row's variables.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "base/test_support.hpp"
#include "driver/authorization/ceiling.hpp"
#include "driver/authorization/environment_test_support.hpp"
#include "driver/policy/loading.hpp"

namespace quv::authorization {
namespace {

using testing::in_fresh_process;
using M = PermissionMode;

std::string shown(const policy::RuntimeAuthorizationCeiling& c) {
  std::string out = "modes";
  for (auto m : c.allowed_modes) out += " " + std::string(permission_mode_name(m));
  out += c.unrestricted_acknowledged ? ", acknowledged" : "";
  out += c.session_mode_delegation_enabled ? ", delegating" : "";
  out += c.user_policy_sha256 ? ", user " + c.user_policy_sha256->substr(0, 8) : "";
  out += c.managed_policy_sha256 ? ", managed " + c.managed_policy_sha256->substr(0, 8) : "";
  if (c.max_session_ttl) out += ", ttl " + std::to_string(c.max_session_ttl->seconds);
  if (c.max_idle_ttl) out += ", idle " + std::to_string(c.max_idle_ttl->seconds);
  return out;
}

std::string environment_ceiling(const testing::Environment& environment) {
  return in_fresh_process(environment, [] {
    auto built = build_environment_authorization();
    if (!built) return built.error().message;
    auto again = build_environment_authorization();
    auto cached = runtime_authorization_config();
    const bool fresh = (*again)->daemon_generation != (*built)->daemon_generation &&
                       (*cached)->daemon_generation != (*built)->daemon_generation &&
                       (*runtime_authorization_config())->daemon_generation == (*cached)->daemon_generation;
    return shown(**built) + (fresh ? "" : " (generation reused)");
  });
}

TEST(EnvironmentCeiling, TheStartupModeAloneBoundToThePolicies) {
  velmoran::test_support::TempDir dir;
  const std::string d = dir.path().string();
  std::ofstream(d + "/policy.yaml") << "allow: [click]\n";
  std::ofstream(d + "/broken.yaml") << "allow: 5\n";
  const std::string user_digest = in_fresh_process({{"QUV_DRIVER_POLICY_FILE", d + "/policy.yaml"}}, [] {
    return (*build_environment_authorization())->user_policy_sha256.value_or("").substr(0, 8);
  });
  ASSERT_EQ(user_digest.size(), 8u);
  struct Case {
    testing::Environment environment;
    std::string outcome;
  };
  const Case cases[] = {
      {{}, "modes standard"},
      {{{"QUV_DRIVER_PERMISSION_MODE", "autonomous"}}, "modes bounded"},
      {{{"QUV_DRIVER_PERMISSION_MODE", "yolo"}, {"QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS", "1"}},
       "modes unrestricted, acknowledged"},
      {{{"QUV_DRIVER_MANAGED_POLICY_FILE", d + "/policy.yaml"}}, "modes standard, managed " + user_digest},
      {{{"QUV_DRIVER_POLICY_FILE", d + "/policy.yaml"}, {"QUV_DRIVER_MANAGED_POLICY_FILE", d + "/policy.yaml"}},
       "modes standard, user " + user_digest + ", managed " + user_digest},
      {{{"QUV_DRIVER_PERMISSION_MODE", "never"}, {"QUV_DRIVER_POLICY_FILE", d + "/broken.yaml"}},
       "unknown permission mode 'never'; expected standard, bounded, or unrestricted"},
      // The user slot is read first: its failure wins over the managed one's.
      {{{"QUV_DRIVER_POLICY_FILE", d + "/absent.yaml"}, {"QUV_DRIVER_MANAGED_POLICY_FILE", d + "/broken.yaml"}},
       "configured permission policy path does not exist: " + d + "/absent.yaml"},
      {{{"QUV_DRIVER_POLICY_FILE", d + "/policy.yaml"}, {"QUV_DRIVER_MANAGED_POLICY_FILE", d + "/absent.yaml"}},
       "configured permission policy path does not exist: " + d + "/absent.yaml"},
  };
  for (const auto& c : cases) EXPECT_EQ(environment_ceiling(c.environment), c.outcome);
}

// Each policy slot is filled once, by whoever reads it first: the build
// reads the user slot first and leaves the managed one unread when the
// user's fails, and what it read stays when the variable changes.
TEST(EnvironmentCeiling, EachPolicySlotIsReadOnceUserFirst) {
  velmoran::test_support::TempDir dir;
  const std::string d = dir.path().string();
  std::ofstream(d + "/policy.yaml") << "allow: [click]\n";
  const auto slot_text = [](const policy::PolicySlot& slot) -> std::string {
    if (const auto* failed = std::get_if<policy::PolicyLoadFailed>(&slot)) return failed->text;
    return std::holds_alternative<policy::LoadedPolicy>(slot) ? "loaded" : "absent";
  };
  const auto built = [] {
    auto limits = policy::build_env_authorization_ceiling(PermissionMode::standard);
    return limits ? shown(*limits) : limits.error().message;
  };
  EXPECT_EQ(in_fresh_process({{"QUV_DRIVER_POLICY_FILE", d + "/absent.yaml"},
                              {"QUV_DRIVER_MANAGED_POLICY_FILE", d + "/policy.yaml"}},
                             [&] {
                               const std::string first = built();
                               ::setenv("QUV_DRIVER_MANAGED_POLICY_FILE", "", 1);
                               return first + " | managed " + slot_text(policy::managed_policy());
                             }),
            "configured permission policy path does not exist: " + d + "/absent.yaml | managed " +
                slot_text(policy::load_policy_path("", {})));
  EXPECT_EQ(in_fresh_process({{"QUV_DRIVER_POLICY_FILE", d + "/policy.yaml"}},
                             [&] {
                               const std::string first = built();
                               ::setenv("QUV_DRIVER_POLICY_FILE", (d + "/absent.yaml").c_str(), 1);
                               ::setenv("QUV_DRIVER_MANAGED_POLICY_FILE", (d + "/absent.yaml").c_str(), 1);
                               return first == built() ? "kept" : first + " then " + built();
                             }),
            "kept");
  // An empty value is a path, not an unset variable.
  EXPECT_EQ(in_fresh_process({{"QUV_DRIVER_POLICY_FILE", ""}}, built), slot_text(policy::load_policy_path("", {})));
}

TEST(EnvironmentCeiling, AFailureIsKeptForTheProcess) {
  EXPECT_EQ(in_fresh_process({{"QUV_DRIVER_PERMISSION_MODE", "later"}},
                             [] {
                               auto first = runtime_authorization_config();
                               ::setenv("QUV_DRIVER_PERMISSION_MODE", "standard", 1);
                               auto second = runtime_authorization_config();
                               return first.error().message + " | " + second.error().message;
                             }),
            "unknown permission mode 'later'; expected standard, bounded, or unrestricted | unknown permission mode "
            "'later'; expected standard, bounded, or unrestricted");
}

TEST(ExplicitCeiling, TheHostsOptionsMustAgreeWithTheTrustedEnvironment) {
  velmoran::test_support::TempDir dir;
  const std::string d = dir.path().string();
  std::ofstream(d + "/m.yaml") << "version: 3\nexpires_after: 1h\nidle_timeout: 5m\nallow: {tools: [click]}\n";
  std::filesystem::create_symlink(d + "/m.yaml", d + "/link.yaml");
  std::ofstream(d + "/other.yaml") << "version: 3\nallow: {tools: [click]}\n";
  std::ofstream(d + "/bad.yaml") << "version: 9\n";
  std::ofstream(d + "/broken_policy.yaml") << "deny: 5\n";
  const RuntimeAuthorizationOptions base{{M::standard, M::bounded, M::standard}, M::standard, {}, {}, false, 3600, 600};
  auto with = [&](auto change) {
    RuntimeAuthorizationOptions o = base;
    change(o);
    return o;
  };
  struct Case {
    testing::Environment environment;
    RuntimeAuthorizationOptions options;
    std::string outcome;
  };
  const Case cases[] = {
      {{}, base, "modes standard bounded, delegating, ttl 3600, idle 600"},
      {{}, with([](auto& o) { o.max_idle_ttl_seconds = 3600; }), "modes standard bounded, delegating, ttl 3600, idle 3600"},
      {{}, with([](auto& o) { o.max_idle_ttl_seconds = 3601; }),
       "runtime authorization ceiling TTLs must be non-zero and idle TTL cannot exceed session TTL"},
      {{}, with([](auto& o) { o.max_idle_ttl_seconds = 0; }),
       "runtime authorization ceiling TTLs must be non-zero and idle TTL cannot exceed session TTL"},
      {{}, with([](auto& o) { o.allowed_modes.clear(); }), "runtime authorization ceiling must allow at least one mode"},
      {{}, with([](auto& o) { o.allowed_modes.push_back(M::unrestricted); }),
       "unrestricted runtime ceiling requires trusted launch-time acknowledgement"},
      {{{"QUV_DRIVER_MANAGED_POLICY_FILE", d + "/broken_policy.yaml"}}, base,
       "configured policy is invalid: managed policy: failed to parse YAML policy " + d +
           "/broken_policy.yaml: data did not match any variant of untagged enum RawDeny at line 1 column 7"},
      {{{"QUV_DRIVER_PERMISSION_MODE", ""}}, base,
       "explicit runtime authorization conflicts with invalid compatibility environment: unknown permission mode ''; "
       "expected standard, bounded, or unrestricted"},
      {{{"QUV_DRIVER_PERMISSION_MODE", "bounded"}}, base,
       "explicit compatibility mode 'standard' conflicts with trusted environment mode 'bounded'"},
      {{{"QUV_DRIVER_DISABLE_UNRESTRICTED", " TRUE "}},
       with([](auto& o) {
         o.allowed_modes.push_back(M::unrestricted);
         o.unrestricted_acknowledged = true;
       }),
       "explicit runtime ceiling conflicts with managed configuration disabling unrestricted mode"},
      {{{"QUV_DRIVER_DISABLE_UNRESTRICTED", "enabled"}},
       with([](auto& o) {
         o.allowed_modes.push_back(M::unrestricted);
         o.unrestricted_acknowledged = true;
       }),
       "modes standard bounded unrestricted, acknowledged, delegating, ttl 3600, idle 600"},
      {{{"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", d + "/m.yaml"}}, base,
       "explicit runtime authorization conflicts with a compatibility capability-manifest environment value"},
      {{{"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", d + "/m.yaml"}, {"QUV_DRIVER_SESSION_POLICY_FILE", d + "/link.yaml"}},
       base, "capability manifest environment path conflicts with its deprecated session-policy alias"},
      {{{"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", d + "/m.yaml"}},
       with([&](auto& o) { o.compatibility_bounded_manifest_path = d + "/link.yaml"; }),
       "modes standard bounded, delegating, ttl 3600, idle 600, manifest 1 tools"},
      {{{"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", d + "/m.yaml"}},
       with([&](auto& o) { o.compatibility_capability_manifest_path = d + "/other.yaml"; }),
       "explicit compatibility capability manifest conflicts with the trusted environment path"},
      {{{"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", d + "/gone.yaml"}},
       with([&](auto& o) { o.compatibility_capability_manifest_path = d + "/m.yaml"; }),
       "canonicalize compatibility capability manifest " + d + "/gone.yaml: No such file or directory"},
      {{},
       with([&](auto& o) {
         o.compatibility_capability_manifest_path = d + "/m.yaml";
         o.compatibility_bounded_manifest_path = d + "/link.yaml";
       }),
       "compatibility capability manifest path conflicts with its deprecated bounded-manifest alias"},
      // Without an environment manifest the alias conflict comes after the
      // ceiling's own checks; with an approval, before them.
      {{},
       with([&](auto& o) {
         o.compatibility_capability_manifest_path = d + "/m.yaml";
         o.compatibility_bounded_manifest_path = d + "/link.yaml";
         o.allowed_modes.clear();
       }),
       "runtime authorization ceiling must allow at least one mode"},
      {{{"QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "yes"}},
       with([&](auto& o) {
         o.compatibility_capability_manifest_path = d + "/m.yaml";
         o.compatibility_bounded_manifest_path = d + "/link.yaml";
         o.allowed_modes.clear();
       }),
       "compatibility capability manifest path conflicts with its deprecated bounded-manifest alias"},
      {{{"QUV_DRIVER_SESSION_POLICY_APPROVED", "1"}}, base,
       "explicit runtime authorization conflicts with a compatibility capability-manifest approval"},
      {{}, with([&](auto& o) { o.compatibility_capability_manifest_path = d + "/bad.yaml"; }),
       "unsupported capability manifest version 9; expected 1, 2, or 3"},
  };
  for (const auto& c : cases) {
    const auto got = in_fresh_process(c.environment, [&] {
      auto r = resolve_runtime_authorization(c.options);
      if (!r) return r.error().message;
      std::string out = shown(*r->ceiling);
      if (r->compatibility_manifest) {
        out += ", manifest " + std::to_string(r->compatibility_manifest->allowed_tools.size()) + " tools";
      }
      return out;
    });
    EXPECT_EQ(got, c.outcome);
  }
}

}  // namespace
}  // namespace quv::authorization

namespace quv::authorization {
namespace {

TEST(DefaultCeiling, OneModeADayAnHourAndDelegation) {
  velmoran::test_support::TempDir dir;
  const std::string d = dir.path().string();
  std::ofstream(d + "/policy.yaml") << "allow: [click]\n";
  const std::string digest = in_fresh_process({{"QUV_DRIVER_POLICY_FILE", d + "/policy.yaml"}}, [] {
    return (*build_environment_authorization())->user_policy_sha256.value_or("").substr(0, 8);
  });
  struct Case {
    testing::Environment environment;
    M mode;
    bool acknowledged;
    std::string outcome;
  };
  const Case cases[] = {
      {{}, M::bounded, false, "modes bounded, delegating, ttl 86400, idle 3600"},
      {{}, M::unrestricted, true, "modes unrestricted, acknowledged, delegating, ttl 86400, idle 3600"},
      {{}, M::unrestricted, false, "unrestricted runtime ceiling requires trusted launch-time acknowledgement"},
      {{{"QUV_DRIVER_MANAGED_POLICY_FILE", d + "/policy.yaml"}}, M::standard, false,
       "modes standard, delegating, managed " + digest + ", ttl 86400, idle 3600"},
      // The user policy is taken first; its failure is the answer as it is.
      {{{"QUV_DRIVER_POLICY_FILE", d + "/absent.yaml"}, {"QUV_DRIVER_MANAGED_POLICY_FILE", d + "/absent2.yaml"}},
       M::standard, false, "configured permission policy path does not exist: " + d + "/absent.yaml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_fresh_process(c.environment,
                               [&] {
                                 auto r = default_authorization_ceiling(c.mode, c.acknowledged);
                                 return r ? shown(**r) : r.error().message;
                               }),
              c.outcome);
  }
}

}  // namespace
}  // namespace quv::authorization
