#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>

#include "base/log.hpp"
#include "base/test_support.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"
#include "driver/desktop/text_input.hpp"

namespace quv::desktop {
namespace {

using namespace std::chrono_literals;

// An empty notes window in front whose document holds the focus; the
// simulated desktop's hangs run on the services' manual clock.
struct Scene {
  Scene() {
    sim->set_clock(clock);
    sim->windows.push_back({.id = 5, .title = "Notes", .pid = 10, .rect = Rect{0, 0, 800, 600}});
    sim->windows.push_back({.id = 6, .title = "Other", .pid = 11, .rect = Rect{0, 0, 400, 300}});
    document->props.control_type = "Document";
    document->props.enabled = true;
    document->props.value = "";
    document->caret = 0;
    sim->focused_fields[5] = document;
    sim->focused_node = document;
    sim->front = 5;
  }
  std::shared_ptr<testing::SimDesktop> sim = std::make_shared<testing::SimDesktop>();
  std::shared_ptr<velmoran::test_support::ManualClock> clock = std::make_shared<velmoran::test_support::ManualClock>();
  DesktopServices services{sim, clock};
  std::shared_ptr<testing::SimNode> document = std::make_shared<testing::SimNode>();

  // A call whose probe the simulated desktop parks, given up by its caller
  // once its 200 ms have passed.
  FocusedTyping abandoned_call() {
    auto call = std::async(std::launch::async, [&] { return focused_typing_worker(services, 5, "hello"); });
    sim->wait_for_hung_probe();
    clock->wait_for_timers(2);  // the parked probe and the caller's deadline
    clock->advance(200ms);
    return call.get();
  }
};

// A focused document write that outlives its caller's 200 ms: the caller
// reports an unknown effect, and a later call neither writes nor types the
// text natively while that write may still land.
TEST(FocusedDocumentTyping, AWriteStillInFlightIsNeverTypedAgain) {
  Scene f;
  auto& clock = f.clock;
  auto& services = f.services;
  auto& document = f.document;
  f.sim->text_write_hang = 10s;
  const auto abandoned = f.abandoned_call();
  EXPECT_EQ(abandoned.kind, FocusedTyping::Kind::unknown);
  EXPECT_EQ(abandoned.reason, "focused UIA write is still in flight");

  const auto again = focused_typing_worker(services, 5, "hello");
  EXPECT_EQ(again.kind, FocusedTyping::Kind::unknown);
  EXPECT_EQ(again.reason, "focused UIA write is still in flight");

  clock->advance(10s);  // the write lands
  EXPECT_TRUE(velmoran::time::poll_until([&] { return !services.focused_write_in_flight()->load(); }, 10s));
  EXPECT_EQ(document->props.value, "hello");
}

// A caller that gives up before the write began types natively; the late
// work then finds its claim taken and writes nothing, so the text lands
// once. The gate reopens when that work ends.
TEST(FocusedDocumentTyping, AMissedDeadlineBeforeTheWriteLeavesTheTextToNativeTyping) {
  Scene f;
  auto& clock = f.clock;
  auto& services = f.services;
  auto& document = f.document;
  f.sim->focus_read_hang = 10s;
  const auto abandoned = f.abandoned_call();
  EXPECT_EQ(abandoned.kind, FocusedTyping::Kind::declined);
  EXPECT_EQ(abandoned.reason, "");
  // While the read is parked the gate turns a new call away; no write is
  // under way, so that caller types natively too.
  const auto skipped = focused_typing_worker(services, 5, "hello");
  EXPECT_EQ(skipped.kind, FocusedTyping::Kind::declined);
  EXPECT_EQ(skipped.reason, "");

  clock->advance(10s);  // the read returns to a claim already taken
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] { return services.focused_typing_gate()->state() == SingleFlightGate::State::idle; }, 10s));
  EXPECT_EQ(document->props.value, "");
  EXPECT_FALSE(services.focused_write_in_flight()->load());

  const auto next = focused_typing_worker(services, 5, "hello");
  EXPECT_EQ(next.kind, FocusedTyping::Kind::written) << next.reason;
  EXPECT_EQ(document->props.value, "hello");
}

