#include "desktop/shell/shared_state.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::shell {
namespace {

Msg::VcsStatus answer(std::uint64_t reply_to, bool dirty) {
  Msg::VcsStatus status;
  status.reply_to = reply_to;
  status.path = "/p";
  status.vcs = protocol::Vcs::git;
  status.dirty = dirty;
  return status;
}

// The host answers its questions side by side: what a folder shows is the
// answer to the question asked last, whichever came first.
TEST(DirectoryStatus, AnAnswerToAnEarlierQuestionThatComesLateIsStale) {
  SharedState shared;
  shared.hosts.push_back(HostEntry{.name = "box"});
  const auto dirty = [&] { return shared.hosts[0].directories.at("/p").dirty; };
  struct Step {
    std::uint64_t reply_to;
    bool dirty;
    bool taken;
    bool held;
  };
  const Step steps[] = {
      {3, true, true, true},    // the later question answered first
      {2, false, false, true},  // the earlier one, late: dropped
      {0, false, true, false},  // one nobody asked for is the host's newest word
      {2, true, false, false},  // and keeps the mark of the last question answered
      {4, true, true, true},
  };
  for (const auto& step : steps) {
    auto status = answer(step.reply_to, step.dirty);
    EXPECT_EQ(shared.on_vcs_status("box", status), step.taken) << step.reply_to;
    EXPECT_EQ(dirty(), step.held) << step.reply_to;
  }
  auto unknown = answer(5, false);
  EXPECT_FALSE(shared.on_vcs_status("elsewhere", unknown));
}

struct Owner {};

// A copy's mark lasts 1.2 s unless a later copy took the mark: a timer
// clears only the mark it set.
TEST(CopiedMark, EachCopyClearsOnlyItsOwnMarkAfterItsTime) {
  using namespace std::chrono_literals;
  ui::testing::TestAppContext cx;
  auto shared = std::make_shared<SharedState>();
  const auto owner = cx.app().new_entity<Owner>([](ui::Context<Owner>&) { return Owner{}; });
  shared->owner = owner.id();
  ui::App& app = cx.app();

  shared->copy_with_feedback("copy/1", "one", app);
  cx.advance_clock(500ms);
  shared->copy_with_feedback("copy/2", "two", app);
  EXPECT_EQ(cx.platform().read_from_clipboard(), "two");
  EXPECT_TRUE(shared->is_copied("copy/2")) << "the mark moves at once";
  cx.advance_clock(700ms);
  EXPECT_TRUE(shared->is_copied("copy/2")) << "the first copy's timer leaves the second's mark";
  cx.advance_clock(500ms);
  EXPECT_FALSE(*shared->copied);

  shared->copy_with_feedback("copy/1", "one", app);
  cx.advance_clock(500ms);
  shared->copy_with_feedback("copy/1", "one", app);
  cx.advance_clock(700ms);
  EXPECT_FALSE(*shared->copied) << "the same button twice: gone 1.2 s after the first";
}

}  // namespace
}  // namespace velmoran::desktop::shell
