// The Usage view's own model, with no root: Enter in either date input of
// the custom range applies it in the pane's own update.

#include "desktop/usage/usage_pane.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop/input/text_input.hpp"
#include "desktop/shell/testing/pane_test_support.hpp"
#include "desktop/usage/usage_time.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::usage {
namespace {

// No forge account signed in.
class SignedOut final : public shell::ForgeAccount {
 public:
  [[nodiscard]] const service::forge::ForgeStatus& status() const override { return status_; }
  std::optional<std::string> read_account() override { return std::nullopt; }

 private:
  service::forge::ForgeStatus status_;
};

class UsagePaneTest : public shell::testing::PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    // The clock is a constant, so a window reckoned from the present comes out the same on every
    // run.
    shared().wall = [] { return std::int64_t{1'734'000'000'000}; };
    pane_ = cx_.app().insert_entity(UsagePane(handle(), std::make_shared<SignedOut>()));
    cx_.app().update(pane_, [](UsagePane& u, ui::Context<UsagePane>& c) {
      // The inputs must exist before the custom range is chosen, because choosing it fills just
      // the inputs it finds. The null window means that no field takes the focus.
      u.make_inputs(c);
      u.choose_usage_range(UsageRange::custom, nullptr, c);
    });
  }
  const UsagePane& pane() { return cx_.app().read(pane_); }
  // The text typed into one date input, then Enter in it.
  void enter(const ui::Entity<input::TextInput>& field, const std::string& text) {
    // The update is made on the field, not on the pane, so the submit event reaches the pane
    // through its own subscription, as it would from the keyboard. Running until parked lets that
    // handler finish before a test looks at the state.
    cx_.app().update(field, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
      t.set_input_text(text, nullptr, c);
      c.emit(input::SubmitEvent{input::SubmitKind::Enter});
    });
    cx_.run_until_parked();
  }

  ui::testing::TestAppContext cx_;
  ui::Entity<UsagePane> pane_;
};

TEST_F(UsagePaneTest, EnterInEitherDateAppliesTheRangeAndABadDateIsAToast) {
  ASSERT_TRUE(pane().state().from_input && pane().state().to_input);
  // The handles are copied out, so later updates of the pane do not affect them.
  const ui::Entity<input::TextInput> from = *pane().state().from_input, to = *pane().state().to_input;
  // This Enter already applies a range, made with the date the other field was filled with in
  // SetUp. Both wanted bounds are in force after the second one.
  enter(from, "2024-11-01");
  enter(to, "2024-11-03");
  // The end is the start of 4 November. Where clocks go back on 3 November the span is 73 hours,
  // 262'800'000 ms, which is exactly the upper bound.
  const std::int64_t start = pane().state().start, end = pane().state().end;
  EXPECT_EQ(pane().state().range, UsageRange::custom);
  EXPECT_FALSE(pane().state().follow);
  // Three whole local days, whatever the zone's changes of offset.
  EXPECT_GE(end - start, 3 * 86'400'000 - 3'600'000);
  EXPECT_LE(end - start, 3 * 86'400'000 + 3'600'000);
  // Kept to show further down that a new range brings a new request id.
  const auto asked = pane().state().pending;

  // Given in reverse, the dates still bound the range: from the earlier's
  // start to the end of the later, both days whole.
  enter(from, " 2026-03-10 ");
  // The spaces around the other date are trimmed before it is parsed. Until this Enter the range
  // ran from 3 November 2024, still in the second field, to 10 March 2026.
  enter(to, "2026-03-01");
  EXPECT_EQ(pane().state().start, local_day_start_ms({2026, 3, 1}));
  // The later date is the 10th, and its whole day counts, so the exclusive end is the start of the
  // 11th.
  EXPECT_EQ(pane().state().end, local_day_start_ms({2026, 3, 11}));
  EXPECT_NE(pane().state().pending, asked) << "the applied range is asked for";
  const std::int64_t reversed_start = pane().state().start;
  const auto asked_again = pane().state().pending;

  // There is no month 13. The other field still holds a good date, so this shows that one bad date
  // is enough to refuse the pair.
  enter(from, "2024-13-01");
  ASSERT_FALSE(shared().toasts.entries().empty());
  EXPECT_EQ(shared().toasts.entries().back().text, "Dates as YYYY-MM-DD");
  EXPECT_EQ(pane().state().start, reversed_start) << "the range in force stays";
  EXPECT_EQ(pane().state().pending, asked_again) << "and nothing is asked again";
}

