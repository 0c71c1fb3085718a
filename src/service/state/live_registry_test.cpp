#include "service/state/live_registry.hpp"

#include <gtest/gtest.h>

namespace velmoran::service {
namespace {

TEST(LiveRegistry, RunsKeepTheirFirstStartAndEndTheirCompaction) {
  std::int64_t now = 1000;
  LiveRegistry live([&] { return now; });
  live.mark_running("t");
  now = 1500;
  live.mark_running("t");
  EXPECT_EQ(live.running_since("t"), 1000);
  live.set_compacting("t", true);
  now = 1700;
  live.set_compacting("t", true);
  EXPECT_EQ(live.compacting_since("t"), 1700);
  now = 4000;
  EXPECT_EQ(live.finish_run("t"), 3000);
  EXPECT_FALSE(live.running_since("t"));
  EXPECT_FALSE(live.compacting_since("t"));

  live.set_compacting("idle", true);
  EXPECT_FALSE(live.finish_run("idle"));
  EXPECT_FALSE(live.compacting_since("idle")) << "a run that was not marked still ends its compaction";
}

// No jobs and no entry are the same: the thread is not marked at all.
TEST(LiveRegistry, NoJobsAndNoNixShellLeaveNoMark) {
  LiveRegistry live([] { return std::int64_t{5}; });
  live.set_jobs("t", {2, 1});
  EXPECT_EQ(live.jobs("t"), (LiveRegistry::Jobs{2, 1}));
  live.set_jobs("t", {0, 3});
  EXPECT_EQ(live.jobs("t"), (LiveRegistry::Jobs{0, 3}));
  live.set_jobs("t", {0, 0});
  EXPECT_EQ(live.jobs("t"), LiveRegistry::Jobs{});
  live.set_nix_shell("n", true);
  live.set_nix_shell("n", true);
  EXPECT_TRUE(live.nix_shell("n"));
  live.set_nix_shell("n", false);
  EXPECT_FALSE(live.nix_shell("n"));
  EXPECT_TRUE(live.marked().empty());
}

TEST(LiveRegistry, ForgettingRemovesEveryMark) {
  LiveRegistry live([] { return std::int64_t{5}; });
  live.mark_running("t");
  live.set_jobs("t", {2, 1});
  live.set_nix_shell("t", true);
  live.set_compacting("t", true);
  live.forget("t");
  EXPECT_FALSE(live.running_since("t")) << "a forgotten thread shows no run";
  EXPECT_FALSE(live.finish_run("t"));
  EXPECT_EQ(live.jobs("t"), LiveRegistry::Jobs{});
  EXPECT_FALSE(live.nix_shell("t"));
  EXPECT_FALSE(live.compacting_since("t"));
}

}  // namespace
}  // namespace velmoran::service
