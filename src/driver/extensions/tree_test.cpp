#include "driver/extensions/tree.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "driver/extensions/owned.hpp"

namespace quv::extensions {
namespace {

using namespace std::chrono_literals;

// A tree whose permissions keep changing under the hardening gives up with
// the count of attempts, by its limit or by its time window.
TEST(ConvergeTree, GivesUpNamingItsHardeningAttempts) {
  velmoran::test_support::TempDir tmp;
  Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  int verified = 0;
  auto changed = [&]() -> velmoran::Result<void> {
    ++verified;
    return velmoran::fail(std::string(kAclModifiedAfterHardening));
  };
  auto by_count = converge_tree(dir.get(), changed, false, {.window = 90s, .attempts = 3, .pause = 0ms});
  ASSERT_FALSE(by_count);
  EXPECT_EQ(by_count.error().message, "extension tree Windows ACLs did not converge after 3 hardening attempt(s)");
  EXPECT_EQ(verified, 3);
  auto by_time = converge_tree(dir.get(), changed, false, {.window = 0ms, .attempts = 3, .pause = 0ms});
  ASSERT_FALSE(by_time);
  EXPECT_EQ(by_time.error().message,
            "extension tree Windows ACLs did not converge before the 0s retry window after 1 hardening attempt(s)");
}

}  // namespace
}  // namespace quv::extensions