// Custom over seven days shown: the inputs name the window's first and last
// day, and nothing is asked until they are applied.
TEST_F(UsagePaneTest, ChoosingCustomFillsTheShownDaysAndAsksNothing) {
  cx_.app().update(pane_, [](UsagePane& u, ui::Context<UsagePane>& c) {
    u.choose_usage_range(UsageRange::week, nullptr, c);
  });
  // Read after the week was chosen, since that choice makes a request of its own.
  const auto asked = pane().state().pending;
  const std::int64_t start = pane().state().start, end = pane().state().end;
  cx_.app().update(pane_, [](UsagePane& u, ui::Context<UsagePane>& c) {
    u.choose_usage_range(UsageRange::custom, nullptr, c);
  });
  cx_.run_until_parked();
  EXPECT_EQ(pane().state().range, UsageRange::custom);
  EXPECT_EQ(cx_.app().read(*pane().state().from_input).text(), date_label(start));
  // The label is taken just inside the exclusive end, as the pane does when it fills the field.
  EXPECT_EQ(cx_.app().read(*pane().state().to_input).text(), date_label(end - 1));
  EXPECT_EQ(pane().state().start, start);
  EXPECT_EQ(pane().state().end, end);
  EXPECT_EQ(pane().state().pending, asked);
}

TEST_F(UsagePaneTest, EachTabKeepsItsOwnMetric) {
  const auto on_pane = [&](auto f) { cx_.app().update(pane_, [&](UsagePane& u, ui::Context<UsagePane>& c) { f(u, c); }); };
  // No tab is chosen first: the test counts on a new pane standing on the "yours" tab, which the
  // check of that tab's options below bears out.
  on_pane([](UsagePane& u, auto& c) { u.set_usage_metric(UsageMetric::tokens, c); });
  on_pane([](UsagePane& u, auto& c) { u.choose_usage_tab(UsageTab::proxy, c); });
  on_pane([](UsagePane& u, auto& c) { u.set_usage_metric(UsageMetric::used, c); });
  on_pane([](UsagePane& u, auto& c) { u.choose_usage_tab(UsageTab::yours, c); });
  EXPECT_EQ(pane().state().options[static_cast<std::size_t>(UsageTab::yours)].metric, UsageMetric::tokens);
  EXPECT_EQ(pane().state().options[static_cast<std::size_t>(UsageTab::proxy)].metric, UsageMetric::used);
  // Going back to the proxy tab must not carry its metric over to the other one.
  on_pane([](UsagePane& u, auto& c) { u.choose_usage_tab(UsageTab::proxy, c); });
  EXPECT_EQ(pane().state().options[static_cast<std::size_t>(UsageTab::yours)].metric, UsageMetric::tokens);
}

TEST_F(UsagePaneTest, AHiddenKeyBelongsToTheTabItWasToggledOn) {
  const auto on_pane = [&](auto f) { cx_.app().update(pane_, [&](UsagePane& u, ui::Context<UsagePane>& c) { f(u, c); }); };
  // The set is returned by value, so each call sees the state of that moment.
  const auto hidden = [&](UsageTab tab) { return pane().state().options[static_cast<std::size_t>(tab)].hidden; };
  // A key need not belong to a series on show; the toggle stores whatever string it is given.
  on_pane([](UsagePane& u, auto& c) { u.toggle_usage_key("h/a", c); });
  EXPECT_TRUE(hidden(UsageTab::yours).contains("h/a"));
  on_pane([](UsagePane& u, auto& c) { u.choose_usage_tab(UsageTab::proxy, c); });
  on_pane([](UsagePane& u, auto& c) { u.toggle_usage_key("h/a", c); });
  on_pane([](UsagePane& u, auto& c) { u.toggle_usage_key("h/b", c); });
  EXPECT_TRUE(hidden(UsageTab::proxy).contains("h/a"));
  EXPECT_TRUE(hidden(UsageTab::yours).contains("h/a")) << "the other tab's set is its own";
  EXPECT_FALSE(hidden(UsageTab::yours).contains("h/b"));
  // The proxy tab is still the open one, so this removes the key from its set and leaves the same
  // key hidden on the other tab.
  on_pane([](UsagePane& u, auto& c) { u.toggle_usage_key("h/a", c); });
  EXPECT_FALSE(hidden(UsageTab::proxy).contains("h/a")) << "a second toggle shows it again";
  EXPECT_TRUE(hidden(UsageTab::yours).contains("h/a"));
}

}  // namespace
}  // namespace velmoran::desktop::usage
