// The status report against goldens (QUV_UPDATE_GOLDEN=1 rewrites them):
// nothing configured, an unknown mode, and a manifest past its deadline;
// the ceiling of an unrestricted start;
// and the count of live trusted sessions by mode.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>

#include "base/json_indent.hpp"
#include "base/test_support.hpp"
#include "driver/authorization/environment_test_support.hpp"
#include "driver/authorization/manifest_test_support.hpp"
#include "driver/authorization/permission.hpp"
#include "driver/authorization/status.hpp"

namespace quv::authorization {
namespace {

namespace stdfs = std::filesystem;
using testing::in_fresh_process;

void expect_golden(const std::string& name, const std::string& written) {
  const auto golden = stdfs::path(::velmoran::test_support::source_dir()) / "tests/fixtures/driver_authorization" / name;
  EXPECT_EQ(written, velmoran::test_support::golden_text(golden, written)) << name;
}

std::string report() { return velmoran::json::write_indented(authorization_status_report()) + "\n"; }

TEST(StatusReport, NothingConfigured) { expect_golden("status_nothing_configured.json", in_fresh_process({}, report)); }

TEST(StatusReport, AnUnknownMode) {
  expect_golden("status_unknown_mode.json", in_fresh_process({{"QUV_DRIVER_PERMISSION_MODE", "sometimes"}}, report));
}

TEST(StatusReport, AnUnrestrictedStartAllowsOnlyUnrestrictedAndSaysItWasAcknowledged) {
  const testing::Environment environment = {{"QUV_DRIVER_PERMISSION_MODE", "unrestricted"},
                                            {"QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS", "1"}};
  const std::string ceiling = in_fresh_process(environment, [] {
    const auto r = authorization_status_report();
    return boost::json::serialize(r.at("permission_mode")) + " " +
           boost::json::serialize(r.at("daemon_authorization_ceiling").at("allowed_modes")) + " " +
           boost::json::serialize(r.at("daemon_authorization_ceiling").at("unrestricted_acknowledged"));
  });
  EXPECT_EQ(ceiling, R"("unrestricted" ["unrestricted"] true)");
}

TEST(StatusReport, AManifestPastItsDeadlineIsExpiredYetValid) {
  velmoran::test_support::TempDir dir;
  const std::string path = (dir.path() / "m.yaml").string();
  std::ofstream(path) << "version: 3\nexpires_after: 1s\nidle_timeout: 1s\nallow: {tools: [click, get_config]}\n"
                         "deny: {tools: [kill_app]}\n";
  const testing::Environment environment = {{"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", path},
                                            {"QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "1"}};
  expect_golden("status_expired_manifest.json", in_fresh_process(environment, [&] {
                  std::int64_t wall = 1'800'000'000'000;
                  auto monotonic = std::make_shared<velmoran::test_support::ManualClock>();
                  auto clocks = clocks_of([&wall] { return wall; }, monotonic);
                  auto manifest = read_capability_manifest(path, clocks);
                  wall += 1001;
                  StatusSources sources = process_status_sources();
                  sources.manifest = {*manifest, std::nullopt};
                  return velmoran::json::write_indented(authorization_status_report(sources)) + "\n";
                }));
}

TEST(StatusReport, CountsLiveTrustedSessionsByMode) {
  policy::RuntimeAuthorizationCeiling limits;
  limits.allowed_modes = {PermissionMode::standard, PermissionMode::bounded, PermissionMode::unrestricted};
  limits.max_session_ttl = policy::Lifetime{60, 0};
  auto ceiling = std::make_shared<DaemonAuthorizationCeiling>(limits);
  auto add = [&](PermissionMode mode, bool ended) {
    auto c = std::make_shared<AuthorizationContext>();
    c->mode = mode;
    if (ended) c->ended->set();
    ceiling->contexts.emplace(random_id128(), c);
  };
  add(PermissionMode::bounded, false);
  add(PermissionMode::bounded, false);
  add(PermissionMode::unrestricted, false);
  add(PermissionMode::standard, true);
  StatusSources sources{PermissionMode::standard, {}, ceiling};
  const auto r = authorization_status_report(sources);
  EXPECT_EQ(boost::json::serialize(r.at("delegated_session_counts")), R"({"bounded":2,"standard":0,"unrestricted":1})");
  // Unrestricted is not shown as allowed while it is not acknowledged.
  EXPECT_EQ(boost::json::serialize(r.at("daemon_authorization_ceiling")),
            R"({"allowed_modes":["bounded","standard"],"max_idle_ttl_seconds":null,"max_session_ttl_seconds":60,)"
            R"("policy_hashes_bound":{"managed":false,"user":false},"unrestricted_acknowledged":false})");
}

}  // namespace
}  // namespace quv::authorization
