// The permission mode's reading, and the trusted-startup rules each in a
// fresh process whose environment holds just that row's variables.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/test_support.hpp"
#include "driver/authorization/environment_test_support.hpp"
#include "driver/authorization/permission.hpp"

namespace quv::authorization {
namespace {

using testing::in_fresh_process;

// Calls the pure reader directly, so no environment or fresh process is needed. The mode word must
// match exactly, while the bypass is trimmed and lower-cased before it is compared.
TEST(PermissionModes, TheModeAndTheBypassAreReadExactly) {
  // Folds both outcomes into one string, the mode's name or the error's message, so a single
  // comparison covers success and failure.
  auto mode_of = [](std::optional<std::string_view> mode, std::optional<std::string_view> bypass) -> std::string {
    auto r = read_permission_mode(mode, bypass);
    return r ? std::string(permission_mode_name(*r)) : r.error().message();
  };
  const std::string needs_bypass =
      "permission mode unrestricted requires --dangerously-bypass-approvals at trusted daemon startup";
  const std::string bypass_elsewhere =
      "--dangerously-bypass-approvals cannot be combined with a non-unrestricted --permission-mode";
  EXPECT_EQ(mode_of({}, {}), "standard");
  EXPECT_EQ(mode_of("autonomous", "off"), "bounded");
  EXPECT_EQ(mode_of("yolo", " TRUE "), "unrestricted");
  EXPECT_EQ(mode_of("unrestricted", "\tYes\n"), "unrestricted");
  // "2" is not one of the truthy words, so the bypass counts as not given and the result equals
  // that of the next line, where it is absent.
  EXPECT_EQ(mode_of("yolo", "2"), needs_bypass);
  EXPECT_EQ(mode_of("unrestricted", {}), needs_bypass);
  // An absent mode reads as standard, which refuses a truthy bypass.
  EXPECT_EQ(mode_of({}, "1"), bypass_elsewhere);
  EXPECT_EQ(mode_of("bounded", "on"), bypass_elsewhere);
  // The bypass is truthy as well, but the unknown mode is reported first.
  EXPECT_EQ(mode_of("Standard", "1"), "unknown permission mode 'Standard'; expected standard, bounded, or unrestricted");
  EXPECT_EQ(mode_of(" standard", {}), "unknown permission mode ' standard'; expected standard, bounded, or unrestricted");
  // Empty is not the same as absent: it is looked up as a word and matches none.
  EXPECT_EQ(mode_of("", {}), "unknown permission mode ''; expected standard, bounded, or unrestricted");
  for (auto [value, on] : {std::pair{"1", true}, {" on", true}, {"YES", true}, {"True ", true}, {"0", false},
                           {"enabled", false}, {"", false}, {"2", false}, {"y", false}}) {
    EXPECT_EQ(truthy(value), on) << value;
  }
}

// The startup check as a serving entry point runs it: "ok <mode>" and what
// it wrote to standard error, or the first failing rule's text.
std::string startup(const testing::Environment& environment) {
  // The mode is stored in a static on its first read, so a second environment tested in the same
  // process would still see the first one's mode.
  return in_fresh_process(environment, [] {
    char* warned = nullptr;
    std::size_t size = 0;
    std::FILE* warnings = ::open_memstream(&warned, &size);
    auto started = start_trusted();
    // The warning is written only after a successful start, so a refused row's outcome is the
    // rule's text alone.
    if (started) warn_if_unrestricted(*started, warnings);
    // open_memstream brings the buffer pointer and size up to date on a flush or close, so the
    // stream must be closed before either is used below.
    std::fclose(warnings);
    std::string out = started ? "ok " + std::string(permission_mode_name(*started)) : started.error().message;
    // A start that wrote nothing has size 0 and gets no separator; this is how the plain "ok
    // standard" rows also prove that no warning was given.
    if (size) out += " | " + std::string(warned, size);
    // The buffer was allocated by open_memstream and belongs to the caller once the stream is
    // closed.
    std::free(warned);
    return out;
  });
}

// Each environment gives either a start or the text of one rule. Rows that break more than one
// rule pin the order of the checks.
TEST(TrustedStartup, EachRowNamesItsFirstFailingRule) {
  velmoran::test_support::TempDir dir;
  const std::string d = dir.path().string();
  // The four files differ in one respect each: this one has both lifetimes, idle_only lacks
  // expires_after, broken has no allowed tools, and the policy file has an unknown field on its
  // second line.
  std::ofstream(d + "/lasting.yaml") << "version: 3\nexpires_after: 1h\nidle_timeout: 10m\nallow: {tools: [click]}\n";
  std::ofstream(d + "/idle_only.yaml") << "version: 3\nidle_timeout: 10m\nallow: {tools: [click]}\n";
  std::ofstream(d + "/broken.yaml") << "version: 3\n";
  std::ofstream(d + "/policy.yaml") << "allow: [click]\nwhat: 1\n";
  // The separator comes from the startup helper, and the line feed from the one written after the
  // danger text.
  const std::string danger = " | " + std::string(kUnrestrictedDanger) + "\n";
  struct Case {
    testing::Environment environment;
    std::string outcome;
  };
  // Some rows work as pairs. The idle_only manifest is refused in bounded mode but starts in
  // standard mode. The mode "nope" is invalid too, yet the policy failure is what gets reported,
  // which shows that policies are checked before the mode. With both manifest variables set and an
  // approval given, the approval rule passes and the conflict appears only when the manifest is
  // loaded.
  const Case cases[] = {
      {{}, "ok standard"},
      {{{"QUV_DRIVER_PERMISSION_MODE", "Standard"}},
       "unknown permission mode 'Standard'; expected standard, bounded, or unrestricted"},
      {{{"QUV_DRIVER_PERMISSION_MODE", " standard"}},
       "unknown permission mode ' standard'; expected standard, bounded, or unrestricted"},
      {{{"QUV_DRIVER_PERMISSION_MODE", "yolo"}, {"QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS", " TRUE "}},
       "ok unrestricted" + danger},
      {{{"QUV_DRIVER_PERMISSION_MODE", "yolo"}, {"QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS", "2"}},
       "permission mode unrestricted requires --dangerously-bypass-approvals at trusted daemon startup"},
      {{{"QUV_DRIVER_PERMISSION_MODE", "unrestricted"},
        {"QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS", "1"},
        {"QUV_DRIVER_DISABLE_UNRESTRICTED", " Yes "}},
       "permission mode unrestricted is disabled by managed startup configuration"},
      {{{"QUV_DRIVER_PERMISSION_MODE", "unrestricted"},
        {"QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS", "1"},
        {"QUV_DRIVER_DISABLE_UNRESTRICTED", "no"}},
       "ok unrestricted" + danger},
      {{{"QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "1"}},
       "--approve-capability-manifest requires --capability-manifest <path>"},
      {{{"QUV_DRIVER_PERMISSION_MODE", "autonomous"}},
       "permission mode bounded requires --capability-manifest <path> at trusted daemon startup"},
      {{{"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", d + "/lasting.yaml"}},
       "a configured capability manifest requires --approve-capability-manifest at trusted daemon startup"},
      // An empty path is still a configured manifest.
      {{{"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", ""}, {"QUV_DRIVER_PERMISSION_MODE", "bounded"}},
       "a configured capability manifest requires --approve-capability-manifest at trusted daemon startup"},
      {{{"QUV_DRIVER_SESSION_POLICY_FILE", d + "/lasting.yaml"}, {"QUV_DRIVER_PERMISSION_MODE", "unrestricted"},
        {"QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS", "1"}},
       "a configured capability manifest requires --approve-capability-manifest at trusted daemon startup"},
      {{{"QUV_DRIVER_PERMISSION_MODE", "bounded"},
        {"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", d + "/idle_only.yaml"},
        {"QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "true"}},
       "bounded mode requires capability manifest expires_after and idle_timeout"},
      {{{"QUV_DRIVER_PERMISSION_MODE", "bounded"},
        {"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", d + "/lasting.yaml"},
        {"QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "true"}},
       "ok bounded"},
      {{{"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", d + "/idle_only.yaml"},
        {"QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "1"}},
       "ok standard"},
      {{{"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", d + "/broken.yaml"}, {"QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "1"}},
       "capability manifest allow.tools must not be empty"},
      {{{"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", d + "/lasting.yaml"},
        {"QUV_DRIVER_SESSION_POLICY_FILE", d + "/idle_only.yaml"},
        {"QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "1"}},
       "QUV_DRIVER_CAPABILITY_MANIFEST_FILE conflicts with deprecated QUV_DRIVER_SESSION_POLICY_FILE"},
      // Only the deprecated names, still honoured.
      {{{"QUV_DRIVER_SESSION_POLICY_FILE", d + "/lasting.yaml"}, {"QUV_DRIVER_SESSION_POLICY_APPROVED", "yes"}},
       "ok standard"},
      {{{"QUV_DRIVER_SESSION_POLICY_FILE", d + "/lasting.yaml"}},
       "a configured capability manifest requires --approve-capability-manifest at trusted daemon startup"},
      // A false approval under the new name does not hide a true one under the old.
      {{{"QUV_DRIVER_SESSION_POLICY_FILE", d + "/lasting.yaml"},
        {"QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "0"},
        {"QUV_DRIVER_SESSION_POLICY_APPROVED", " On"}},
       "ok standard"},
      // A mode that is not UTF-8 counts as unset.
      {{{"QUV_DRIVER_PERMISSION_MODE", "bounded\xff"}}, "ok standard"},
      // The policies come first, the managed one before the user's.
      {{{"QUV_DRIVER_PERMISSION_MODE", "nope"},
        {"QUV_DRIVER_POLICY_FILE", d + "/policy.yaml"},
        {"QUV_DRIVER_MANAGED_POLICY_FILE", d + "/absent.yaml"}},
       "managed policy: configured permission policy path does not exist: " + d + "/absent.yaml"},
      {{{"QUV_DRIVER_PERMISSION_MODE", "nope"}, {"QUV_DRIVER_POLICY_FILE", d + "/policy.yaml"}},
       "user policy: failed to parse YAML policy " + d +
           "/policy.yaml: unknown field `what`, expected `allow` or `deny` at line 2 column 1"},
  };
  for (const auto& c : cases) {
    // Rebuilds the row's variables as text, so that a failure shows which environment caused it.
    std::string shown;
    for (const auto& [name, value] : c.environment) shown += std::string(name) + "=" + value + " ";
    EXPECT_EQ(startup(c.environment), c.outcome) << shown;
  }
}

// Runs flags and inherited variables together through the same path as the serve command: apply
// the flags, then start.
TEST(TrustedStartup, ServeFlagsWinOverInheritedVariables) {
  velmoran::test_support::TempDir dir;
  const std::string manifest = dir.path().string() + "/m.yaml";
  // Both lifetimes are present because the bounded cases below would otherwise be refused for the
  // manifest rather than for the rule under test.
  std::ofstream(manifest) << "version: 3\nexpires_after: 1h\nidle_timeout: 10m\nallow: {tools: [click]}\n";
  auto served = [](const testing::Environment& inherited, ServeAuthorizationFlags flags) {
    return in_fresh_process(inherited, [flags] {
      // Must come before the start, which reads the mode for the first time and keeps it.
      apply_serve_authorization_flags(flags);
      auto started = start_trusted();
      return started ? std::string(permission_mode_name(*started)) : started.error().message;
    });
  };
  // With no mode given or inherited, the bypass sets both variables, so the pair agrees and the
  // start succeeds.
  EXPECT_EQ(served({}, {std::nullopt, true, std::nullopt, false}), "unrestricted");
  // The inherited mode is present, so the bypass does not replace it, and bounded with a truthy
  // bypass is refused.
  EXPECT_EQ(served({{"QUV_DRIVER_PERMISSION_MODE", "bounded"}}, {std::nullopt, true, std::nullopt, false}),
            "--dangerously-bypass-approvals cannot be combined with a non-unrestricted --permission-mode");
  // The mode flag overwrites the inherited unrestricted. Without that, the start would fail for
  // lack of a bypass.
  EXPECT_EQ(served({{"QUV_DRIVER_PERMISSION_MODE", "unrestricted"}}, {"bounded", false, manifest, true}), "bounded");
  // The approval flag is false, so the inherited "0" stays and the manifest counts as not
  // approved.
  EXPECT_EQ(served({{"QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "0"}}, {"bounded", false, manifest, false}),
            "a configured capability manifest requires --approve-capability-manifest at trusted daemon startup");
}

}  // namespace
}  // namespace quv::authorization
