// Lifetimes on virtual clocks: a manifest's wall-clock expiry and
// monotonic idle timeout, and a context kept in force by its use.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/test_support.hpp"
#include "driver/authorization/context.hpp"
#include "driver/authorization/manifest_test_support.hpp"

namespace quv::authorization {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kWall = 1'800'000'000'000;

// A wall clock and a monotonic clock the test moves.
struct Time {
  std::int64_t wall = kWall;
  std::shared_ptr<velmoran::test_support::ManualClock> monotonic = std::make_shared<velmoran::test_support::ManualClock>();
  std::shared_ptr<const Clocks> clocks = clocks_of([this] { return wall; }, monotonic);
  void pass(Duration d) {
    monotonic->advance(d);
    wall += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
};

std::shared_ptr<const CapabilityManifest> manifest(const Time& time, std::optional<std::uint64_t> expires_after,
                                                   std::optional<std::uint64_t> idle) {
  auto m = std::make_shared<CapabilityManifest>();
  m->allowed_tools = {"click"};
  testing::start_lifetime(*m, time.clocks, expires_after, idle);
  return m;
}

AuthorizationContext context(const Time& time, std::optional<Duration> idle, std::optional<Duration> deadline,
                             std::shared_ptr<const CapabilityManifest> m = nullptr) {
  AuthorizationContext c;
  c.clocks = time.clocks;
  c.manifest = std::move(m);
  if (deadline) c.monotonic_deadline = time.monotonic->now() + *deadline;
  if (idle) {
    c.idle_lifetime = *idle;
    c.last_activity = std::make_shared<ActivityStamp>(time.monotonic->now());
    c.idle_latch = std::make_shared<Latch>();
  }
  return c;
}

std::string in_force(const AuthorizationContext& c) { return session_manifest_in_force(c).value_or("ok"); }

TEST(ManifestLifetime, ExpiryFollowsTheWallClock) {
  Time time;
  velmoran::test_support::TempDir dir;
  const auto path = dir.path() / "m.yaml";
  std::ofstream(path) << "version: 3\nexpires_after: 1s\nallow: {tools: [click]}\n";
  auto m = read_capability_manifest(path.string(), time.clocks);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(check_manifest_validity(**m), std::nullopt);
  time.wall += 1000;  // exactly at its end it still holds
  EXPECT_EQ(check_manifest_validity(**m), std::nullopt);
  time.wall += 1000;
  EXPECT_EQ(check_manifest_validity(**m).value_or("ok"), "capability manifest expired");
  time.wall -= 5000;  // a clock set back revives what only the clock ended
  EXPECT_EQ(check_manifest_validity(**m), std::nullopt);
  EXPECT_EQ(require_bounded_manifest_validity(**m, true).value_or("ok"),
            "bounded mode requires capability manifest expires_after and idle_timeout");
}

TEST(ManifestLifetime, ChecksAloneNeverKeepItAlive) {
  Time time;
  auto m = manifest(time, std::nullopt, 60);
  time.pass(40s);
  EXPECT_EQ(check_manifest_validity(*m), std::nullopt);
  time.pass(20s);  // exactly the timeout since loading
  EXPECT_EQ(check_manifest_validity(*m), std::nullopt);
  time.pass(1s);
  EXPECT_EQ(check_manifest_validity(*m).value_or("ok"), "capability manifest idle timeout exceeded");
  time.monotonic->advance(-30s);  // latched: no reading brings it back
  EXPECT_EQ(check_manifest_validity(*m).value_or("ok"), "capability manifest idle timeout exceeded");
  EXPECT_TRUE(m->activity->idle_expired.is_set());
}

TEST(ContextInForce, UseKeepsAnIdleContextUntilItsDeadline) {
  Time time;
  auto used = context(time, 60s, 300s);
  for (int i = 0; i < 9; ++i) {
    time.pass(30s);
    EXPECT_EQ(in_force(used), "ok") << i;
  }
  time.pass(30s);  // at the deadline
  EXPECT_EQ(in_force(used), "authorization context expired");

  auto left = context(time, 60s, std::nullopt);
  time.pass(60s);  // a gap as long as the idle lifetime ends it
  EXPECT_EQ(in_force(left), "authorization context expired");
  auto later = context(time, 60s, std::nullopt);
  time.pass(61s);
  EXPECT_EQ(in_force(later), "authorization context expired");
  time.monotonic->advance(-61s);
  EXPECT_EQ(in_force(later), "authorization context expired");
  EXPECT_TRUE(later.idle_latch->is_set());

  auto timeless = context(time, std::nullopt, std::nullopt);
  time.pass(std::chrono::hours(1000));
  EXPECT_EQ(in_force(timeless), "ok");
}

TEST(ContextInForce, OneManifestIsKeptAliveByEitherContext) {
  Time time;
  auto m = manifest(time, 3600, 60);
  auto first = context(time, std::nullopt, std::nullopt, m);
  auto second = context(time, std::nullopt, std::nullopt, m);
  time.pass(40s);
  EXPECT_EQ(in_force(first), "ok");
  time.pass(40s);  // 80 s since loading, 40 s since the first used it
  EXPECT_EQ(in_force(second), "ok");
  time.pass(60s);  // exactly the timeout: a use still refreshes it
  EXPECT_EQ(in_force(first), "ok");
  time.pass(61s);
  EXPECT_EQ(in_force(second), "capability manifest idle timeout exceeded");
  EXPECT_EQ(in_force(first), "capability manifest idle timeout exceeded");
}

TEST(ContextInForce, RefusalsInTheirOrder) {
  Time time;
  // A context with no clock to read is judged by its latch alone.
  auto untimed = context(time, std::nullopt, std::nullopt);
  EXPECT_EQ(in_force(untimed), "ok");
  EXPECT_FALSE(authorization_context_lapsed(untimed));
  untimed.ended->set();
  EXPECT_EQ(in_force(untimed), "authorization context expired");
  EXPECT_TRUE(authorization_context_lapsed(untimed));

  auto revoked = context(time, 60s, 600s, manifest(time, 1, 60));
  EXPECT_EQ(in_force(revoked), "ok");
  revoked.ended->set();
  time.wall += 5000;  // the manifest has expired too, but the context is checked first
  EXPECT_EQ(in_force(revoked), "authorization context expired");
  EXPECT_TRUE(authorization_context_lapsed(revoked));

  auto expired = context(time, 60s, 600s, manifest(time, 1, 60));
  time.wall += 1001;
  EXPECT_EQ(in_force(expired), "capability manifest expired");
  EXPECT_FALSE(authorization_context_lapsed(expired));

  // A refused call moves no stamp: after the manifest idled out, the
  // context's last use is still its creation.
  auto idle = context(time, 100s, std::nullopt, manifest(time, std::nullopt, 60));
  time.pass(61s);
  EXPECT_EQ(in_force(idle), "capability manifest idle timeout exceeded");
  EXPECT_EQ(idle.last_activity->since(time.monotonic->now()), 61s);
  time.pass(39s);
  EXPECT_EQ(in_force(idle), "authorization context expired");
}

TEST(EnvironmentManifest, TheTwoVariablesMustAgree) {
  velmoran::test_support::TempDir dir;
  const std::string path = (dir.path() / "m.yaml").string();
  std::ofstream(path) << "version: 3\nallow: {tools: [click]}\n";
  const std::string other = (dir.path() / "other.yaml").string();
  std::ofstream(other) << "version: 3\nallow: {tools: [click]}\n";
  EXPECT_FALSE(environment_manifest_from(nullptr, nullptr).configured());
  auto same = environment_manifest_from(path.c_str(), path.c_str());
  EXPECT_TRUE(same.manifest && !same.error);
  auto deprecated = environment_manifest_from(nullptr, path.c_str());
  EXPECT_TRUE(deprecated.manifest);
  auto conflict = environment_manifest_from(path.c_str(), other.c_str());
  EXPECT_EQ(conflict.error.value_or(""),
            "QUV_DRIVER_CAPABILITY_MANIFEST_FILE conflicts with deprecated QUV_DRIVER_SESSION_POLICY_FILE");
  auto missing = environment_manifest_from((path + ".gone").c_str(), nullptr);
  EXPECT_EQ(missing.error.value_or(""),
            "failed to read capability manifest " + path + ".gone: No such file or directory");
}

}  // namespace
}  // namespace quv::authorization
