#include <gtest/gtest.h>

#include <future>

#include "base/test_support.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"
#include "driver/desktop/text_input.hpp"

namespace quv::desktop {
namespace {

using namespace std::chrono_literals;

// A focused document write that outlives its caller's 200 ms: the caller
// reports an unknown effect, and a later call neither writes nor types the
// text natively while that write may still land.
TEST(FocusedDocumentTyping, AWriteStillInFlightIsNeverTypedAgain) {
  auto sim = std::make_shared<testing::SimDesktop>();
  auto clock = std::make_shared<velmoran::test_support::ManualClock>();
  sim->set_clock(clock);
  DesktopServices services{sim, clock};
  sim->windows.push_back({.id = 5, .title = "Notes", .pid = 10, .rect = Rect{0, 0, 800, 600}});
  auto document = std::make_shared<testing::SimNode>();
  document->props.control_type = "Document";
  document->props.value = "";
  sim->focused_fields[5] = document;
  sim->text_write_hang = 10s;

  auto first = std::async(std::launch::async, [&] { return type_into_focused_document(services, 5, "hello"); });
  sim->wait_for_hung_probe();
  clock->wait_for_timers(2);  // the parked write and the caller's deadline
  clock->advance(200ms);
  const auto abandoned = first.get();
  EXPECT_EQ(abandoned.kind, FocusedTyping::Kind::unknown);
  EXPECT_EQ(abandoned.reason, "focused UIA write is still in flight");

  const auto again = type_into_focused_document(services, 5, "hello");
  EXPECT_EQ(again.kind, FocusedTyping::Kind::unknown);
  EXPECT_EQ(again.reason, "focused UIA write is still in flight");

  clock->advance(10s);  // the write lands
  EXPECT_TRUE(velmoran::time::poll_until([&] { return !services.focused_write_in_flight()->load(); }, 10s));
  EXPECT_EQ(document->props.value, "hello");
}

}  // namespace
}  // namespace quv::desktop
