/*
 * Checks the journal and assembler at two levels: with hand-made stamps through a tiny ring, where
 * each duration and loss can be worked out, and through a test window that records its own input,
 * task and draw. Both read from a cursor taken beforehand and feed the result to an assembler.
 */
#include "ui/frame_journal.hpp"

#include <gtest/gtest.h>

#include "ui/div.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::ui {
namespace {

using namespace std::chrono_literals;
using K = FrameEvent::Kind;

TEST(FrameJournal, AssemblesFramesAndCountsWhatAReaderLost) {
  // The first batch is exactly eight events, so it fills the ring and can still be read whole.
  FrameJournal journal(8);
  const TimePoint t0{};
  auto cursor = journal.cursor_at_end();
  journal.record(K::InputBegin, t0 + 1ms);
  journal.record(K::InputEnd, t0 + 2ms);
  journal.record(K::TaskBegin, t0 + 3ms);
  journal.record(K::TaskEnd, t0 + 5ms);
  journal.record(K::DrawBegin, t0 + 6ms);
  journal.record(K::RenderBegin, t0 + 6ms);
  journal.record(K::RenderEnd, t0 + 8ms);
  journal.record(K::LayoutBegin, t0 + 8ms);
  std::vector<FrameEvent> events;
  EXPECT_EQ(journal.read(cursor, events), 0u);
  FrameAssembler assembler;
  EXPECT_TRUE(assembler.feed(events).empty()) << "not complete yet";
  // read appends, so without this the first batch would be fed twice.
  events.clear();
  journal.record(K::LayoutEnd, t0 + 9ms);
  journal.record(K::DrawEnd, t0 + 12ms);
  journal.record(K::PresentBegin, t0 + 12ms);
  journal.record(K::PresentEnd, t0 + 13ms);
  journal.record(K::FrameEnd, t0 + 13ms, 16ms);
  EXPECT_EQ(journal.read(cursor, events), 0u);
  // It has to be the same assembler: the layout that began in the first batch at 8ms ends in this
  // one at 9ms.
  auto frames = assembler.feed(events);
  ASSERT_EQ(frames.size(), 1u);
  const auto& f = frames[0];
  EXPECT_EQ(f.inputs.size(), 1u);
  EXPECT_EQ(f.tasks[0].second - f.tasks[0].first, 2ms);
  EXPECT_EQ(f.render, 2ms);
  EXPECT_EQ(f.layout, 1ms);
  EXPECT_EQ(f.draw_end - f.draw_begin, 6ms);
  EXPECT_EQ(f.present, 1ms);
  EXPECT_EQ(f.refresh_interval, 16ms);
  EXPECT_EQ(f.earliest_input, t0 + 1ms);
  EXPECT_EQ(f.final_stamp, t0 + 13ms);

  // Twelve more events into a ring of eight: a reader at the old end lost four.
  for (int i = 0; i < 12; ++i) journal.record(K::TaskBegin, t0);
  events.clear();
  // Thirteen events were read before, so the cursor is at 13. Twelve more make 25 written, the
  // oldest held is 17, and 17 - 13 = 4 are gone.
  const auto lost = journal.read(cursor, events);
  EXPECT_EQ(lost, 4u);
  EXPECT_EQ(events.size(), 8u);
  assembler.feed(events, lost);
  EXPECT_EQ(assembler.lost(), 4u);
}

TEST(FrameJournal, AWindowRecordsItsInputTasksAndFrames) {
  struct Plain {
    AnyElement render(Window&, Context<Plain>&) { return div().size_full(); }
  };
  testing::TestAppContext cx;
  auto opened = cx.open_window<Plain>([](Window&, Context<Plain>&) { return Plain{}; });
  auto journal = opened.window.window().journal();
  // Taken once the window is open, so whatever opening it recorded stays out of the counts below.
  auto cursor = journal->cursor_at_end();
  opened.window.simulate_mouse_move({10, 10});
  auto task = cx.app().foreground().spawn([] { return 1; });
  cx.run_until_parked();
  // Drawn after the mouse move and the task, because the assembler credits both to the frame that
  // ends next.
  opened.window.draw();
  std::vector<FrameEvent> events;
  journal->read(cursor, events);
  FrameAssembler assembler;
  auto frames = assembler.feed(events);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].inputs.size(), 1u);
  EXPECT_EQ(frames[0].tasks.size(), 1u);
  EXPECT_EQ(frames[0].refresh_interval, std::chrono::microseconds(16667));
  EXPECT_TRUE(frames[0].final_stamp);
}

}  // namespace
}  // namespace velmoran::ui