// A write whose worker ends without an answer may have landed: the caller
// reports an unknown effect rather than typing the text again natively.
TEST(FocusedDocumentTyping, AWriteWhoseWorkerEndsWithoutAnAnswerIsNotTypedAgain) {
  Scene f;
  f.document->text_write_throws = true;
  const auto typed = focused_typing_worker(f.services, 5, "hello");
  EXPECT_EQ(typed.kind, FocusedTyping::Kind::unknown);
  EXPECT_EQ(typed.reason, "focused UIA worker ended without a result");
  EXPECT_FALSE(f.services.focused_write_in_flight()->load());
}

// The text goes in whole, the caret ends at the document's end, and a
// document that keeps its lines with line feeds still counts as written.
TEST(FocusedDocumentTyping, TheTextIsWrittenWithTheCaretAtTheEnd) {
  Scene f;
  f.document->text_write_keeps_line_feeds = true;
  const auto typed = focused_typing_worker(f.services, 5, "one\r\ntwo é", 10);
  EXPECT_EQ(typed.kind, FocusedTyping::Kind::written) << typed.reason;
  EXPECT_EQ(f.document->props.value, "one\ntwo é");
  EXPECT_EQ(f.document->caret, 9);
}

// Anything but the focused, enabled, empty document of the window in front
// (and of the expected process) declines, and nothing is written.
TEST(FocusedDocumentTyping, AnyOtherTargetDeclinesAndWritesNothing) {
  struct Case {
    std::string_view name;
    std::function<void(Scene&)> set_up;
    std::optional<std::uint32_t> pid;
  };
  const std::vector<Case> cases{
      {"another window in front", [](Scene& f) { f.sim->front = 6; }, std::nullopt},
      {"no window in front", [](Scene& f) { f.sim->front.reset(); }, std::nullopt},
      {"another process expected", [](Scene&) {}, 11},
      {"the focus elsewhere", [](Scene& f) { f.sim->focused_node = std::make_shared<testing::SimNode>(); },
       std::nullopt},
      {"an edit field", [](Scene& f) { f.document->props.control_type = "Edit"; }, std::nullopt},
      {"a disabled document", [](Scene& f) { f.document->props.enabled = false; }, std::nullopt},
      {"a document with text", [](Scene& f) { f.document->props.value = "draft"; }, std::nullopt},
      {"an unreadable document", [](Scene& f) { f.document->props.value.reset(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    Scene f;
    c.set_up(f);
    const auto before = f.document->props.value;
    velmoran::log::Capture capture;
    const auto typed = focused_typing_worker(f.services, 5, "hello", c.pid);
    EXPECT_EQ(typed.kind, FocusedTyping::Kind::declined) << c.name;
    EXPECT_EQ(f.document->props.value, before) << c.name;
    // The decline is logged last, with the worker thread and the step.
    const auto messages = capture.messages();
    ASSERT_FALSE(messages.empty()) << c.name;
    EXPECT_EQ(messages.back(), "focused UIA type path not applicable") << c.name;
    EXPECT_EQ(capture.field_names().back(), (std::vector<std::string>{"thread_id", "stage"})) << c.name;
  }
}

// Once the write went out a failed check is an unknown effect, never a
// decline the caller would type again after.
TEST(FocusedDocumentTyping, ACheckFailingAfterTheWriteIsAnUnknownEffect) {
  struct Case {
    std::string_view name;
    std::function<void(Scene&)> set_up;
    std::string_view reason;
  };
  const std::vector<Case> cases{
      {"a document without a caret", [](Scene& f) { f.document->caret.reset(); },
       "TextPattern caret placement failed after dispatch"},
      {"a caret that does not move", [](Scene& f) { f.document->caret_stays = true; },
       "TextPattern caret was not at the document end after dispatch"},
      {"a write taken late", [](Scene& f) { f.document->text_write_lags = true; },
       "ValuePattern read-back did not match after dispatch"},
      {"a refused write", [](Scene& f) { f.document->text_write_fails = true; },
       "ValuePattern.SetValue failed after dispatch"},
  };
  for (const auto& c : cases) {
    Scene f;
    c.set_up(f);
    const auto typed = focused_typing_worker(f.services, 5, "hello");
    EXPECT_EQ(typed.kind, FocusedTyping::Kind::unknown) << c.name;
    EXPECT_EQ(typed.reason, c.reason) << c.name;
  }
}

// A field that took only "he" of "hello" and then drops whatever comes: the
// lost tail is sent again, a character at a time at the retype pace (the
// call's own delay, never under 30 ms), and only twice; the text never
// arrived, so nothing is verified.
TEST(KeyEventsTyping, ALostTailIsTypedAgainTwiceAtTheRetypePace) {
  using Ms = std::chrono::milliseconds;
  const struct {
    std::uint32_t delay_ms;
    std::deque<std::size_t> keeps;  // the first send's inserts, in turn
    std::size_t first_inserts;
    Ms pace;
  } cases[] = {{0, {2}, 1, Ms(30)}, {10, {1, 1, 0, 0, 0}, 5, Ms(30)}, {150, {1, 1, 0, 0, 0}, 5, Ms(150)}};
  for (const auto& c : cases) {
    auto sim = std::make_shared<testing::SimDesktop>();
    auto clock = std::make_shared<velmoran::test_support::ManualClock>(true);
    sim->set_clock(clock);
    DesktopServices services{sim, clock};
    auto field = std::make_shared<testing::SimNode>();
    field->props.value = "";
    field->insert_keeps = c.keeps;
    field->insert_keeps.insert(field->insert_keeps.end(), 6, 0);  // both retypes of "llo" dropped
    sim->focused_fields[5] = field;
    const auto ref = sim->focused_editable(5);
    ASSERT_TRUE(ref && *ref);

    const auto out = type_with_key_events(services, **ref, "hello", c.delay_ms);
    EXPECT_EQ(field->props.value, "he") << c.delay_ms;
    EXPECT_EQ(out.before, "");
    EXPECT_EQ(out.after, "he");
    EXPECT_FALSE(out.error);
    EXPECT_FALSE(out.verified);
    const auto& sent = field->inserts;
    ASSERT_EQ(sent.size(), c.first_inserts + 6) << c.delay_ms;
    for (std::size_t i = c.first_inserts; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].first, std::string(1, "llo"[(i - c.first_inserts) % 3])) << c.delay_ms;
    }
    for (std::size_t i : {sent.size() - 2, sent.size() - 1}) {
      EXPECT_EQ(std::chrono::duration_cast<Ms>(sent[i].second - sent[i - 1].second), c.pace) << c.delay_ms;
    }
  }
}

// Verified only when the field changed and now holds the text; a field that
// already held it and was left as it was is not.
TEST(KeyEventsTyping, AFieldThatDidNotChangeIsNotVerified) {
  const struct {
    const char* before;
    std::deque<std::size_t> keeps;
    bool verified;
  } cases[] = {{"say ", {}, true}, {"hello", {0}, false}, {"", {0, 0}, false}};
  for (const auto& c : cases) {
    auto sim = std::make_shared<testing::SimDesktop>();
    auto clock = std::make_shared<velmoran::test_support::ManualClock>(true);
    sim->set_clock(clock);
    DesktopServices services{sim, clock};
    auto field = std::make_shared<testing::SimNode>();
    field->props.value = c.before;
    field->insert_keeps = c.keeps;
    sim->focused_fields[5] = field;
    const auto ref = sim->focused_editable(5);
    ASSERT_TRUE(ref && *ref);
    EXPECT_EQ(type_with_key_events(services, **ref, "hello", 0).verified, c.verified) << c.before;
  }
}

TEST(ValueReadback, ConfirmedOnlyForTheExpectedValueWhereThereWasAnother) {
  const struct {
    ValueAppend write;
    std::string_view status;
  } cases[] = {{{"", "x", "x"}, "confirmed"},
               {{"x", "x", "x"}, "pending"},  // the element already held it
               {{"", "x", std::nullopt}, "pending"},
               {{"", "x", "xy"}, "pending"}};
  for (const auto& c : cases) EXPECT_EQ(value_readback_status(c.write), c.status) << c.write.before;
}

TEST(HwndWrapper, OnlyTheWholePrefixMakesAWpfWindow) {
  auto sim = std::make_shared<testing::SimDesktop>();
  sim->windows.push_back({.id = 1, .title = "a", .pid = 10, .class_name = "HwndWrapper[App;;1]"});
  sim->windows.push_back({.id = 2, .title = "b", .pid = 10, .class_name = "HwndWrappe"});
  sim->windows.push_back({.id = 3, .title = "c", .pid = 10, .class_name = "Edit"});
  EXPECT_TRUE(is_hwnd_wrapper_window(*sim, 1));
  EXPECT_FALSE(is_hwnd_wrapper_window(*sim, 2));
  EXPECT_FALSE(is_hwnd_wrapper_window(*sim, 3));
}

}  // namespace
}  // namespace quv::desktop
